"""The binary state of every class: round trips, and refusal of anything else.

States are also built here from the layout as docs/binary-format.md describes it,
with a checksum of this file's own, so that the refusals past the checksum (lying
lengths, broken invariants) are reached, and so that the document is held to
the bytes the library writes.
"""

import copy
import itertools
import math
import pickle
import random
import re
import struct

import numpy as np
import pytest
from fuzzing import FUZZ
from hypothesis import given
from hypothesis import strategies as st

import _torvane_cpp
from torvane import CountMinSketch, DDSketch, FrequentEvents, HyperLogLog, StreamLog, _native
from torvane._pure.binary_state import read_stream_log
from torvane._pure.crc32c import crc32c as python_crc32c
from torvane._pure.frequent_events import PythonFrequentEvents
from torvane.facade import _PythonStreamLog

I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1
MAX_FINITE = 1.7976931348623157e308
PREFIX = "Cannot load binary state: "


# ---- the layout, written out independently -------------------------------------------


def crc32c(data):
    """Bit by bit from the reflected polynomial, to check the table-driven ones."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def sealed(kind, sections, flags=0, version=1):
    body = b"".join(struct.pack("<Q", len(section)) + section for section in sections)
    head = b"\x89TVB" + struct.pack("<HBBQ", version, kind, flags, 16 + len(body) + 4)
    return head + body + struct.pack("<I", crc32c(head + body))


def resealed(data):
    """`data` with its length field and checksum made right again."""
    body = bytearray(data[:-4])
    body[8:16] = struct.pack("<Q", len(body) + 4)
    return bytes(body) + struct.pack("<I", crc32c(body))


def store(bins):
    return struct.pack("<I", len(bins)) + b"".join(struct.pack("<iq", i, c) for i, c in bins)


def latency_section(p):
    return (
        struct.pack("<dqQdd", p["alpha"], p["zero_count"], p["count"], p["min"], p["max"])
        + store(p["positive"])
        + store(p["negative"])
    )


def uniques_section(p):
    registers = bytes(p["registers"])
    form = p.get("registers_form", 1 if any(registers) else 0)
    return bytes((p["precision"], form)) + (registers if form == 1 else b"")


def row_bytes(row, form=None):
    """A row in the form the document prescribes: zero, pairs when shorter, else dense."""
    pairs = [(column, value) for column, value in enumerate(row) if value]
    if form is None:
        form = 0 if not pairs else 2 if 2 * len(pairs) + 1 < len(row) else 1
    if form == 1:
        return b"\1" + struct.pack(f"<{len(row)}q", *row)
    if form == 2:
        return (
            b"\2" + struct.pack("<Q", len(pairs)) + b"".join(struct.pack("<Qq", *p) for p in pairs)
        )
    return bytes((form,))


def events_section(p):
    rows = p.get("raw_rows", {})
    return struct.pack("<QQq", p["width"], p["depth"], p["events_total"]) + b"".join(
        rows.get(r) or row_bytes(row, p.get("row_forms", {}).get(r))
        for r, row in enumerate(p["table"])
    )


def stream_log_state(p, flags=0):
    return sealed(
        4,
        [struct.pack("<Q", p["total"]), latency_section(p), uniques_section(p), events_section(p)],
        flags,
    )


def parts_of(log):
    """Every field of a StreamLog's binary state, read from its dictionary."""
    state = log.to_dict()
    latency, uniques, events = state["latency"], state["uniques"], state["events"]
    return {
        "total": state["total"],
        "alpha": latency["alpha"],
        "zero_count": latency["zero_count"],
        "count": latency["count"],
        "min": latency["min"] or 0.0,
        "max": latency["max"] or 0.0,
        "positive": [(int(k), v) for k, v in latency["positive"].items()],
        "negative": [(int(k), v) for k, v in latency["negative"].items()],
        "precision": uniques["precision"],
        "registers": uniques["registers"],
        "width": events["width"],
        "depth": events["depth"],
        "events_total": events["total"],
        "table": events["table"],
    }


# ---- objects ------------------------------------------------------------------------


def small_frequent_events():
    sketch = FrequentEvents(capacity=2)
    for name in ("GET /", "GET /a", "GET /", "POST /b"):
        sketch.add(name)
    return sketch


def small_log(backend=StreamLog):
    log = backend(relative_accuracy=0.5, hll_precision=4, cms_width=3, cms_depth=2)
    for value in (3.0, -3.0, 0.0, 40.0):
        log.add_latency(value)
    log.add_event(7, 2)
    log.add_unique("ann")
    return log


