"""Bulk ingestion: every input kind gives exactly the state of a loop of single adds,
and every refusal leaves the object as it was."""

import gc
import math
import re

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import _torvane_cpp
from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog, _native
from torvane.facade import _PythonStreamLog

U64_MAX = 2**64 - 1
I64_MAX = 2**63 - 1

NAMES = ["checkout", "login", "", "checkout", "h\u00e9llo \u2603", "x" * 40, "login"]
IDS = [0, 1, 7, 2**30, 7, 123456789]
BIG_IDS = [*IDS, 2**63, U64_MAX]
FIXED = ["ab", "\0\0", "\u00e9", "ab", "z\0"]


def dictionary_of_dictionary(items):
    return pa.DictionaryArray.from_arrays(
        pa.array(range(len(items)), pa.int8()), pa.array(items).dictionary_encode()
    )


def fixed_size(items):
    """A column of byte strings of one size: a fixed-size binary."""
    return pa.array([item.encode() for item in items], pa.binary(2))


def duckdb_names():
    rows = ", ".join(f"({i}, '{name}')" for i, name in enumerate(NAMES))
    return duckdb.sql(f"select name from (values {rows}) t(i, name) order by i")


# Each case: a function making a fresh input, and the items a loop of single adds takes.
INPUTS = {
    "list": (lambda: list(NAMES), NAMES),
    "generator": (lambda: (name for name in NAMES), NAMES),
    "bytes and bytearray": (
        lambda: [n.encode() if i % 2 else bytearray(n.encode()) for i, n in enumerate(NAMES)],
        NAMES,
    ),
    "ints": (lambda: list(BIG_IDS), BIG_IDS),
    "numpy U": (lambda: np.array(NAMES), NAMES),
    "numpy U strided": (lambda: np.array(NAMES * 2)[::2], (NAMES * 2)[::2]),
    "numpy S": (lambda: np.array([n.encode() for n in NAMES]), NAMES),
    "numpy object": (lambda: np.array([*NAMES, 5], dtype=object), [*NAMES, 5]),
    "numpy int64": (lambda: np.array(IDS, dtype=np.int64), IDS),
    "numpy uint64": (lambda: np.array(BIG_IDS, dtype=np.uint64), BIG_IDS),
    "numpy int32": (lambda: np.array(IDS[:4], dtype=np.int32), IDS[:4]),
    "numpy uint8 strided": (lambda: np.arange(10, dtype=np.uint8)[::3], [0, 3, 6, 9]),
    "arrow string": (lambda: pa.array(NAMES), NAMES),
    # Long enough for whole groups of strings hashed side by side, not only the rest.
    "arrow string, groups": (lambda: pa.array(NAMES * 3), NAMES * 3),
    "arrow large_string, groups": (lambda: pa.array(NAMES * 3, pa.large_string()), NAMES * 3),
    "arrow string_view, groups": (lambda: pa.array(NAMES * 3, pa.string_view()), NAMES * 3),
    "arrow large_string": (lambda: pa.array(NAMES, pa.large_string()), NAMES),
    "arrow string_view": (lambda: pa.array(NAMES, pa.string_view()), NAMES),
    "arrow binary": (lambda: pa.array([n.encode() for n in NAMES], pa.binary()), NAMES),
    "arrow large_binary": (lambda: pa.array([n.encode() for n in NAMES], pa.large_binary()), NAMES),
    "arrow dictionary": (lambda: pa.array(NAMES).dictionary_encode(), NAMES),
    "arrow dictionary of dictionary": (lambda: dictionary_of_dictionary(NAMES), NAMES),
    "arrow fixed-size binary": (lambda: fixed_size(FIXED), FIXED),
    "arrow fixed-size binary sliced": (lambda: fixed_size(FIXED).slice(1, 2), FIXED[1:3]),
    "arrow fixed-size binary, groups": (lambda: fixed_size(FIXED * 3), FIXED * 3),
    "arrow table": (lambda: pa.StructArray.from_arrays([pa.array(NAMES)], ["name"]), NAMES),
    "arrow sliced": (lambda: pa.array(NAMES).slice(2, 4), NAMES[2:6]),
    "arrow sliced view": (lambda: pa.array(NAMES, pa.string_view()).slice(3), NAMES[3:]),
    "arrow sliced dictionary": (
        lambda: pa.array(NAMES).dictionary_encode().slice(1, 3),
        NAMES[1:4],
    ),
    "arrow chunked": (lambda: pa.chunked_array([NAMES[:3], [], NAMES[3:]]), NAMES),
    "arrow uint64": (lambda: pa.array(BIG_IDS, pa.uint64()), BIG_IDS),
    "arrow int8": (lambda: pa.array([0, 1, 127], pa.int8()), [0, 1, 127]),
    "arrow int32 sliced": (lambda: pa.array(IDS[:4], pa.int32()).slice(1), IDS[1:4]),
    "polars str": (lambda: pl.Series(NAMES), NAMES),
    "polars categorical": (lambda: pl.Series(NAMES, dtype=pl.Categorical), NAMES),
    "polars uint64": (lambda: pl.Series(BIG_IDS, dtype=pl.UInt64), BIG_IDS),
    "pandas arrow strings": (lambda: pd.Series(NAMES, dtype="string[pyarrow]"), NAMES),
    "pandas arrow dtype": (lambda: pd.Series(NAMES, dtype=pd.ArrowDtype(pa.string())), NAMES),
    "pandas int64": (lambda: pd.Series(IDS, dtype="int64"), IDS),
    "duckdb": (duckdb_names, NAMES),
}


