"""Keyed logs: the bound on keys, merging key by key, and the saved form."""

import copy
import pickle
import queue
import re
import struct
import threading

import pytest
from forking import Holding, forked_while_held
from fuzzing import FUZZ
from hypothesis import given
from hypothesis import strategies as st

from torvane import KeyedLogs, RollingWindow, StreamLog
from torvane.facade import _PythonStreamLog


@pytest.fixture(params=[StreamLog, _PythonStreamLog], ids=["native", "python"])
def factory(request):
    return request.param


def keyed(factory, adds, max_keys=3):
    """KeyedLogs fed (key, latency) pairs, plus one event per add named after the key."""
    logs = KeyedLogs(max_keys, factory=factory)
    for key, value in adds:
        logs.add_latency(key, value)
        logs.add_event(key, key)
        logs.add_unique(key, f"u{value}")
    return logs


def fed(factory, adds):
    log = factory()
    for key, value in adds:
        log.add_latency(value)
        log.add_event(key)
        log.add_unique(f"u{value}")
    return log


ADDS = [
    ("a", 1.0),
    ("b", 2.0),
    ("a", 3.0),
    ("c", 4.0),
    ("d", 5.0),
    ("e", 6.0),
    ("d", 7.0),
    ("b", 8.0),
]


def test_keys_past_the_bound_go_to_the_other_log(factory):
    logs = keyed(factory, ADDS)
    assert logs.keys() == ["a", "b", "c"]
    assert len(logs) == 3
    assert "c" in logs
    assert "d" not in logs
    for key in "abc":
        assert logs[key] == fed(factory, [(k, v) for k, v in ADDS if k == key])
    assert logs.other == fed(factory, [(k, v) for k, v in ADDS if k in "de"])
    assert logs.other.latency_count() == 3
    assert logs.log("zzz") is logs.other
    with pytest.raises(KeyError):
        logs["d"]
    assert repr(logs) == "KeyedLogs(max_keys=3, keys=3, other_total_events=6)"


def test_batches_go_to_their_key_or_past_the_bound_to_the_other_log(factory):
    logs = KeyedLogs(1, factory=factory)
    logs.add_batch("a", [1.0, 2.0], [3, 1])
    logs.add_batch("b", [5.0])
    assert logs["a"].latency_count() == 4
    assert logs["a"].quantiles([0, 1]) == [1.0, 2.0]
    assert logs.other.latency_count() == 1
    assert logs.other.percentile(1.0) == 5.0


def test_a_latency_the_log_refuses_is_refused_as_the_log_would(factory):
    logs = KeyedLogs(factory=factory)
    with pytest.raises(TypeError, match=r"^add_latency\(\): incompatible function arguments"):
        logs.add_latency("a", "12")
    assert "a" not in logs
    assert logs.other.total_events() == 0


def test_keys_must_be_strings():
    with pytest.raises(TypeError, match=r"^KeyedLogs: keys are strings, not int$"):
        KeyedLogs().add_latency(200, 1.0)


ADDERS = {
    "log": lambda logs, key: logs.log(key),
    "latency": lambda logs, key: logs.add_latency(key, 1.0),
    "batch": lambda logs, key: logs.add_batch(key, [1.0, 2.0]),
    "event": lambda logs, key: logs.add_event(key, "200"),
    "unique": lambda logs, key: logs.add_unique(key, "alice"),
}


# (key, options, error, message): keys no log can be kept or shown under.
REFUSED_KEYS = [
    ("(other)", {}, ValueError, "key '(other)' is the name of the other log"),
    ("rest", {"other_key": "rest"}, ValueError, "key 'rest' is the name of the other log"),
    ("\ud800", {}, TypeError, r"key '\ud800' holds a lone surrogate, not UTF-8 text"),
    ("GET /\udcff", {}, TypeError, r"key 'GET /\udcff' holds a lone surrogate"),
]


