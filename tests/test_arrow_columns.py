"""How Arrow columns are read, alike in both backends: a table's null row is a null item
whatever its column holds under it, dictionary-encoded numbers are numbers, and a
pandas column of floats keeps NaN a value rather than turning it into a null."""

import datetime
import decimal
import math
import re
import struct

import pandas as pd
import pyarrow as pa
import pytest

from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog
from torvane.facade import _PythonStreamLog

# More rows than two slices of the native reader.
LONG = 150_000


def table(column, nulls):
    """A table (a struct) of one column, with a null row wherever nulls holds True."""
    return pa.StructArray.from_arrays([column], ["column"], mask=pa.array(nulls))


TABLE_NULLS = {
    "first row": (lambda: table(pa.array(["a", "b"]), [True, False]), 0),
    "chunked": (
        lambda: pa.chunked_array([[{"name": "a"}], [{"name": "b"}, None, {"name": "c"}]]),
        2,
    ),
    "sliced": (lambda: pa.array([None, {"name": "a"}, None]).slice(1), 1),
    "dictionary": (lambda: table(pa.array(["a", "b"]).dictionary_encode(), [False, True]), 1),
    "string view": (lambda: table(pa.array(["a" * 20, "b"], pa.string_view()), [False, True]), 1),
    "integers": (lambda: table(pa.array([5, 6], pa.uint32()), [False, True]), 1),
    "long": (
        lambda: table(pa.array([f"user-{i}" for i in range(LONG + 1)]), [False] * LONG + [True]),
        LONG,
    ),
}


@pytest.mark.parametrize("make, row", TABLE_NULLS.values(), ids=TABLE_NULLS.keys())
@pytest.mark.parametrize("method", ["add_events", "add_uniques"])
def test_a_null_row_of_a_table_is_a_null_item(refused_unchanged, method, make, row):
    refused_unchanged(
        lambda log: getattr(log, method)(make()), rf"^{method}\(\): item {row} is null$"
    )


@pytest.mark.parametrize(
    "make", [lambda: HyperLogLog(4), lambda: CountMinSketch(16, 2)], ids=["hll", "cms"]
)
def test_sketches_refuse_a_null_row_of_a_table(make):
    sketch = make()
    with pytest.raises(ValueError, match=r"^add_batch\(\): item 1 is null$"):
        sketch.add_batch(table(pa.array(["a", "b"]), [False, True]))


VALUES = [1.5, -2.0, 0.0, math.nan, 1.5, 40.0, math.inf, 3e-3]
WEIGHTS = [3, 1, 2, 5, 0, 1, 4, 2]


@pytest.mark.parametrize("weights", [None, WEIGHTS], ids=["unweighted", "weighted"])
def test_dictionary_encoded_latencies_and_counts_are_their_values(backend, weights):
    log, expected = backend(), backend()
    encoded = None if weights is None else pa.array(weights, pa.int64()).dictionary_encode()
    log.add_batch(pa.array(VALUES).dictionary_encode(), encoded)
    expected.add_batch(VALUES, weights)
    assert log.to_dict() == expected.to_dict()


@pytest.mark.parametrize(
    "values, weights, error, message",
    [
        (pa.array([1.0, None]).dictionary_encode(), None, ValueError, "item 1 is null"),
        (
            pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int8()), pa.array([1.0, None])),
            None,
            ValueError,
            "item 1 is null",
        ),
        (
            pa.array([1.0, 2.0]),
            pa.array([1, -1], pa.int64()).dictionary_encode(),
            TypeError,
            "count 1 cannot be converted: -1",
        ),
    ],
    ids=["null index", "null entry", "negative count"],
)
def test_refused_dictionary_entries_change_nothing(
    refused_unchanged, values, weights, error, message
):
    refused_unchanged(
        lambda log: log.add_batch(values, weights),
        f"^{re.escape(f'add_batch(): {message}')}$",
        error,
    )


# pandas marks a missing float with NaN, and its Arrow export turns NaN into a null;
# NaN is a value that latency adds ignore, so a column of NumPy floats is read as its
# array.
@pytest.mark.parametrize(
    "make",
    [
        pd.Series,
        lambda values: pd.Series(values, dtype="float32", index=range(10, 10 + len(values))),
        lambda values: pd.DataFrame({"latency": values}),
    ],
    ids=["series", "float32 series", "frame"],
)
@pytest.mark.parametrize("weights", [None, WEIGHTS], ids=["unweighted", "weighted"])
def test_pandas_floats_with_nan_give_the_log_of_their_array(backend, make, weights):
    column = make(VALUES)
    log, expected = backend(), backend()
    log.add_batch(column, weights)
    expected.add_batch(column.to_numpy().ravel(), weights)
    assert log.to_dict() == expected.to_dict()
    assert log.total_events() > 0
    sketch, array_sketch = DDSketch(), DDSketch()
    sketch.add_batch(column, weights)
    array_sketch.add_batch(column.to_numpy().ravel(), weights)
    assert sketch.count() == array_sketch.count() > 0