def single_adds(add):
    """add(item) for each item of a loop, each item as the single method takes it."""

    def loop(items, counts=None):
        for i, item in enumerate(items):
            add(item, *(() if counts is None else (counts[i],)))

    return loop


def log_state(log):
    return log.to_dict()


def cms_state(sketch, items):
    return sketch.total_count(), [
        sketch.estimate_string(i) if isinstance(i, str) else sketch.estimate_int(i)
        for i in [*items, "absent", 12345]
    ]


@pytest.fixture(
    params=[StreamLog, _PythonStreamLog, _torvane_cpp.StreamLog],
    ids=["torvane", "python", "extension"],
)
def log_backend(request):
    return request.param


def bulk(log, method, *args):
    # A log made by _torvane_cpp itself goes through torvane's functions.
    if type(log) is _torvane_cpp.StreamLog:
        return getattr(StreamLog, method)(log, *args)
    return getattr(log, method)(*args)


@pytest.mark.parametrize("make, items", INPUTS.values(), ids=INPUTS.keys())
def test_stream_log_bulk_equals_single_adds(log_backend, make, items):
    expected = _torvane_cpp.StreamLog()
    expected.add_latency(2.5)
    single_adds(expected.add_event)(items)
    single_adds(expected.add_unique)(items)
    log = log_backend()
    log.add_latency(2.5)
    bulk(log, "add_events", make())
    bulk(log, "add_uniques", make())
    assert log.to_dict() == expected.to_dict()


@pytest.mark.parametrize("make, items", INPUTS.values(), ids=INPUTS.keys())
def test_sketch_batches_equal_single_adds(make, items):
    def cms_add(sketch):
        return lambda item, *count: (
            sketch.add_string if isinstance(item, str) else sketch.add_int
        )(item, *count)

    def hll_add(sketch):
        return lambda item: (sketch.add_string if isinstance(item, str) else sketch.add_int)(item)

    cms, cms_loop = CountMinSketch(64, 3), CountMinSketch(64, 3)
    counts = list(range(1, len(items) + 1))
    cms.add_batch(make(), counts)
    cms.add_batch(make())
    single_adds(cms_add(cms_loop))(items, counts)
    single_adds(cms_add(cms_loop))(items)
    assert cms_state(cms, items) == cms_state(cms_loop, items)

    hll, hll_loop = HyperLogLog(4), HyperLogLog(4)
    hll.add_batch(make())
    single_adds(hll_add(hll_loop))(items)
    assert hll.estimate() == hll_loop.estimate()