@pytest.mark.parametrize("add", ADDERS.values(), ids=ADDERS.keys())
@pytest.mark.parametrize(
    "key, options, error, message",
    REFUSED_KEYS,
    ids=["other-key", "own-other-key", "surrogate", "surrogate-within"],
)
@pytest.mark.parametrize("full", [False, True], ids=["room", "full"])
def test_keys_that_cannot_be_kept_apart_or_saved_are_refused(
    factory, add, key, options, error, message, full
):
    logs = KeyedLogs(1, factory=factory, **options)
    if full:
        logs.add_latency("a", 5.0)
    before = logs.to_bytes()
    with pytest.raises(error, match="^KeyedLogs: " + re.escape(message)):
        add(logs, key)
    assert logs.to_bytes() == before
    assert pickle.loads(pickle.dumps(logs)) == logs


@pytest.mark.parametrize(
    "other_key, message",
    [
        (None, "other_key must be a string, not NoneType"),
        (b"(other)", "other_key must be a string, not bytes"),
        ("\udc80", r"other_key '\udc80' holds a lone surrogate"),
    ],
)
def test_the_other_key_must_be_text(other_key, message):
    with pytest.raises(TypeError, match="^KeyedLogs: " + re.escape(message)):
        KeyedLogs(other_key=other_key)


def test_the_other_key_is_kept_by_copies_and_refused_as_a_key_when_loading(factory):
    logs = KeyedLogs(3, factory=factory, other_key="rest")
    logs.add_latency("(other)", 1.0)  # an ordinary key here
    assert logs.other_key == "rest"
    assert logs.keys() == ["(other)"]
    for again in (
        pickle.loads(pickle.dumps(logs)),
        copy.deepcopy(logs),
        logs + KeyedLogs(3, factory=factory, other_key="rest"),
        KeyedLogs.from_bytes(logs.to_bytes(), factory, other_key="rest"),
    ):
        assert again.other_key == "rest"
        assert again == logs
    assert KeyedLogs(3, factory=factory) != KeyedLogs(3, factory=factory, other_key="rest")
    with pytest.raises(ValueError, match=r"^KeyedLogs: key '\(other\)' is the name of the other"):
        KeyedLogs.from_bytes(logs.to_bytes(), factory)
    receiver = keyed(factory, ADDS[:2])
    before = receiver.to_bytes()
    with pytest.raises(ValueError, match=r"^KeyedLogs: key '\(other\)' is the name of the other"):
        receiver.merge(logs)
    assert receiver.to_bytes() == before


@pytest.mark.parametrize("max_keys", [0, -1, 2**32, 1.5, True, "3"])
def test_bound_must_be_a_positive_u32(max_keys):
    with pytest.raises(ValueError, match=r"^KeyedLogs: max_keys must be an integer in"):
        KeyedLogs(max_keys)


# (adds of the receiver, adds of the other side): merging must equal feeding one
# object both streams in order, key by key, with the bound applied to the union.
MERGES = [
    (ADDS[:4], ADDS[4:]),
    (ADDS, ADDS),
    ([], ADDS),
    (ADDS, []),
    ([("x", 1.0), ("y", 2.0), ("z", 3.0)], [("a", 4.0), ("x", 5.0)]),
]


@pytest.mark.parametrize("mine, theirs", MERGES)
def test_merge_is_key_by_key(factory, mine, theirs):
    receiver = keyed(factory, mine)
    other = keyed(factory, theirs)
    # A key keeps its own log while there is room; adds of a key the other side
    # kept in its other log stay in other logs.
    keys = list(dict.fromkeys([k for k, _ in mine] + other.keys()))[:3]
    expected = {
        key: fed(
            factory,
            [(k, v) for k, v in mine if k == key]
            + [(k, v) for k, v in theirs if k == key and k in other],
        )
        for key in keys
    }
    attributed = {
        (side, i)
        for side, adds in enumerate((mine, theirs))
        for i, (k, _) in enumerate(adds)
        if k in keys and (side == 0 or k in other)
    }
    rest = [
        add
        for side, adds in enumerate((mine, theirs))
        for i, add in enumerate(adds)
        if (side, i) not in attributed
    ]
    for result in (receiver + other, receiver.__iadd__(other)):
        assert result.keys() == keys
        assert {key: log for key, log in result.items()} == expected
        assert result.other == fed(factory, rest)