# Nulls are refused wherever they come from: pandas keeps them apart from NaN in its
# nullable and Arrow-backed floats, and None in an object column is a null.
@pytest.mark.parametrize(
    "column",
    [
        pd.Series([1.0, None], dtype="Float64"),
        pd.Series([1.0, None], dtype="float64[pyarrow]"),
        pd.Series([1.0, None], dtype=object),
        pd.DataFrame({"latency": pd.Series([1.0, None], dtype="Float64")}),
    ],
    ids=["nullable", "arrow", "object", "nullable frame"],
)
def test_pandas_nulls_are_refused(backend, column):
    log = backend()
    with pytest.raises(ValueError, match=r"^add_batch\(\): item 1 is null$"):
        log.add_batch(column)
    assert log.total_events() == 0


def decreasing_strings():
    offsets = pa.py_buffer(struct.pack("=3i", 0, 2, 1))
    return pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"ab")])


# Each reader takes or refuses a column by its Arrow format, its layout checked first.
ARROW_FORMATS = {
    "bool": lambda: pa.array([True, False]),
    "null": lambda: pa.array([None, None]),
    "decimal": lambda: pa.array([decimal.Decimal("1.5"), decimal.Decimal("2")]),
    "timestamp": lambda: pa.array([1, 2]).cast(pa.timestamp("s")),
    "duration": lambda: pa.array([1, 2]).cast(pa.duration("s")),
    "date": lambda: pa.array([datetime.date(2024, 1, 1)] * 2),
    "list": lambda: pa.array([[1.0], [2.0]]),
    "string": lambda: pa.array(["1", "2"]),
    "fixed binary": lambda: pa.array([b"ab", b"cd"], pa.binary(2)),
    "float16": lambda: pa.array([1.5, 2.0], pa.float16()),
    "float32": lambda: pa.array([1.5, 2.0], pa.float32()),
    "uint8": lambda: pa.array([1, 2], pa.uint8()),
    "dictionary of float16": lambda: pa.array([1.5, 2.0], pa.float16()).dictionary_encode(),
    "dictionary of bools": lambda: pa.array([True, False]).dictionary_encode(),
    "empty bools": lambda: pa.array([], pa.bool_()),
    "chunked bools, first chunk empty": lambda: pa.chunked_array([[], [True, False]], pa.bool_()),
    "table of bools, first row null": lambda: table(pa.array([True, False]), [True, False]),
    "strings whose offsets decrease": decreasing_strings,
}

# A log's method, the arguments it gets around a column, and the sketch reading as it does.
ARROW_READERS = {
    "latencies": ("add_batch", lambda column: (column,), DDSketch),
    "latencies' counts": ("add_batch", lambda column: ([1.5, 2.0], column), DDSketch),
    "latencies and counts": ("add_batch", lambda column: (column, column), DDSketch),
    "events": ("add_events", lambda column: (column,), lambda: CountMinSketch(16, 2)),
    "events' counts": ("add_events", lambda column: (["a", "b"], column), None),
    "events and counts": ("add_events", lambda column: (column, column), None),
    "uniques": ("add_uniques", lambda column: (column,), lambda: HyperLogLog(4)),
}


def arrow_outcome(target, method, args):
    """The refusal, its method's name left out, or the state of an accepting log."""
    try:
        getattr(target, method)(*args)
    except Exception as error:
        return type(error), str(error).removeprefix(f"{method}(): ")
    return target.to_dict() if isinstance(target, (StreamLog, _PythonStreamLog)) else None


@pytest.mark.parametrize("make", ARROW_FORMATS.values(), ids=ARROW_FORMATS.keys())
@pytest.mark.parametrize(
    "method, arguments, sketch", ARROW_READERS.values(), ids=ARROW_READERS.keys()
)
def test_both_backends_take_and_refuse_the_same_arrow_formats(make, method, arguments, sketch):
    native = arrow_outcome(StreamLog(), method, arguments(make()))
    assert arrow_outcome(_PythonStreamLog(), method, arguments(make())) == native
    if sketch is not None:
        sketch_outcome = arrow_outcome(sketch(), "add_batch", arguments(make()))
        assert sketch_outcome == (None if isinstance(native, dict) else native)