@pytest.mark.parametrize(
    "counts",
    [
        [3, 1, 2, 9, 1, 1, 5],
        np.array([3, 1, 2, 9, 1, 1, 5], dtype=np.uint32),
        pa.array([3, 1, 2, 9, 1, 1, 5], pa.int16()),
        pl.Series([3, 1, 2, 9, 1, 1, 5]),
    ],
    ids=["list", "numpy", "arrow", "polars"],
)
def test_event_counts_of_every_kind(log_backend, counts):
    expected = _torvane_cpp.StreamLog()
    for name, count in zip(NAMES, [3, 1, 2, 9, 1, 1, 5]):
        expected.add_event(name, count)
    log = log_backend()
    bulk(log, "add_events", pa.array(NAMES), counts)
    assert log.to_dict() == expected.to_dict()


# A batch refused anywhere changes nothing and raises what the first failing single
# add would, except that an unreadable item is named by position.
@pytest.mark.parametrize(
    "names, counts, error, message",
    [
        (["a", 1.5, "b"], None, TypeError, "add_events(): item 1 cannot be converted: 1.5"),
        (["a", None], None, TypeError, "add_events(): item 1 cannot be converted: None"),
        (["a", -1], None, TypeError, "add_events(): item 1 cannot be converted: -1"),
        (
            [2**64],
            None,
            TypeError,
            "add_events(): item 0 cannot be converted: 18446744073709551616",
        ),
        (np.array([5, -2, 7]), None, TypeError, "add_events(): item 1 cannot be converted: -2"),
        (
            pa.array([5, -2], pa.int64()),
            None,
            TypeError,
            "add_events(): item 1 cannot be converted: -2",
        ),
        (pa.array(["a", "b", None]), None, ValueError, "add_events(): item 2 is null"),
        (pa.chunked_array([["a"], [None]]), None, ValueError, "add_events(): item 1 is null"),
        (
            pa.array(["a", None, "b"]).dictionary_encode(),
            None,
            ValueError,
            "add_events(): item 1 is null",
        ),
        (pl.Series(["a", "b", None]), None, ValueError, "add_events(): item 2 is null"),
        (np.ma.masked_array([1, 2], mask=[0, 1]), None, ValueError, "add_events(): item 1 is null"),
        (
            np.ma.masked_array(["a", "b", "c"], mask=[0, 0, 1]),
            None,
            ValueError,
            "add_events(): item 2 is null",
        ),
        (
            ["a", "b", "c"],
            np.ma.masked_array([1, 2, 3], mask=[0, 1, 0]),
            ValueError,
            "add_events(): count 1 is null",
        ),
        (
            np.ma.masked_array(["a", "b"], mask=[0, 1]),
            np.ma.masked_array([1, 2], mask=[1, 0]),
            ValueError,
            "add_events(): count 0 is null",
        ),
        (pa.array([{"name": "a"}, None]), None, ValueError, "add_events(): item 1 is null"),
        (["a", "b"], pa.array([{"n": 1}, None]), ValueError, "add_events(): count 1 is null"),
        (["a", "b", "c"], [1, 0, 1], ValueError, "Event count must be strictly positive"),
        (["a", "b", "c"], [1, -5, "x"], ValueError, "Event count must be strictly positive"),
        (
            ["a", "b", "c"],
            [1, "x", -5],
            TypeError,
            "add_events(): count 1 cannot be converted: 'x'",
        ),
        (["a", "b", "c"], [1, 2.0, 1], TypeError, "add_events(): count 1 cannot be converted: 2.0"),
        (
            ["a", "b"],
            np.array(["1", "2"]),
            TypeError,
            "add_events(): count 0 cannot be converted: np.str_('1')",
        ),
        (["a", "b", "c"], pa.array([1, None, 1]), ValueError, "add_events(): count 1 is null"),
        (["a", "b", 7.5], [1, 0, 1], ValueError, "Event count must be strictly positive"),
        (["a", 7.5, "c"], [1, 0, 1], TypeError, "add_events(): item 1 cannot be converted: 7.5"),
        (["a", "b", "c"], [1, 2], ValueError, "add_events(): counts must have one entry per item"),
        (["a", "b"], [1, 2, 3], ValueError, "add_events(): counts must have one entry per item"),
        (["a", "b"], [I64_MAX, 1], OverflowError, "CountMinSketch: total_count overflow"),
        ("abc", None, TypeError, "Expected a collection of items, not a single str or bytes"),
        (np.array([["a"]]), None, ValueError, "NumPy batch input must be one-dimensional"),
        (pa.array([1.5]), None, TypeError, None),
    ],
)
def test_refused_events_change_nothing(log_backend, names, counts, error, message):
    log = log_backend()
    log.add_event("a", 4)
    before = log.to_dict()
    with pytest.raises(error) as raised:
        bulk(log, "add_events", names, counts)
    if message is not None:
        assert str(raised.value) == message
    assert log.to_dict() == before


