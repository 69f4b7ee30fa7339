"""The saved summaries of the command line: a summary, a run by key and a run of
windows as kinds 6, 7 and 8 of the binary container, written out by hand
(summary_layout.py), and every file that is not one of them refused in one line.

The codec handles the logs and names sketches through their own to_bytes and
from_bytes only; both backends write the same states, so a file holds the same
bytes whichever wrote its logs."""

import random
import struct

import pytest
from summary_layout import (
    MINUTE,
    SMALL,
    keyed_file,
    names_of,
    resealed,
    sealed,
    small_log,
    summary_state,
    text,
    windowed_file,
)

from torvane import FrequentEvents, StreamLog
from torvane._pure.frequent_events import PythonFrequentEvents
from torvane.cli import summary_states
from torvane.cli.summaries import Summary
from torvane.cli.summary_states import (
    KeyedSummaries,
    WindowedSummaries,
    read_summary,
    summary_bytes,
)
from torvane.facade import _PythonStreamLog

PREFIX = "Cannot load binary state: "
SAVE = "Cannot save summaries: "


def summary(events=("GET /", "GET /", "POST /a"), names=True, **settings):
    log = small_log(events=events, **settings)
    return Summary(log, names_of(events) if names else None)


def described(saved):
    """A saved summary as plain values: equal exactly when two hold the same."""
    if isinstance(saved, Summary):
        names = None if saved.names is None else saved.names.to_bytes()
        return saved.log.to_bytes(), names
    if isinstance(saved, KeyedSummaries):
        keys = [(key, described(one)) for key, one in saved.keys]
        return saved.by, saved.max_keys, keys, described(saved.other), saved.other_records
    windows = [(start, described(one)) for start, one in saved.windows]
    return saved.time, saved.interval, windows, described(saved.late), saved.late_records


def refusal(data):
    with pytest.raises(ValueError) as error:  # noqa: PT011 - callers check the whole message
        read_summary(data)
    return str(error.value)


# ---- round trips ------------------------------------------------------------------------


ROUND_TRIPS = {
    "summary with names": summary,
    "summary without names": lambda: summary(names=False),
    "empty summary": lambda: Summary(StreamLog(**SMALL), FrequentEvents(4)),
    "by key, no keys": lambda: KeyedSummaries("service", 1, [], summary(), 0),
    "by key, unicode keys": lambda: KeyedSummaries(
        "sérvice",
        3,
        [("", summary()), ("日本", summary(names=False)), ("a\nb\0c", summary(events=()))],
        summary(),
        7,
    ),
    "by key, many keys": lambda: KeyedSummaries(
        "k", 2**32 - 1, [(f"key{i}", summary(events=(f"e{i}",))) for i in range(300)], summary(), 0
    ),
    "by key, largest counts": lambda: KeyedSummaries(
        "", 2**32 - 1, [("a", summary())], summary(), 2**64 - 1
    ),
    "by window, no windows": lambda: WindowedSummaries("ts", 1, [], summary(), 0),
    "by window, around the epoch": lambda: WindowedSummaries(
        "time",
        MINUTE,
        [(-2 * MINUTE, summary()), (0, summary(names=False)), (7 * MINUTE, summary())],
        summary(events=()),
        2**64 - 1,
    ),
    "by window, the ends of time": lambda: WindowedSummaries(
        "ts", 1, [(-(2**63), summary()), (2**63 - 1, summary())], summary(), 3
    ),
    "by window, the longest interval": lambda: WindowedSummaries(
        "ts", 2**63 - 1, [(-(2**63) + 1, summary()), (0, summary())], summary(), 0
    ),
}