def test_merge_with_refused_settings_changes_nothing(factory):
    receiver = keyed(factory, ADDS)
    before = receiver.to_bytes()
    other = keyed(lambda: factory(0.05), [("a", 1.0), ("zz", 2.0)])
    with pytest.raises(ValueError, match="relative_accuracy mismatch"):
        receiver.merge(other)
    assert receiver.to_bytes() == before


def test_merge_with_itself_doubles_every_count(factory):
    logs = keyed(factory, ADDS)
    logs.merge(logs)
    assert logs["a"].latency_count() == 4
    assert logs.other.latency_count() == 6


def test_merge_keeps_the_logs_that_callers_hold(factory):
    logs = KeyedLogs(2, factory=factory)
    held = logs.log("GET /")
    held.add_latency(1.0)
    logs.add_latency("POST /buy", 2.0)
    other = logs.log("GET /new")  # no room: the other log
    theirs = keyed(factory, [("GET /", 2.0), ("PUT /", 5.0), ("GET /x", 6.0)])
    for partner in (theirs, logs):
        logs.merge(partner)
        held.add_latency(3.0)
        other.add_latency(4.0)
    assert logs["GET /"] is held
    assert logs.other is other
    # 1, merged with 2, 3, merged with itself, 3.
    assert held.latency_count() == 7
    assert other.latency_count() == 7


def test_a_merge_refused_by_one_key_changes_no_log(factory):
    receiver = keyed(factory, ADDS)
    held = {key: receiver[key] for key in receiver}
    before = receiver.to_bytes()
    # The other log and "a" take the receiver's settings; "b" does not.
    settings = iter([0.01, 0.01, 0.05])
    other = KeyedLogs(3, factory=lambda: factory(next(settings)))
    other.add_latency("a", 1.0)
    other.add_latency("b", 2.0)
    with pytest.raises(ValueError, match="relative_accuracy mismatch"):
        receiver.merge(other)
    assert receiver.to_bytes() == before
    assert all(receiver[key] is log for key, log in held.items())


def test_save_restore_and_pickle_keep_everything(factory):
    logs = keyed(factory, [*ADDS, ("ключ", 9.0)], max_keys=4)
    data = logs.to_bytes()
    restored = KeyedLogs.from_bytes(data, factory)
    assert restored == logs
    assert restored.to_bytes() == data
    assert type(restored.other) is factory
    for again in (pickle.loads(pickle.dumps(logs)), copy.deepcopy(logs)):
        assert again == logs
    # New keys get empty logs of the saved settings.
    restored.log("ключ")
    assert len(restored) == 4


def test_new_keys_after_restore_keep_the_saved_settings(factory):
    logs = KeyedLogs(5, factory=lambda: factory(0.05, 12))
    logs.add_latency("a", 1.0)
    restored = KeyedLogs.from_bytes(logs.to_bytes(), factory)
    restored.add_latency("b", 2.0)
    assert restored["b"].to_dict()["latency"]["alpha"] == pytest.approx(0.05)
    restored["a"].merge(restored["b"])  # equal settings, so they merge


def test_saved_form_is_the_documented_layout():
    logs = KeyedLogs(7)
    logs.add_latency("ab", 1.0)
    data = logs.to_bytes()
    other, ab = StreamLog().to_bytes(), logs["ab"].to_bytes()
    assert data == (
        b"\x89TVK"
        + struct.pack("<HHII", 1, 0, 7, 1)
        + struct.pack("<Q", len(other))
        + other
        + struct.pack("<I", 2)
        + b"ab"
        + struct.pack("<Q", len(ab))
        + ab
    )


def saved():
    logs = KeyedLogs(2)
    logs.add_latency("ab", 1.0)
    return logs.to_bytes()


SAVED = saved()
OTHER_LENGTH = len(StreamLog().to_bytes())
KEY_AT = 16 + 8 + OTHER_LENGTH  # the key's length field


def patched(offset, value):
    return SAVED[:offset] + value + SAVED[offset + len(value) :]