@pytest.mark.parametrize(
    "items, error, message",
    [
        (["a", 2.5], TypeError, "add_uniques(): item 1 cannot be converted: 2.5"),
        (pa.array(["a", None]), ValueError, "add_uniques(): item 1 is null"),
        (np.ma.masked_array([4, 5], mask=[0, 1]), ValueError, "add_uniques(): item 1 is null"),
        (pa.array([{"user": "a"}, None]), ValueError, "add_uniques(): item 1 is null"),
        (b"ab", TypeError, "Expected a collection of items, not a single str or bytes"),
    ],
)
def test_refused_uniques_change_nothing(log_backend, items, error, message):
    log = log_backend()
    log.add_unique("a")
    before = log.to_dict()
    with pytest.raises(error, match=re.escape(message)):
        bulk(log, "add_uniques", items)
    assert log.to_dict() == before


def test_refused_sketch_batches_change_nothing():
    cms = CountMinSketch(16, 2)
    cms.add_batch(["a"], [I64_MAX - 1])
    with pytest.raises(OverflowError, match="total_count overflow"):
        cms.add_batch(np.array([1, 2]))
    with pytest.raises(TypeError, match=r"add_batch\(\): item 1"):
        cms.add_batch(["b", 1.0])
    assert cms.total_count() == I64_MAX - 1
    with pytest.raises(ValueError, match=r"add_batch\(\): count 1 is null"):
        cms.add_batch(["b", "c"], np.ma.masked_array([1, 1], mask=[0, 1]))
    hll = HyperLogLog(4)
    with pytest.raises(ValueError, match=r"add_batch\(\): item 2 is null"):
        hll.add_batch(pa.array(["a", "b", None]))
    with pytest.raises(ValueError, match=r"add_batch\(\): item 1 is null"):
        hll.add_batch(np.ma.masked_array(["a", "b"], mask=[0, 1]))
    assert hll.estimate() == 0.0


def test_total_overflow_of_a_long_batch_is_refused(log_backend):
    state = _torvane_cpp.StreamLog().to_dict()
    state["events"]["total"] = I64_MAX - 1
    for row in state["events"]["table"]:
        row[0] = I64_MAX - 1
    state["total"] = I64_MAX - 1
    log = log_backend.from_dict(state)
    with pytest.raises(OverflowError, match="CountMinSketch: total_count overflow"):
        bulk(log, "add_events", np.zeros(3, dtype=np.uint64))
    bulk(log, "add_events", np.zeros(1, dtype=np.uint64))
    assert log.total_events() == I64_MAX


class Exporter:
    """An Arrow array that only the capsule interface can read."""

    def __init__(self, array):
        self.array = array

    def __arrow_c_array__(self, requested_schema=None):
        return self.array.__arrow_c_array__(requested_schema)

    def __iter__(self):
        raise AssertionError("iterated in Python")