def typical_log(backend=StreamLog, **config):
    rng = random.Random(3)
    log = backend(**config)
    log.add_batch([rng.lognormvariate(3.0, 1.0) for _ in range(2_000)] + [0.0, -5.0])
    for _ in range(200):
        log.add_event(f"endpoint{rng.randrange(30)}", rng.randint(1, 5))
        log.add_unique(rng.getrandbits(64))
    return log


def full_stores(sketch_or_log, alpha):
    gamma = (1 + alpha) / (1 - alpha)
    values = [gamma ** (i - 0.5) for i in range(-400, 624)]
    values += [-(gamma ** (i - 0.5)) for i in range(-600, 424)]
    sketch_or_log.add_batch(values)
    return sketch_or_log


def saturated_log():
    log = StreamLog(relative_accuracy=0.5, hll_precision=4, cms_width=1, cms_depth=1)
    log.add_batch([MAX_FINITE, -MAX_FINITE])
    log.add_event("checkout", I64_MAX)
    state = log.to_dict()
    state["latency"].update(zero_count=I64_MAX - 1, count=I64_MAX + 1)
    state["uniques"]["registers"] = [61] * 16
    state["total"] = U64_MAX
    return StreamLog.from_dict(state)


def ddsketch(values=(), alpha=0.01):
    sketch = DDSketch(alpha)
    sketch.add_batch(list(values))
    return sketch


def hyperloglog(precision, items):
    sketch = HyperLogLog(precision)
    for item in range(items):
        sketch.add_int(item)
    return sketch


def count_min_sketch(width, depth, events):
    sketch = CountMinSketch(width, depth)
    for key in range(events):
        sketch.add_int(key, key + 1)
    return sketch


OBJECTS = {
    "ddsketch-empty": DDSketch,
    "ddsketch-typical": lambda: ddsketch([0.0, -0.0, -2.5, 1.0, 7.5, 1e-9, 1e300]),
    "ddsketch-full-finest": lambda: full_stores(DDSketch(1e-6), 1e-6),
    "ddsketch-coarsest": lambda: ddsketch([MAX_FINITE, -MAX_FINITE, 5e-300], alpha=0.999999),
    "hyperloglog-empty": lambda: HyperLogLog(4),
    "hyperloglog-typical": lambda: hyperloglog(14, 5_000),
    "hyperloglog-largest": lambda: hyperloglog(18, 300_000),
    "count-min-empty": lambda: CountMinSketch(1, 1),
    "count-min-typical": lambda: count_min_sketch(2048, 5, 300),
    "count-min-over-a-million": lambda: count_min_sketch(1_000_001, 2, 3),
    "stream-log-empty": StreamLog,
    "stream-log-small": small_log,
    "stream-log-typical": typical_log,
    "stream-log-full-stores": lambda: full_stores(StreamLog(hll_precision=18), 0.01),
    "stream-log-saturated": saturated_log,
    "stream-log-2048x500": lambda: typical_log(cms_width=2048, cms_depth=500),
}


def answers(obj):
    if isinstance(obj, _torvane_cpp.DDSketch):
        return [obj.quantile(q) for q in (0.0, 0.01, 0.5, 0.99, 1.0)] + [obj.count()]
    if isinstance(obj, _torvane_cpp.HyperLogLog):
        return [obj.estimate(), obj.precision(), obj.memory_bytes()]
    if isinstance(obj, _torvane_cpp.CountMinSketch):
        return [obj.estimate_int(k) for k in range(5)] + [obj.total_count(), obj.memory_bytes()]
    return [obj.to_dict(), obj.stats()]


@pytest.fixture(scope="module", params=OBJECTS, ids=list(OBJECTS))
def saved(request):
    obj = OBJECTS[request.param]()
    return obj, obj.to_bytes()


# ---- the checksum ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "crc", [crc32c, python_crc32c, _native.crc32c], ids=["bitwise", "backend", "native"]
)
def test_crc32c_gives_the_standard_check_value(crc):
    assert crc(b"123456789") == 0xE3069283
    assert crc(b"") == 0


def test_the_table_driven_checksums_agree_with_the_bitwise_one():
    data = random.Random(5).randbytes(1000)
    state = small_log().to_bytes()
    for n in (0, 1, 7, 8, 9, 63, 1000):
        assert python_crc32c(data[:n]) == crc32c(data[:n])
        assert _native.crc32c(memoryview(data)[:n]) == crc32c(data[:n])
    assert struct.unpack("<I", state[-4:])[0] == crc32c(state[:-4])


# ---- round trips ------------------------------------------------------------------------


def test_every_object_restores_to_itself(saved):
    obj, data = saved
    restored = type(obj).from_bytes(data)
    assert type(restored) is type(obj)
    assert restored.to_bytes() == data
    assert answers(restored) == answers(obj)