HOSTILE = [
    (b"", "truncated: the header needs 16 bytes at offset 0, 0 left"),
    (SAVED[:15], "truncated: the header needs 16 bytes"),
    (patched(0, b"\x89TVB"), "not a keyed logs state"),
    (patched(4, struct.pack("<H", 2)), "unsupported format version 2"),
    (patched(6, struct.pack("<H", 1)), "reserved field is 1, not 0"),
    (patched(8, struct.pack("<I", 0)), "max_keys is 0"),
    (patched(12, struct.pack("<I", 3)), "3 keys, more than max_keys 2"),
    (patched(12, struct.pack("<I", 2)), "truncated: the length of key 1 needs 4 bytes"),
    (patched(16, struct.pack("<Q", 2**64 - 1)), "truncated: the other log needs"),
    (patched(16, struct.pack("<Q", 10)), "the other log: "),
    (patched(KEY_AT, struct.pack("<I", 2**32 - 1)), "truncated: key 0 needs 4294967295 bytes"),
    (patched(KEY_AT + 4, b"\xff"), "key 0 is not valid UTF-8"),
    (SAVED[:-1], "truncated: the log of key 'ab' needs"),
    (SAVED + b"\0", "1 bytes after the last key"),
    (patched(len(SAVED) - 1, bytes([SAVED[-1] ^ 1])), "the log of key 'ab': "),
]


@pytest.mark.parametrize("data, message", HOSTILE)
def test_malformed_states_are_refused_by_name(data, message):
    with pytest.raises(ValueError, match="^KeyedLogs: " + message.replace("(", r"\(")):
        KeyedLogs.from_bytes(data)


def test_a_key_saved_twice_is_refused():
    logs = KeyedLogs(3)
    logs.add_latency("k", 1.0)
    data = logs.to_bytes()
    entry = data[16 + 8 + OTHER_LENGTH :]
    doubled = data[:12] + struct.pack("<I", 2) + data[16:] + entry
    with pytest.raises(ValueError, match=r"^KeyedLogs: key 'k' appears twice$"):
        KeyedLogs.from_bytes(doubled)


def test_logs_of_other_settings_than_the_other_log_are_refused():
    logs = KeyedLogs(3)
    logs.add_latency("a", 1.0)
    data = logs.to_bytes()
    odd = StreamLog(cms_width=100).to_bytes()
    entry = struct.pack("<I", 1) + b"b" + struct.pack("<Q", len(odd)) + odd
    mixed = data[:12] + struct.pack("<I", 2) + data[16:] + entry
    with pytest.raises(
        ValueError,
        match=r"^KeyedLogs: the log of key 'b' has other settings "
        r"than the other log: CountMinSketch::merge: width",
    ):
        KeyedLogs.from_bytes(mixed)


def test_windows_per_key_add_but_do_not_save():
    now = [0.0]
    logs = KeyedLogs(2, factory=lambda: RollingWindow(60, 6, clock=lambda: now[0]))
    logs.add_latency("GET /", 5.0)
    now[0] = 61.0
    logs.add_latency("GET /", 7.0)
    assert logs["GET /"].quantiles([0.0, 1.0]) == [7.0, 7.0]
    with pytest.raises(TypeError, match=r"^KeyedLogs: logs of type RollingWindow do not"):
        logs.to_bytes()