def test_arrow_buffers_are_released_once_read():
    gc.collect()  # garbage of earlier tests would be freed within the measurement
    baseline = pa.total_allocated_bytes()
    names = pa.array([f"user-{i}" for i in range(1000)])
    exporter = Exporter(names)
    del names
    log = StreamLog()
    log.add_uniques(exporter)
    assert log.unique_count() > 900
    # The exporter's array is still whole after its export was released.
    assert exporter.array[999].as_py() == "user-999"
    del exporter
    gc.collect()
    assert pa.total_allocated_bytes() == baseline


# ---- latencies with counts --------------------------------------------------------

VALUES = [1.5, -2.0, 0.0, math.nan, 1.5, 40.0, math.inf, 3e-3]
WEIGHTS = [3, 1, 2, 5, 0, 1, 4, 7]


def loop_of_latencies(values, weights):
    log = _torvane_cpp.StreamLog()
    for value, weight in zip(values, weights):
        for _ in range(weight):
            log.add_latency(value)
    return log.to_dict()


def as_float(dtype):
    return np.array(VALUES, dtype=dtype).astype(np.float64).tolist()


@pytest.mark.parametrize(
    "values, weights, stored",
    [
        (VALUES, WEIGHTS, VALUES),
        (np.array(VALUES), np.array(WEIGHTS, dtype=np.uint8), VALUES),
        (np.array(VALUES, dtype=object), WEIGHTS, VALUES),
        (np.array(VALUES, dtype=">f4"), WEIGHTS, as_float(">f4")),
        (np.array([3, 0, 1, 9, 2, 0, 255, 1], dtype=np.uint8), WEIGHTS, [3, 0, 1, 9, 2, 0, 255, 1]),
        (pa.array(VALUES), pa.array(WEIGHTS, pa.uint64()), VALUES),
        (pa.array(VALUES, pa.float32()), pa.array(WEIGHTS, pa.int32()), as_float(np.float32)),
        (pa.array(np.array(VALUES, dtype=np.float16)), WEIGHTS, as_float(np.float16)),
        (pl.Series(VALUES), pl.Series(WEIGHTS), VALUES),
        (pd.Series(pd.arrays.ArrowExtensionArray(pa.array(VALUES))), WEIGHTS, VALUES),
        (Exporter(pa.array(VALUES)), WEIGHTS, VALUES),
    ],
    ids=[
        "list",
        "numpy",
        "numpy object",
        "numpy big-endian float32",
        "numpy uint8",
        "arrow",
        "arrow float32",
        "arrow float16",
        "polars",
        "pandas",
        "capsule",
    ],
)
def test_weighted_latencies_equal_repeated_adds(log_backend, values, weights, stored):
    log = log_backend()
    bulk(log, "add_batch", values, weights)
    assert log.to_dict() == loop_of_latencies(stored, WEIGHTS)


def test_weighted_ddsketch_batch_equals_weighted_adds():
    sketch = DDSketch()
    sketch.add_batch(pa.array(VALUES), WEIGHTS)
    looped = DDSketch()
    for value, weight in zip(VALUES, WEIGHTS):
        for _ in range(weight):
            looped.add(value)
    assert sketch.count() == looped.count() == 14
    assert [sketch.quantile(q) for q in (0, 0.3, 0.7, 1)] == [
        looped.quantile(q) for q in (0, 0.3, 0.7, 1)
    ]


@pytest.mark.parametrize(
    "values",
    [
        pa.array([1.0, 2.0, 3.0]),
        pa.chunked_array([[1.0], [2.0, 3.0]]),
        pl.Series([1.0, 2.0, 3.0]),
        pa.array([1, 2, 3], pa.int64()),
        pa.array([1.0, 2.0, 3.0]).dictionary_encode(),
        pa.array([1, 2, 3], pa.int16()).dictionary_encode(),
        Exporter(pa.array([1.0, 2.0, 3.0])),
    ],
    ids=["arrow", "chunked", "polars", "arrow int", "dictionary", "int dictionary", "capsule only"],
)
def test_unweighted_arrow_latencies_are_read_natively(log_backend, values):
    log = log_backend()
    bulk(log, "add_batch", values)
    assert log.to_dict() == loop_of_latencies([1.0, 2.0, 3.0], [1, 1, 1])