@pytest.mark.parametrize(
    "copier",
    [copy.copy, copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_copies_and_pickles_go_through_the_binary_state(saved, copier):
    obj, data = saved
    twin = copier(obj)
    assert twin is not obj
    assert type(twin) is type(obj)
    assert twin.to_bytes() == data


@pytest.mark.parametrize(
    "make",
    [
        lambda: _torvane_cpp.DDSketch(0.02),
        lambda: _torvane_cpp.HyperLogLog(5),
        lambda: _torvane_cpp.CountMinSketch(3, 4),
        lambda: _torvane_cpp.StreamLog(cms_width=2048, cms_depth=500),
    ],
    ids=["DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog"],
)
def test_the_extensions_own_objects_come_back_as_the_packages(make):
    obj = make()
    for twin in (pickle.loads(pickle.dumps(obj)), copy.copy(obj), copy.deepcopy(obj)):
        assert type(twin).__name__ == type(obj).__name__
        assert type(twin).__module__ == "torvane"
        assert twin.to_bytes() == _native.to_bytes(obj)


class SubLog(StreamLog):
    pass


def test_a_subclass_loads_as_itself():
    restored = pickle.loads(pickle.dumps(SubLog.from_bytes(small_log().to_bytes())))
    assert type(restored) is SubLog


@pytest.mark.parametrize(
    "wrap",
    [
        bytes,
        bytearray,
        memoryview,
        lambda b: np.frombuffer(b, dtype=np.uint8),
        lambda b: memoryview(b"junk" + b + b"junk")[4:-4],
    ],
    ids=["bytes", "bytearray", "memoryview", "numpy", "slice"],
)
def test_any_bytes_like_object_is_read(wrap, backend):
    data = small_log().to_bytes()
    assert backend.from_bytes(wrap(data)).to_bytes() == data


@pytest.mark.parametrize("data", ["text", 12, None, [1, 2]])
def test_objects_without_bytes_are_a_type_error(data):
    with pytest.raises(TypeError):
        StreamLog.from_bytes(data)


@pytest.mark.parametrize(
    "make",
    [
        small_log,
        typical_log,
        saturated_log,
        lambda: full_stores(StreamLog(relative_accuracy=1e-6), 1e-6),
    ],
)
def test_both_backends_write_and_read_the_same_bytes(make):
    cpp = make()
    python = _PythonStreamLog.from_dict(cpp.to_dict())
    assert python.to_bytes() == cpp.to_bytes()
    assert _PythonStreamLog.from_bytes(cpp.to_bytes()).to_dict() == cpp.to_dict()
    assert StreamLog.from_bytes(python.to_bytes()).to_dict() == cpp.to_dict()


@pytest.mark.parametrize(
    "make",
    [
        small_log,
        StreamLog,
        typical_log,
        saturated_log,
        lambda: typical_log(cms_width=40, cms_depth=3),
    ],
)
def test_the_layout_as_documented_is_what_is_written(make):
    log = make()
    assert stream_log_state(parts_of(log)) == log.to_bytes()


@pytest.mark.parametrize(
    "width, nonzero, form",
    [
        (1, 1, 1),
        (2, 1, 1),
        (3, 1, 1),
        (4, 1, 2),
        (4, 2, 1),
        (5, 1, 2),
        (5, 2, 1),
        (6, 2, 2),
        (2048, 1023, 2),
        (2048, 1024, 1),
    ],
)
def test_a_row_takes_the_shorter_of_its_two_forms(width, nonzero, form):
    log = StreamLog(hll_precision=4, cms_width=width, cms_depth=1)
    key = 0
    while sum(1 for counter in log.to_dict()["events"]["table"][0] if counter) < nonzero:
        log.add_event(key)
        key += 1
    data = log.to_bytes()
    assert data[-4 - len(row_bytes(parts_of(log)["table"][0]))] == form
    assert data == stream_log_state(parts_of(log))


def test_zero_registers_and_zero_rows_cost_almost_nothing():
    empty = StreamLog()
    assert len(empty.to_bytes()) < empty.memory_bytes() / 400
    big = StreamLog(hll_precision=18, cms_width=2048, cms_depth=500)
    assert len(big.to_bytes()) < 1000


# ---- what is refused --------------------------------------------------------------------

SMALL_STATES = {
    "DDSketch": ddsketch([1.0, -2.0, 0.0]),
    "HyperLogLog": hyperloglog(4, 3),
    "CountMinSketch": count_min_sketch(2, 2, 2),
    "StreamLog": small_log(),
    "FrequentEvents": small_frequent_events(),
}
CLASSES = {
    "DDSketch": DDSketch,
    "HyperLogLog": HyperLogLog,
    "CountMinSketch": CountMinSketch,
    "StreamLog": StreamLog,
    "FrequentEvents": FrequentEvents,
}


def refusal(load, data):
    with pytest.raises(ValueError) as error:  # noqa: PT011 - callers check the whole message
        load(data)
    return str(error.value)


@pytest.fixture(params=SMALL_STATES)
def small(request):
    return CLASSES[request.param], SMALL_STATES[request.param].to_bytes()


def test_every_truncation_is_refused(small):
    cls, data = small
    for n in range(len(data)):
        assert refusal(cls.from_bytes, data[:n]).startswith(PREFIX)
    assert (
        refusal(cls.from_bytes, data[:-1])
        == PREFIX + f"truncated: {len(data) - 1} of {len(data)} bytes"
    )
    assert (
        refusal(cls.from_bytes, data[:10])
        == PREFIX + "truncated: 10 bytes, shorter than the header"
    )


@pytest.mark.parametrize("tail", [b"\0", b"\xff" * 4])
def test_an_extended_state_is_refused(small, tail):
    cls, data = small
    assert refusal(cls.from_bytes, data + tail) == (
        PREFIX + f"extended: {len(data) + len(tail)} bytes where the header says {len(data)}"
    )


def test_every_single_bit_flip_is_refused(small):
    cls, data = small
    for bit in range(8 * len(data)):
        flipped = bytearray(data)
        flipped[bit // 8] ^= 1 << (bit % 8)
        assert refusal(cls.from_bytes, flipped).startswith(PREFIX)
    flipped = bytearray(data)
    flipped[20] ^= 0x10
    assert refusal(cls.from_bytes, flipped) == PREFIX + "checksum mismatch, the state is corrupt"


@pytest.mark.parametrize(
    "offset, value, message",
    [
        (4, 2, "unsupported format version 2"),
        (4, 0, "unsupported format version 0"),
        (6, 0, "unknown kind 0"),
        (6, 9, "unknown kind 9"),
        (6, 255, "unknown kind 255"),
        (7, 2, "unknown flags 2"),
        (7, 128, "unknown flags 128"),
    ],
)
def test_header_fields_out_of_range_are_named(small, offset, value, message):
    cls, data = small
    changed = bytearray(data)
    changed[offset] = value
    assert refusal(cls.from_bytes, resealed(changed)) == PREFIX + message


@pytest.mark.parametrize(
    "kind, name", [(6, "Summary"), (7, "KeyedSummaries"), (8, "WindowedSummaries")]
)
@pytest.mark.parametrize(
    "cls, target",
    [
        (StreamLog, "StreamLog"),
        (_PythonStreamLog, "StreamLog"),
        (FrequentEvents, "FrequentEvents"),
        (PythonFrequentEvents, "FrequentEvents"),
    ],
)
def test_a_saved_summary_is_named_by_both_backends(cls, target, kind, name):
    data = bytearray(small_log().to_bytes())
    data[6] = kind
    assert refusal(cls.from_bytes, resealed(data)) == PREFIX + f"it holds a {name}, not a {target}"


def test_a_state_of_another_class_is_refused(small):
    cls, data = small
    for name, other in CLASSES.items():
        if other is not cls:
            assert refusal(other.from_bytes, data) == (
                PREFIX + f"it holds a {cls.__name__}, not a {name}"
            )


@pytest.mark.parametrize("data", [b"", b'{"version": 1}', b"\x89TVX" + bytes(30)])
def test_what_is_not_a_binary_state_is_named(data):
    assert (
        refusal(StreamLog.from_bytes, data)
        == PREFIX + "not a torvane binary state (no magic number)"
    )


def test_a_length_field_below_any_state_is_named():
    data = bytearray(small_log().to_bytes())
    data[8:16] = struct.pack("<Q", 19)
    assert (
        refusal(StreamLog.from_bytes, data)
        == PREFIX + "the length field (19) is below the smallest state"
    )


def test_a_refused_state_leaves_the_target_as_it_was(small):
    cls, data = small
    target = cls.from_bytes(data)
    for bad in (data[:-1], resealed(data[:-5]), resealed(data[:20] + b"\xff" + data[21:])):
        with pytest.raises(ValueError, match=f"^{re.escape(PREFIX)}"):
            _native.from_bytes(target, bad)
        assert target.to_bytes() == data


# ---- lying lengths and broken contents, with the checksum made right --------------------

SECTION_NAMES = ["total", "latency", "uniques", "events"]


def section_offsets(data):
    at, offsets = 16, []
    while at < len(data) - 4:
        offsets.append(at)
        at += 8 + struct.unpack_from("<Q", data, at)[0]
    return offsets


@pytest.mark.parametrize("section", range(4), ids=SECTION_NAMES)
@pytest.mark.parametrize(
    "delta", [-1, 1, 2**40, -(2**40)], ids=["short", "long", "huge", "wrapped"]
)
def test_a_section_length_that_lies_is_refused(backend, section, delta):
    data = bytearray(small_log().to_bytes())
    at = section_offsets(data)[section]
    length = struct.unpack_from("<Q", data, at)[0]
    data[at : at + 8] = struct.pack("<Q", (length + delta) % 2**64)
    name = SECTION_NAMES[section]
    messages = {
        f"the {name} section ends inside its contents",
        f"the {name} section is longer than its contents",
        f"the {name} section runs past the end of the state",
    }
    message = refusal(backend.from_bytes, resealed(data))
    assert message.removeprefix(PREFIX) in messages or message.startswith(PREFIX + "the "), message


def test_a_missing_section_and_a_section_too_many_are_named(backend):
    parts = parts_of(small_log())
    sections = [struct.pack("<Q", parts["total"]), latency_section(parts), uniques_section(parts)]
    assert refusal(backend.from_bytes, sealed(4, sections)) == (
        PREFIX + "the state ends before its events section"
    )
    extra = sealed(4, [*sections, events_section(parts), b""])
    assert refusal(backend.from_bytes, extra) == PREFIX + "bytes follow the last section"


def changed(**changes):
    parts = parts_of(small_log())
    parts.update(changes)
    return parts


def wide(**changes):
    """A log whose event rows are written as pairs."""
    return changed(width=8, table=[[2] + [0] * 7, [0, 0, 0, 2] + [0] * 4], **changes)


def pairs(*entries):
    return (
        b"\2" + struct.pack("<Q", len(entries)) + b"".join(struct.pack("<Qq", *e) for e in entries)
    )


BROKEN = {
    "total": (changed(total=7), "StreamLog total does not match latency and event totals"),
    "count": (changed(count=5, total=7), "DDSketch restored bins do not sum to count"),
    "zero-count": (changed(zero_count=-1), "Cannot restore state with negative zero_count"),
    "bin-count": (
        changed(positive=[(1, 1), (3, 0)]),
        "DDSketch restored bin counts must be positive",
    ),
    "bin-order": (
        changed(positive=[(3, 1), (1, 1)]),
        "Cannot restore state with min_index > max_index",
    ),
    "bin-order-inside": (
        changed(positive=[(1, 1), (5, 1), (3, 1)], count=5, total=7),
        "DDSketch restored indexes must be strictly increasing",
    ),
    "bin-twice": (
        changed(positive=[(1, 1), (1, 1)]),
        "DDSketch restored indexes must be strictly increasing",
    ),
    "too-many-bins": (
        changed(negative=[(i, 1) for i in range(1025)]),
        PREFIX + "a latency store declares 1025 bins, more than 1024",
    ),
    "extrema-order": (changed(min=50.0, max=-3.0), "DDSketch restored extrema are invalid"),
    "extrema-nan": (changed(min=math.nan), "DDSketch restored extrema are invalid"),
    "extrema-inf": (changed(max=math.inf), "DDSketch restored extrema are invalid"),
    "empty-extrema": (
        changed(count=0, zero_count=0, positive=[], negative=[], min=-0.0, total=2),
        PREFIX + "an empty latency sketch must store 0.0 as its minimum and maximum",
    ),
    "alpha": (changed(alpha=1.0), "DDSketch: relative_accuracy must be in [1e-6, 1.0)"),
    "alpha-nan": (changed(alpha=math.nan), "DDSketch: relative_accuracy must be in [1e-6, 1.0)"),
    "precision": (
        changed(precision=3, registers=[1] * 8),
        "HyperLogLog: precision must be in [4, 18]",
    ),
    "register-value": (
        changed(registers=[62] + [0] * 15),
        "Cannot restore state with invalid register values",
    ),
    "register-count": (
        changed(registers=[1] * 15),
        "Cannot restore state with mismatched register count",
    ),
    "register-form": (changed(registers_form=2), PREFIX + "unknown form 2 of the registers"),
    "zero-registers-dense": (
        changed(registers=[0] * 16, registers_form=1),
        PREFIX + "all-zero registers must be written in the zero form",
    ),
    "width": (changed(width=0, table=[[], []]), "CountMinSketch: width and depth must be > 0"),
    "negative-counter": (
        changed(table=[[-1, 3, 0], [2, 0, 0]]),
        "Cannot restore state with negative counts in CMS table",
    ),
    "row-sum": (
        changed(table=[[1, 0, 0], [2, 0, 0]]),
        "Cannot restore state whose CMS row sums differ from total_count",
    ),
    "row-overflow": (
        changed(table=[[I64_MAX, 1, 0], [2, 0, 0]]),
        "Cannot restore state with overflowing CMS row",
    ),
    "negative-total": (
        changed(events_total=-1, table=[[0] * 3] * 2),
        "Cannot restore state with negative total_count",
    ),
    "row-form": (changed(row_forms={1: 7}), PREFIX + "unknown form 7 of events row 1"),
    "zero-row-dense": (
        changed(table=[[2, 0, 0], [0, 0, 0]], row_forms={1: 1}),
        PREFIX + "events row 1 is all zeros but not in the zero form",
    ),
    "rows-missing": (
        changed(depth=1000),
        PREFIX + "the events section declares 1000 rows, more than it holds",
    ),
    "row-short": (
        changed(table=[[2, 0, 0], [2, 0]]),
        PREFIX + "the events section ends inside row 1",
    ),
    "pairs-where-dense-is-shorter": (
        changed(row_forms={0: 2}),
        PREFIX + "events row 0 must be written in the dense form",
    ),
    "dense-where-pairs-are-shorter": (
        wide(row_forms={1: 1}),
        PREFIX + "events row 1 must be written in the sparse form",
    ),
    "no-pairs": (
        wide(raw_rows={0: b"\2" + struct.pack("<Q", 0)}),
        PREFIX + "events row 0 is all zeros but not in the zero form",
    ),
    "pairs-short": (
        wide(raw_rows={1: b"\2" + struct.pack("<Q", 2) + struct.pack("<Qq", 3, 2)}),
        PREFIX + "the events section ends inside row 1",
    ),
    "pair-order": (
        wide(raw_rows={0: pairs((5, 1), (2, 1))}),
        PREFIX + "events row 0 has a column out of order or out of range",
    ),
    "pair-twice": (
        wide(raw_rows={0: pairs((2, 1), (2, 1))}),
        PREFIX + "events row 0 has a column out of order or out of range",
    ),
    "pair-column": (
        wide(raw_rows={1: pairs((8, 2))}),
        PREFIX + "events row 1 has a column out of order or out of range",
    ),
    "pair-zero": (
        wide(raw_rows={0: pairs((1, 0), (2, 2))}),
        PREFIX + "events row 0 lists a counter of 0",
    ),
    "pair-negative": (
        wide(raw_rows={0: pairs((1, -1), (2, 3))}),
        "Cannot restore state with negative counts in CMS table",
    ),
}


def latencies(zeros=0, positive=(), negative=(), extremes=(0.0, 0.0)):
    """The small log's parts with a latency sketch of these zeros and bins. Its alpha
    of 0.5 makes gamma 3: bin i holds the magnitudes in (3^(i-1), 3^i]."""
    count = zeros + sum(c for _, c in positive) + sum(c for _, c in negative)
    return changed(
        zero_count=zeros,
        positive=[*positive],
        negative=[*negative],
        count=count,
        min=extremes[0],
        max=extremes[1],
        total=count + 2,
    )


OUTSIDE = "DDSketch restored extrema lie outside the outermost bins"
BROKEN |= {
    f"extrema-{name}": (parts, OUTSIDE)
    for name, parts in {
        "zeros-alone-above-zero": latencies(1, extremes=(5.0, 5.0)),
        "zeros-alone-max-above-zero": latencies(3, extremes=(0.0, 5.0)),
        "zeros-alone-min-below-zero": latencies(3, extremes=(-5.0, 0.0)),
        "negative-beside-a-positive-bin": latencies(positive=[(1, 1)], extremes=(-1.0, -1.0)),
        "max-far-below-the-highest-bin": latencies(1, [(5, 1)], extremes=(0.0, 0.5)),
        "max-in-a-lower-bin": latencies(positive=[(1, 1), (4, 1)], extremes=(2.0, 20.0)),
        "max-above-the-highest-bin": latencies(positive=[(1, 1), (4, 1)], extremes=(2.0, 100.0)),
        "min-below-the-lowest-bin": latencies(positive=[(1, 1), (4, 1)], extremes=(0.5, 40.0)),
        "min-above-the-lowest-bin": latencies(positive=[(1, 1), (4, 1)], extremes=(5.0, 40.0)),
        "min-a-zero-without-zeros": latencies(positive=[(1, 1)], extremes=(-0.0, 2.0)),
        "min-above-the-zeros": latencies(1, [(1, 1)], extremes=(2.0, 2.0)),
        "min-below-the-zeros": latencies(1, [(1, 1)], extremes=(-2.0, 2.0)),
        "max-above-the-zeros": latencies(1, negative=[(1, 1)], extremes=(-2.0, 2.0)),
        "min-in-a-lower-negative-bin": latencies(negative=[(1, 1), (4, 1)], extremes=(-2.0, -2.0)),
        "max-in-a-higher-negative-bin": latencies(
            negative=[(1, 1), (4, 1)], extremes=(-40.0, -40.0)
        ),
        "positive-beside-a-negative-bin": latencies(negative=[(1, 1)], extremes=(2.0, 2.0)),
    }.items()
}
# Extremes in the outermost bins, signed zeros among the zeros, and values on a
# boundary, which lie in the bins on both sides of it.
EXTREMES_HELD = {
    "signed-zeros": latencies(2, extremes=(-0.0, 0.0)),
    "all-three": latencies(2, [(4, 1)], [(2, 1)], extremes=(-9.0, 81.0)),
    "one-bin": latencies(positive=[(1, 2)], extremes=(1.5, 2.5)),
    "negatives": latencies(negative=[(1, 1), (4, 1)], extremes=(-40.0, -2.0)),
    "top-boundary": latencies(positive=[(1, 1)], extremes=(3.0, 3.0)),
    "bottom-boundary": latencies(negative=[(1, 1)], extremes=(-1.0, -1.0)),
}


@pytest.mark.parametrize(
    "parts",
    [changed(), wide(), *EXTREMES_HELD.values()],
    ids=["narrow", "wide", *EXTREMES_HELD],
)
def test_the_states_broken_below_load_before_they_are_broken(backend, parts):
    data = stream_log_state(parts)
    assert backend.from_bytes(data).to_bytes() == data


@pytest.mark.parametrize("parts, message", BROKEN.values(), ids=BROKEN)
def test_a_broken_invariant_is_refused_alike_by_both_backends(backend, parts, message):
    assert refusal(backend.from_bytes, stream_log_state(parts)) == message


def faults(parts):
    """The fields of a broken state that differ from the state it was made from."""
    made_from = changed()
    return {key: value for key, value in parts.items() if made_from.get(key, ()) != value}


def test_a_state_broken_twice_is_refused_alike_by_both_backends():
    disagreements = []
    for (first, (a, _)), (second, (b, _)) in itertools.combinations(BROKEN.items(), 2):
        if faults(a).keys() & faults(b).keys():
            continue
        data = stream_log_state(changed(**faults(a), **faults(b)))
        answers = [outcome(cls.from_bytes, data) for cls in (StreamLog, _PythonStreamLog)]
        if answers[0] != answers[1]:
            disagreements.append((first, second, *answers))
    assert disagreements == []


def in_place(**changes):
    """A state of a new log's dimensions, which the C++ from_bytes loads in place."""
    return changed(width=2048, depth=5, events_total=0, table=[[0] * 2048] * 5, total=4, **changes)


REGISTER = dict(registers=[70] * 16)
FAULTS_IN_ORDER = {
    "bin-sum-and-register": (changed(count=5, total=7, **REGISTER), BROKEN["count"][1]),
    "bin-sum-and-register-in-place": (in_place(count=5, **REGISTER), BROKEN["count"][1]),
    "alpha-and-precision-in-place": (
        in_place(alpha=1.0, precision=3, registers=[1] * 8),
        BROKEN["alpha"][1],
    ),
    "precision-and-bin-sum-in-place": (
        in_place(precision=3, registers=[1] * 8, count=5),
        BROKEN["precision"][1],
    ),
    "extrema-and-register": (changed(max=100.0, **REGISTER), OUTSIDE),
    "extrema-and-register-in-place": (in_place(max=100.0, **REGISTER), OUTSIDE),
    "register-and-row-sum": (
        changed(table=[[1, 0, 0], [2, 0, 0]], **REGISTER),
        BROKEN["register-value"][1],
    ),
}


@pytest.mark.parametrize("parts, message", FAULTS_IN_ORDER.values(), ids=FAULTS_IN_ORDER)
def test_the_first_of_several_faults_is_named_alike_by_both_backends(backend, parts, message):
    assert refusal(backend.from_bytes, stream_log_state(parts)) == message


@pytest.mark.parametrize(
    "cls, sections, message",
    [
        (
            DDSketch,
            [latency_section(changed(count=9))],
            "DDSketch restored bins do not sum to count",
        ),
        (DDSketch, [latency_section(changed(max=100.0))], OUTSIDE),
        (
            HyperLogLog,
            [uniques_section(changed(registers=[70] * 16))],
            "Cannot restore state with invalid register values",
        ),
        (
            CountMinSketch,
            [events_section(changed(table=[[1, 0, 0], [2, 0, 0]]))],
            "Cannot restore state whose CMS row sums differ from total_count",
        ),
        (
            CountMinSketch,
            [events_section(changed(width=2**62, depth=2**3, table=[[]] * 8))],
            "CountMinSketch: width * depth overflows size_t",
        ),
    ],
    ids=[
        "DDSketch",
        "DDSketch-extrema",
        "HyperLogLog",
        "CountMinSketch",
        "CountMinSketch-overflow",
    ],
)
def test_the_sketches_on_their_own_check_their_invariants(cls, sections, message):
    kind = list(CLASSES).index(cls.__name__) + 1
    assert refusal(cls.from_bytes, sealed(kind, sections)) == message


def test_a_deterministic_state_loads_only_in_the_python_backend():
    python = small_log(_PythonStreamLog)
    state = python.to_dict()
    state["deterministic"] = True
    deterministic = _PythonStreamLog.from_dict(state)
    data = deterministic.to_bytes()
    assert data == stream_log_state(parts_of(small_log()), flags=1)
    assert (
        refusal(StreamLog.from_bytes, data)
        == "Deterministic serialized state must use the Python backend"
    )
    restored = _PythonStreamLog.from_bytes(data)
    assert restored.to_dict()["deterministic"] is True
    assert pickle.loads(pickle.dumps(restored)).to_bytes() == data


# ---- mutated states ---------------------------------------------------------------------

FUZZ_BASES = {
    "StreamLog": [
        small_log(),
        StreamLog(relative_accuracy=0.5, hll_precision=4, cms_width=3, cms_depth=2),
        saturated_log(),
    ],
    "DDSketch": [SMALL_STATES["DDSketch"], DDSketch(0.3)],
    "HyperLogLog": [SMALL_STATES["HyperLogLog"]],
    "CountMinSketch": [SMALL_STATES["CountMinSketch"], CountMinSketch(4, 1)],
}
# Tables larger than this are not built from mutated input: a mutated width can
# ask for any table the constructor would build, however large.
FUZZ_MAX_COUNTERS = 1 << 16


@st.composite
def mutated(draw, kind):
    data = bytearray(draw(st.sampled_from(FUZZ_BASES[kind])).to_bytes())
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(data) - 1))
        action = draw(st.sampled_from(["flip", "set", "insert", "delete", "truncate", "word"]))
        if action == "flip":
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif action == "set":
            data[at] = draw(st.sampled_from([0, 1, 2, 0x7F, 0x80, 0xFF]))
        elif action == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=16))
        elif action == "delete":
            del data[at : at + draw(st.integers(1, 16))]
        elif action == "truncate":
            del data[at:]
        else:
            value = draw(st.sampled_from([0, 1, 2, 1024, 1025, 2**31, 2**32, 2**63, 2**64 - 1]))
            data[at : at + 8] = value.to_bytes(8, "little")
        if not data:
            break
    # Mostly with the length and checksum made right, so that the checks behind
    # them are reached.
    if len(data) >= 20 and draw(st.booleans()):
        data = bytearray(resealed(data))
    return bytes(data)