@pytest.mark.parametrize("make", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_a_saved_summary_reads_back_to_the_same_bytes(make):
    saved = make()
    data = summary_bytes(saved)
    restored = read_summary(data)
    assert type(restored) is type(saved)
    assert described(restored) == described(saved)
    assert summary_bytes(restored) == data


def test_a_summary_is_laid_out_as_documented():
    with_names, without = summary(), summary(names=False)
    assert summary_bytes(with_names) == summary_state(with_names.log, with_names.names)
    assert summary_bytes(without) == sealed(6, [without.log.to_bytes(), b""])


def test_a_run_by_key_is_laid_out_as_documented():
    one, two, other = summary(), summary(names=False), summary(events=())
    saved = KeyedSummaries("sérvice", 5, [("日本", one), ("b", two)], other, 9)
    assert summary_bytes(saved) == keyed_file(
        [("日本".encode(), summary_state(one.log, one.names)), (b"b", summary_state(two.log))],
        other=summary_state(other.log, other.names),
        max_keys=5,
        other_records=9,
        by="sérvice".encode(),
    )


def test_a_run_of_windows_is_laid_out_as_documented():
    one, late = summary(), summary(names=False)
    saved = WindowedSummaries("ts", MINUTE, [(-MINUTE, one)], late, 4)
    assert summary_bytes(saved) == windowed_file(
        [(-MINUTE, summary_state(one.log, one.names))],
        late=summary_state(late.log),
        late_records=4,
    )


def test_both_backends_write_the_same_file():
    events = ("GET /", "POST /a", "GET /")
    by_backend = [
        keyed_file(
            [(b"a", summary_state(small_log(log_class, events=events), names_of(events, 4, cls)))]
        )
        for log_class, cls in (
            (StreamLog, FrequentEvents),
            (_PythonStreamLog, PythonFrequentEvents),
        )
    ]
    assert by_backend[0] == by_backend[1]
    [(key, restored)] = read_summary(by_backend[1]).keys
    assert key == "a"
    assert restored.names.items() == names_of(events).items()


@pytest.mark.parametrize("backend", [StreamLog, _PythonStreamLog], ids=["cpp", "python"])
def test_a_streamlog_state_loads_as_a_summary_without_names(backend):
    log = small_log(backend, events=("GET /",))
    restored = read_summary(log.to_bytes())
    assert type(restored) is Summary
    assert restored.names is None
    assert restored.log.to_bytes() == log.to_bytes()


# ---- refusals ---------------------------------------------------------------------------


def state_of_key(log=None, names=None):
    return summary_state(small_log() if log is None else log, names)


GOOD_KEY = (b"a", state_of_key())
OTHER_SETTINGS = state_of_key(small_log(cms_width=3))
LOG_SIZE = len(small_log().to_bytes())
UTF8_SURROGATE = "\ud800".encode("utf-8", "surrogatepass")


def flipped(data, at):
    changed = bytearray(data)
    changed[at] ^= 0x10
    return bytes(changed)


def with_names_total_beyond_events():
    log = small_log(events=("GET /",))
    return state_of_key(log, names_of(["GET /", "GET /"]))


def with_bytes_after_the_names():
    state = state_of_key(small_log(events=("x",)), names_of(["x"]))
    return resealed(state[:-4] + struct.pack("<Q", 0) + state[-4:])


def with_a_heading_one_longer():
    data = bytearray(keyed_file([GOOD_KEY]))
    data[16:24] = struct.pack("<Q", struct.unpack("<Q", data[16:24])[0] + 1)
    return resealed(data)


HOSTILE = {
    "a bit flipped": (
        flipped(keyed_file([GOOD_KEY]), 40),
        "checksum mismatch, the state is corrupt",
    ),
    "bytes after the state": (keyed_file([GOOD_KEY]) + b"\0", None),
    "unknown flags": (resealed(flipped(keyed_file([]), 7)), "unknown flags 16"),
    "an unknown kind": (
        resealed(bytes([*keyed_file([])[:6], 9, *keyed_file([])[7:]])),
        "unknown kind 9",
    ),
    "another class's state": (
        FrequentEvents(4).to_bytes(),
        "it holds a FrequentEvents, not a StreamLog",
    ),
    "no magic number": (b"{}", "not a torvane binary state (no magic number)"),
    "a heading one byte longer than it says": (
        with_a_heading_one_longer(),
        "the heading section is longer than its contents",
    ),
    "a heading that ends inside the --by field": (
        sealed(7, [struct.pack("<IQ", 1, 0) + struct.pack("<I", 5) + b"ab"]),
        "the heading section ends inside its contents",
    ),
    "no other summary": (
        sealed(7, [struct.pack("<IQ", 1, 0) + text(b"k")]),
        "the state ends before its other section",
    ),
    "a key section cut short": (
        resealed(keyed_file([GOOD_KEY])[:-40] + keyed_file([])[-4:]),
        "the key 1 section runs past the end of the state",
    ),
    "a key cut inside its length": (
        resealed(keyed_file([])[:-4] + struct.pack("<Q", 2) + b"\0\0" + bytes(4)),
        "the key 1 section ends inside its contents",
    ),
    "a key without its summary": (
        keyed_file([(b"a", b"")]),
        "key 'a': not a torvane binary state (no magic number)",
    ),
    "a key's summary cut short": (
        keyed_file([(b"a", GOOD_KEY[1][:-1])]),
        f"key 'a': truncated: {len(GOOD_KEY[1]) - 1} of {len(GOOD_KEY[1])} bytes",
    ),
    "a key's summary with a bit flipped": (
        keyed_file([(b"a", flipped(GOOD_KEY[1], 30))]),
        "key 'a': checksum mismatch, the state is corrupt",
    ),
    "a key's summary without its names section": (
        keyed_file([(b"a", sealed(6, [small_log().to_bytes()]))]),
        "key 'a': the state ends before its names section",
    ),
    "a key's summary with bytes after its names": (
        keyed_file([(b"a", with_bytes_after_the_names())]),
        "key 'a': bytes follow the last section",
    ),
    "a key's log cut short": (
        keyed_file([(b"a", sealed(6, [small_log().to_bytes()[:-1], b""]))]),
        f"key 'a': the log: truncated: {LOG_SIZE - 1} of {LOG_SIZE} bytes",
    ),
    "a key holding a StreamLog": (
        keyed_file([(b"a", small_log().to_bytes())]),
        "key 'a': it holds a StreamLog, not a Summary",
    ),
    "a key holding a run by key": (
        keyed_file([(b"a", keyed_file([]))]),
        "key 'a': it holds a KeyedSummaries, not a Summary",
    ),
    "a log section holding names": (
        keyed_file([(b"a", sealed(6, [FrequentEvents(4).to_bytes(), b""]))]),
        "key 'a': the log: it holds a FrequentEvents, not a StreamLog",
    ),
    "a names section holding a log": (
        keyed_file([(b"a", sealed(6, [small_log().to_bytes(), small_log().to_bytes()]))]),
        "key 'a': the names: it holds a StreamLog, not a FrequentEvents",
    ),
    "the other summary holding a StreamLog": (
        keyed_file([], other=small_log().to_bytes()),
        "the other summary: it holds a StreamLog, not a Summary",
    ),
    "a key given twice": (
        keyed_file([GOOD_KEY, (b"b", state_of_key()), GOOD_KEY]),
        "key 'a' appears twice",
    ),
    "keys beyond max_keys": (
        keyed_file([GOOD_KEY, (b"b", state_of_key())], max_keys=1),
        "more keys than the 1 kept by key",
    ),
    "max_keys 0": (keyed_file([], max_keys=0), "max_keys 0 is outside 1 to 4294967295"),
    "a key that is not UTF-8": (
        keyed_file([(b"\xffab", state_of_key())]),
        "key 1 is not UTF-8: b'\\xffab'",
    ),
    "a key holding an encoded surrogate": (
        keyed_file([GOOD_KEY, (UTF8_SURROGATE, state_of_key())]),
        "key 2 is not UTF-8: b'\\xed\\xa0\\x80'",
    ),
    "a long key that is not UTF-8": (
        keyed_file([(b"\xff" * 40, state_of_key())]),
        "key 1 is not UTF-8: " + repr(b"\xff" * 32) + "...",
    ),
    "a --by field that is not UTF-8": (
        keyed_file([], by=b"a\x80"),
        "the --by field is not UTF-8: b'a\\x80'",
    ),
    "a key's log of other settings": (
        keyed_file([GOOD_KEY, (b"b", OTHER_SETTINGS)]),
        "key 'b': settings differ from the other summary: --cms-width 3, not 4",
    ),
    "a key's log of every other setting": (
        keyed_file(
            [(b"b", state_of_key(small_log(relative_accuracy=0.25, hll_precision=5, cms_depth=3)))]
        ),
        "key 'b': settings differ from the other summary: --relative-accuracy 0.25, not 0.5; "
        "--hll-precision 5, not 4; --cms-depth 3, not 2",
    ),
    "names of other capacities": (
        keyed_file(
            [
                (b"a", state_of_key(names=FrequentEvents(4))),
                (b"b", state_of_key()),
                (b"c", state_of_key(names=FrequentEvents(8))),
            ]
        ),
        "key 'c': names of capacity 8, where key 'a' has 4",
    ),
    "names counting more events than the log": (
        keyed_file([(b"a", with_names_total_beyond_events())]),
        "key 'a': its names count 2 events, more than its log's 1",
    ),
    "names of a log of latencies only": (
        keyed_file([], other=state_of_key(names=names_of(["x"]))),
        "the other summary: its names count 1 events, more than its log's 0",
    ),
    "a table larger than a saved state holds": (
        keyed_file([], other=state_of_key(StreamLog(cms_width=1_000_001, cms_depth=1))),
        "the other summary: the log: an event table of 1,000,001 counters, more than a "
        "saved state holds (1,000,000)",
    ),
    "windows out of order": (
        windowed_file([(MINUTE, state_of_key()), (0, state_of_key())]),
        f"windows out of order: 0 after {MINUTE}",
    ),
    "a window given twice": (
        windowed_file([(0, state_of_key()), (0, state_of_key())]),
        "windows out of order: 0 after 0",
    ),
    "a window between multiples of the interval": (
        windowed_file([(MINUTE + 1, state_of_key())]),
        f"window {MINUTE + 1} does not start at a multiple of the interval {MINUTE}",
    ),
    "a window before the epoch between multiples": (
        windowed_file([(-1, state_of_key())]),
        f"window -1 does not start at a multiple of the interval {MINUTE}",
    ),
    "an interval of 0": (
        windowed_file([], interval=0),
        "interval 0 is outside 1 to 9223372036854775807",
    ),
    "a negative interval": (
        windowed_file([], interval=-MINUTE),
        f"interval {-MINUTE} is outside 1 to 9223372036854775807",
    ),
    "a window cut inside its start": (
        resealed(windowed_file([])[:-4] + struct.pack("<Q", 3) + bytes(3) + bytes(4)),
        "the window 1 section ends inside its contents",
    ),
    "a window's log of other settings": (
        windowed_file([(0, OTHER_SETTINGS)]),
        "window 0: settings differ from the late summary: --cms-width 3, not 4",
    ),
    "a --time field that is not UTF-8": (
        windowed_file([], time=b"\xc3"),
        "the --time field is not UTF-8: b'\\xc3'",
    ),
    "a summary of names beyond its log's events": (
        with_names_total_beyond_events(),
        "its names count 2 events, more than its log's 1",
    ),
    "a StreamLog state cut short": (
        small_log().to_bytes()[:-1],
        f"truncated: {LOG_SIZE - 1} of {LOG_SIZE} bytes",
    ),
    "a StreamLog state of a table too large": (
        StreamLog(cms_width=1_000_001, cms_depth=1).to_bytes(),
        "an event table of 1,000,001 counters, more than a saved state holds (1,000,000)",
    ),
}


@pytest.mark.parametrize("data, message", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_hostile_file_is_refused_in_one_line(data, message):
    if message is None:
        message = f"extended: {len(data)} bytes where the header says {len(data) - 1}"
    assert refusal(data) == PREFIX + message


def boundaries(data, at=16):
    """The offsets at which the sections from `at` up to the checksum end."""
    ends = []
    while at < len(data) - 4:
        at += 8 + struct.unpack("<Q", data[at : at + 8])[0]
        ends.append(at)
    return ends


@pytest.mark.parametrize(
    "data",
    [
        keyed_file([GOOD_KEY, (b"b", state_of_key())]),
        windowed_file([(0, state_of_key()), (MINUTE, state_of_key())]),
    ],
    ids=["by key", "by window"],
)
def test_a_file_cut_at_a_section_boundary_is_refused(data):
    for end in [16, *boundaries(data)]:
        assert refusal(data[:end]) == PREFIX + f"truncated: {end} of {len(data)} bytes"


def test_a_file_cut_and_resealed_before_its_heading_or_other_is_refused():
    data = keyed_file([GOOD_KEY])
    heading_end, other_end, _ = boundaries(data)
    assert refusal(resealed(data[:16] + bytes(4))) == (
        PREFIX + "the state ends before its heading section"
    )
    assert refusal(resealed(data[:heading_end] + bytes(4))) == (
        PREFIX + "the state ends before its other section"
    )
    # Cut after a whole section, a run by key is a run of fewer keys.
    fewer = read_summary(resealed(data[:other_end] + bytes(4)))
    assert fewer.keys == []


def test_a_refused_file_of_many_keys_names_the_one_at_fault():
    keys = [(f"k{i}".encode(), state_of_key()) for i in range(50)]
    keys[37] = (b"k37", OTHER_SETTINGS)
    assert refusal(keyed_file(keys, max_keys=50)) == (
        PREFIX + "key 'k37': settings differ from the other summary: --cms-width 3, not 4"
    )


# ---- refused on writing -----------------------------------------------------------------


def keyed(keys, max_keys=10, other=None, other_records=0, by="service"):
    return KeyedSummaries(by, max_keys, keys, other or summary(), other_records)


def windowed(windows, interval=MINUTE, late=None, late_records=0, time="ts"):
    return WindowedSummaries(time, interval, windows, late or summary(), late_records)


UNWRITABLE = {
    "a key with a lone surrogate": (
        keyed([("a", summary()), ("b\udcff", summary())]),
        "key 'b\\udcff' holds a lone surrogate, which UTF-8 cannot encode",
    ),
    "a --by field with a lone surrogate": (
        keyed([], by="\udc80"),
        "the --by field '\\udc80' holds a lone surrogate, which UTF-8 cannot encode",
    ),
    "a --time field with a lone surrogate": (
        windowed([], time="t\ud800"),
        "the --time field 't\\ud800' holds a lone surrogate, which UTF-8 cannot encode",
    ),
    "a key given twice": (keyed([("a", summary()), ("a", summary())]), "key 'a' appears twice"),
    "keys beyond max_keys": (
        keyed([("a", summary()), ("b", summary())], max_keys=1),
        "more keys than the 1 kept by key",
    ),
    "max_keys 0": (keyed([], max_keys=0), "max_keys 0 is outside 1 to 4294967295"),
    "max_keys beyond a u32": (
        keyed([], max_keys=2**32),
        "max_keys 4294967296 is outside 1 to 4294967295",
    ),
    "negative other_records": (
        keyed([], other_records=-1),
        "other_records -1 is outside 0 to 18446744073709551615",
    ),
    "late_records beyond a u64": (
        windowed([], late_records=2**64),
        "late_records 18446744073709551616 is outside 0 to 18446744073709551615",
    ),
    "a key's log of other settings": (
        keyed([("a", summary(cms_depth=3))]),
        "key 'a': settings differ from the other summary: --cms-depth 3, not 2",
    ),
    "names of other capacities": (
        keyed([("a", summary()), ("b", Summary(small_log(), FrequentEvents(5)))]),
        "key 'b': names of capacity 5, where the other summary has 4",
    ),
    "names counting more events than the log": (
        keyed([("a", Summary(small_log(events=("x",)), names_of(["x", "y"])))]),
        "key 'a': its names count 2 events, more than its log's 1",
    ),
    "a summary of names beyond its log's events": (
        Summary(small_log(), names_of(["x"])),
        "its names count 1 events, more than its log's 0",
    ),
    "windows out of order": (
        windowed([(0, summary()), (-MINUTE, summary())]),
        f"windows out of order: {-MINUTE} after 0",
    ),
    "a window between multiples of the interval": (
        windowed([(30_000_000, summary())]),
        f"window 30000000 does not start at a multiple of the interval {MINUTE}",
    ),
    "a window beyond an i64": (
        windowed([(2**63, summary())], interval=1),
        "window 9223372036854775808 is outside -9223372036854775808 to 9223372036854775807",
    ),
    "an interval of 0": (
        windowed([], interval=0),
        "interval 0 is outside 1 to 9223372036854775807",
    ),
    "a late summary of other settings": (
        windowed([(0, summary())], late=summary(hll_precision=6)),
        "window 0: settings differ from the late summary: --hll-precision 4, not 6",
    ),
}


@pytest.mark.parametrize("saved, message", UNWRITABLE.values(), ids=UNWRITABLE.keys())
def test_what_no_reader_would_take_back_is_not_written(saved, message):
    with pytest.raises(ValueError) as error:  # noqa: PT011 - the whole message is checked
        summary_bytes(saved)
    assert str(error.value) == SAVE + message


# ---- random damage ----------------------------------------------------------------------


def outcome(data):
    """ "read" when data reads back to the same bytes, else its one-line refusal."""
    try:
        restored = read_summary(data)
    except ValueError as error:
        message = str(error)
        assert "\n" not in message
        return message
    assert summary_bytes(restored) == data
    return "read"


@pytest.mark.parametrize("reseal", [False, True], ids=["as damaged", "resealed"])
@pytest.mark.parametrize(
    "saved",
    [
        KeyedSummaries("k", 3, [("a", summary()), ("日本", summary(names=False))], summary(), 2),
        WindowedSummaries("ts", MINUTE, [(0, summary()), (MINUTE, summary())], summary(), 1),
    ],
    ids=["by key", "by window"],
)
def test_random_damage_is_refused_or_reads_back_the_same(saved, reseal):
    data = summary_bytes(saved)
    rng = random.Random(7)
    outcomes = set()
    for _ in range(400):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            damaged[rng.randrange(len(damaged))] ^= 1 << rng.randrange(8)
        outcomes.add(outcome(resealed(damaged) if reseal else bytes(damaged)))
    assert all(found == "read" or found.startswith(PREFIX) for found in outcomes)
    assert outcomes - {"read"}


def test_random_damage_inside_a_summary_is_refused_or_reads_back_the_same():
    """Bits flipped in a key's log or names, every state around them resealed, so
    that the checks behind the checksums are reached."""
    events = ("GET /", "POST /a", "GET /")
    parts = [small_log(events=events).to_bytes(), names_of(events).to_bytes()]
    rng = random.Random(11)
    outcomes = set()
    for _ in range(300):
        damaged = [bytearray(part) for part in parts]
        target = rng.choice(damaged)
        for _ in range(rng.randint(1, 3)):
            target[rng.randrange(16, len(target) - 4)] ^= 1 << rng.randrange(8)
        state = sealed(6, [resealed(part) for part in damaged])
        outcomes.add(outcome(keyed_file([GOOD_KEY, (b"b", state)])))
    assert all(found == "read" or found.startswith(PREFIX + "key 'b': ") for found in outcomes)
    assert outcomes - {"read"}


def test_the_tables_of_a_file_are_bounded_together(monkeypatch):
    # A zero table costs a byte a row in the file however wide it is: a file of
    # many keys could declare far more memory than it takes on disk.
    monkeypatch.setattr(summary_states, "MAX_FILE_COUNTERS", 2_500_000)
    wide = summary_state(StreamLog(0.5, 4, 200_000, 5))
    data = keyed_file([(b"a", wide), (b"b", wide)], other=wide)
    assert len(data) < 2_000
    assert refusal(data) == (
        PREFIX + "key 'b': the event tables of the file's logs hold more than "
        "2,500,000 counters together, more than a saved state holds"
    )