@pytest.mark.parametrize(
    "values, weights, error, message",
    [
        ([1.0, 2.0], [1, -1], TypeError, "add_batch(): count 1 cannot be converted: -1"),
        ([1.0, "x"], [1, 1], TypeError, "add_batch(): item 1 cannot be converted: 'x'"),
        (pa.array([1.0, None]), None, ValueError, "add_batch(): item 1 is null"),
        (pa.array([{"ms": 1.0}, None]), None, ValueError, "add_batch(): item 1 is null"),
        (
            [1.0],
            np.array([b"1"]),
            TypeError,
            "add_batch(): count 0 cannot be converted: np.bytes_(b'1')",
        ),
        (
            [1.0, 2.0],
            np.ma.masked_array([1, 2], mask=[0, 1]),
            ValueError,
            "add_batch(): count 1 is null",
        ),
        (
            np.ma.masked_array([1.0, 2.0], mask=[0, 1]),
            [1, -1],
            ValueError,
            "add_batch(): item 1 is null",
        ),
        (
            np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 0, 1]),
            [1, -1, 1],
            TypeError,
            "add_batch(): count 1 cannot be converted: -1",
        ),
        (
            [1.0, 27 * 5e-324, "x"],
            [1, 1, 1],
            ValueError,
            "DDSketch: value magnitude too small to satisfy relative accuracy",
        ),
        ([1.0, 2.0], [1], ValueError, "add_batch(): counts must have one entry per item"),
        ([1.0], [2**63], OverflowError, "DDSketch: count exceeds int64_t capacity"),
    ],
)
def test_refused_latency_batches_change_nothing(log_backend, values, weights, error, message):
    log = log_backend()
    log.add_latency(7.0)
    before = log.to_dict()
    with pytest.raises(error) as raised:
        bulk(log, "add_batch", values, weights)
    assert str(raised.value) == message
    assert log.to_dict() == before


# ---- columns longer than one slice of the reader ----------------------------------

LONG = 150_000
LONG_NAMES = [f"user-{i}" for i in range(LONG)]
LONG_IDS = np.arange(LONG, dtype=np.int64) * 7919


@pytest.fixture(scope="module")
def long_loops():
    expected = {}
    for name, items in (("names", LONG_NAMES), ("ids", LONG_IDS.tolist())):
        log = _torvane_cpp.StreamLog()
        hll = HyperLogLog(12)
        cms = CountMinSketch(1000, 3)
        for item in items:
            log.add_unique(item)
            log.add_event(item)
            (hll.add_string if isinstance(item, str) else hll.add_int)(item)
            (cms.add_string if isinstance(item, str) else cms.add_int)(item)
        expected[name] = (log.to_dict(), hll.estimate(), cms_state(cms, items[::1000]))
    return expected


@pytest.mark.parametrize(
    "make, items",
    [
        (lambda: LONG_NAMES, "names"),
        (lambda: pa.array(LONG_NAMES), "names"),
        (lambda: pa.chunked_array([LONG_NAMES[:70_000], LONG_NAMES[70_000:]]), "names"),
        (lambda: pa.array(LONG_NAMES).dictionary_encode(), "names"),
        (lambda: np.array(LONG_NAMES), "names"),
        (lambda: LONG_IDS, "ids"),
        (lambda: pa.array(LONG_IDS), "ids"),
    ],
    ids=["list", "arrow", "chunked", "dictionary", "numpy U", "numpy int64", "arrow int64"],
)
def test_long_columns_equal_single_adds(long_loops, make, items):
    log = StreamLog()
    log.add_uniques(make())
    log.add_events(make())
    hll = HyperLogLog(12)
    hll.add_batch(make())
    cms = CountMinSketch(1000, 3)
    cms.add_batch(make())
    singles = LONG_NAMES if items == "names" else LONG_IDS.tolist()
    assert (log.to_dict(), hll.estimate(), cms_state(cms, singles[::1000])) == long_loops[items]