def outcome(load, data):
    try:
        return load(data).to_bytes()
    except ValueError as error:
        return str(error)


def cells_of_stream_log(data):
    """The table size the state declares, or None when the layout is refused."""
    try:
        record = read_stream_log(data)
    except ValueError:
        return None
    return record.width * record.depth


@FUZZ
@given(data=mutated("StreamLog"))
def test_mutated_stream_log_states_are_refused_or_reproduced_alike(data):
    cells = cells_of_stream_log(data)
    if cells is not None and cells > FUZZ_MAX_COUNTERS:
        return
    cpp = outcome(StreamLog.from_bytes, data)
    assert cpp == outcome(_PythonStreamLog.from_bytes, data)
    assert isinstance(cpp, str) or cpp == data


@FUZZ
@given(kind=st.sampled_from(["DDSketch", "HyperLogLog", "CountMinSketch"]), seed=st.data())
def test_mutated_sketch_states_are_refused_or_reproduced(kind, seed):
    data = seed.draw(mutated(kind))
    if kind == "CountMinSketch" and len(data) >= 40:
        width, depth = struct.unpack_from("<QQ", data, 24)
        if width * depth > FUZZ_MAX_COUNTERS:
            return
    result = outcome(CLASSES[kind].from_bytes, data)
    assert isinstance(result, str) or result == data