def test_threads_adding_new_keys_lose_nothing(factory):
    logs = KeyedLogs(8, factory=factory)

    def add(number):
        for i in range(500):
            logs.add_latency(f"k{(i + number) % 12}", float(i))

    threads = [threading.Thread(target=add, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(logs) == 8
    assert sum(log.latency_count() for _, log in logs.items()) + logs.other.latency_count() == 2000


def handed_from_a_thread_that_adds(logs, values):
    """Yields each of `values` once a thread of its own has added it under the key
    "worker"."""
    handed = queue.Queue()

    def work():
        for value in values:
            logs.add_latency("worker", float(value))
            handed.put(value)

    threading.Thread(target=work, daemon=True).start()
    for _ in values:
        yield handed.get(timeout=5)


@pytest.mark.parametrize(
    "arguments, latencies",
    [
        (lambda logs: [handed_from_a_thread_that_adds(logs, [1.0, 2.0])], 2),
        (lambda logs: [[1.0, 2.0], handed_from_a_thread_that_adds(logs, [3, 1])], 4),
    ],
    ids=["values", "counts"],
)
def test_a_batch_whose_items_come_from_a_thread_that_adds_goes_in(factory, arguments, latencies):
    logs = KeyedLogs(factory=factory)
    logs.add_batch("batch", *arguments(logs))
    assert logs["batch"].latency_count() == latencies
    assert logs["worker"].latency_count() == 2


def test_both_backends_save_the_same_bytes():
    saved = [keyed(backend, ADDS).to_bytes() for backend in (StreamLog, _PythonStreamLog)]
    assert saved[0] == saved[1]
    assert KeyedLogs.from_bytes(saved[0], _PythonStreamLog).to_bytes() == saved[0]


@FUZZ
@given(st.data())
def test_mutated_states_load_whole_or_raise_value_error(data):
    # Any byte flipped, inserted or cut: the state loads and saves back to the
    # same bytes, or is refused with ValueError, never anything else.
    state = bytearray(SAVED)
    for _ in range(data.draw(st.integers(1, 3))):
        action = data.draw(st.sampled_from(["flip", "insert", "cut"]))
        at = data.draw(st.integers(0, max(len(state) - 1, 0)))
        if action == "flip" and state:
            state[at] ^= data.draw(st.integers(1, 255))
        elif action == "insert":
            state[at:at] = data.draw(st.binary(min_size=1, max_size=8))
        else:
            del state[at : at + data.draw(st.integers(1, 64))]
    try:
        restored = KeyedLogs.from_bytes(bytes(state))
    except ValueError:
        return
    assert restored.to_bytes() == bytes(state)


def test_two_objects_merging_each_other_at_once_do_not_deadlock():
    # Keys with small empty logs: the counts stay 0 however often they merge.
    def small():
        return StreamLog(hll_precision=4, cms_width=16, cms_depth=2)

    first, second = KeyedLogs(4, factory=small), KeyedLogs(4, factory=small)
    for key in "ab":
        first.log(key)
        second.log(key + key)

    def merge(into, other):
        for _ in range(300):
            into.merge(other)

    threads = [
        threading.Thread(target=merge, args=pair, daemon=True)
        for pair in ((first, second), (second, first))
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)  # a generous bound: only a deadlock reaches it
    assert not any(thread.is_alive() for thread in threads)


@pytest.mark.parametrize(
    "make",
    [
        lambda: KeyedLogs(4, factory=Holding),
        lambda: KeyedLogs(4, factory=lambda: RollingWindow(60, 6, factory=Holding)),
    ],
    ids=["logs", "windows"],
)
def test_a_child_forked_while_a_thread_holds_the_lock_adds(make):
    logs = make()
    logs.add_latency("a", 1.0)

    def check():
        logs.add_latency("b", 2.0)
        assert logs.keys() == ["a", "b"]
        assert [log.latency_count() for _, log in logs.items()] == [1, 1]

    held = forked_while_held(logs, "add_latency", lambda logs: logs.add_latency("a", 50.0), check)
    assert held is None


@pytest.mark.parametrize(
    "refused",
    [
        lambda logs: logs.add_latency("new", "slow"),
        lambda logs: logs.add_batch("new", [1.0, "slow"]),
        lambda logs: logs.add_event("new", "checkout", -1),
        lambda logs: logs.add_unique("new", "\ud800"),
    ],
    ids=["latency", "batch", "event", "unique"],
)
def test_a_refused_add_for_a_new_key_leaves_no_log_behind(factory, refused):
    logs = KeyedLogs(1, factory=factory)
    with pytest.raises((TypeError, ValueError, RuntimeError)):
        refused(logs)
    assert logs.keys() == []
    logs.add_latency("second", 1.0)
    assert logs.keys() == ["second"]
    assert logs.other.total_events() == 0