# Long string columns whose strings repeat, so that their hashes are looked up
# by content: strings of one length with the same first and last eight bytes
# (which pick the same place in the lookup) told apart by their middles, short
# strings told apart by their length alone, and repeats that start or stop
# after a few thousand strings.
BLOCK = 4096
REPEATED_STRINGS = {
    "same ends, other middles": [f"/api/v1/{i % 5:06d}/resource-list" for i in range(3 * BLOCK)],
    "short, with NUL bytes": [
        ("", "a", "a\0", "a\0\0", "ab", "\0")[i % 6] for i in range(3 * BLOCK)
    ],
    "distinct, then repeats": [
        f"user-{i}" if i < 20 * BLOCK else f"user-{i % 7}" for i in range(40 * BLOCK)
    ],
    "repeats, then distinct": [
        f"e{i % 3}" if i < BLOCK else f"event-{i}" for i in range(3 * BLOCK)
    ],
}


@pytest.mark.parametrize("items", REPEATED_STRINGS.values(), ids=REPEATED_STRINGS.keys())
def test_repeated_strings_equal_single_adds(items):
    expected = StreamLog()
    for item in items:
        expected.add_event(item)
        expected.add_unique(item)
    for column in (pa.array(items), pa.array(items, pa.string_view())):
        log = StreamLog()
        log.add_events(column)
        log.add_uniques(column)
        assert log.to_bytes() == expected.to_bytes()


@pytest.mark.parametrize(
    "column, error, message",
    [
        (pa.array([*LONG_NAMES, None]), ValueError, f"add_uniques(): item {LONG} is null"),
        (pa.chunked_array([LONG_NAMES, [None]]), ValueError, f"add_uniques(): item {LONG} is null"),
        (
            np.concatenate([LONG_IDS, [-3]]),
            TypeError,
            f"add_uniques(): item {LONG} cannot be converted: -3",
        ),
        ([*LONG_NAMES, 2.5], TypeError, f"add_uniques(): item {LONG} cannot be converted: 2.5"),
    ],
    ids=["arrow", "chunked", "numpy", "list"],
)
def test_a_late_refusal_in_a_long_column_changes_nothing(column, error, message):
    log = StreamLog()
    log.add_unique("first")
    log.add_event("first")
    before = log.to_dict()
    for method, name in ((log.add_uniques, "add_uniques"), (log.add_events, "add_events")):
        with pytest.raises(error) as raised:
            method(column)
        assert str(raised.value) == message.replace("add_uniques", name)
    assert log.to_dict() == before


def test_a_long_column_past_the_event_limit_changes_nothing():
    log = StreamLog()
    log.add_event("first", I64_MAX - LONG + 1)
    before = log.to_dict()
    with pytest.raises(OverflowError, match="CountMinSketch: total_count overflow"):
        log.add_events(pa.array(LONG_NAMES))
    assert log.to_dict() == before
    log.add_events(pa.array(LONG_NAMES[1:]))
    assert log.total_events() == I64_MAX


@pytest.mark.parametrize(
    "method, other",
    [
        ("add_events", {"cms_width": 1024}),
        ("add_uniques", {"hll_precision": 12}),
    ],
    ids=["events", "uniques"],
)
def test_settings_changed_by_a_stream_while_it_is_read_change_nothing(method, other):
    # A stream's chunks are made by Python code, which may replace the log's
    # contents and settings while the long first chunk is held in a private sketch.
    log = StreamLog()
    replacement = StreamLog(**other)
    replacement.add_event("kept")
    schema = pa.schema([("name", pa.string())])

    def chunks():
        yield pa.record_batch([pa.array(LONG_NAMES)], schema=schema)
        _native.from_bytes(log, replacement.to_bytes())
        yield pa.record_batch([pa.array(["last"])], schema=schema)

    with pytest.raises(ValueError, match="::merge: "):
        getattr(log, method)(pa.RecordBatchReader.from_batches(schema, chunks()))
    assert log == replacement
