"""Bulk adds fed malformed Arrow arrays through the C Data Interface.

A producer's offsets, string views and dictionary indexes say where each item lies.
The readers check them against the buffers before reading any item of a chunk, and
refuse a column that points outside them with ValueError, changing nothing; they never
crash (the sanitizer build runs this file, so a read past a buffer cannot hide).
Arrays that pyarrow holds go through both backends, which must refuse or take them
alike; arrays made by hand (arrow_c.py) go to the native reader alone, since
pyarrow's importer, which the Python backend reads through, trusts them.
"""

import re

import numpy as np
import pyarrow as pa
import pytest
from arrow_c import Column, Handmade
from fuzzing import FUZZ
from hypothesis import given, reject
from hypothesis import strategies as st

from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog
from torvane.facade import _PythonStreamLog


def ints(values, dtype=np.int32):
    return np.array(values, dtype).tobytes()


def view(length, buffer=0, offset=0, prefix=b"abcd"):
    """The 16 bytes of a string view: its length, then its first four bytes, the index
    of its data buffer and its offset there (or up to twelve bytes inline)."""
    return ints([length]) + prefix + ints([buffer, offset])


def strings(offsets, data=b"abcdefgh", kind=pa.string(), dtype=np.int32):
    buffers = [None, pa.py_buffer(ints(offsets, dtype)), pa.py_buffer(data)]
    return pa.Array.from_buffers(kind, len(offsets) - 1, buffers)


def views(*records, data=(b"x" * 32,), validity=None, kind=pa.string_view()):
    buffers = [validity, pa.py_buffer(b"".join(records)), *map(pa.py_buffer, data)]
    return pa.Array.from_buffers(kind, len(records), buffers)


def unchecked_dictionary(indices, values):
    return pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()), values, safe=False)


def nested_dictionaries(levels):
    column = pa.array(["a", "b"])
    for _ in range(levels):
        column = pa.DictionaryArray.from_arrays(pa.array([1, 0], pa.int8()), column)
    return column


DECREASING = "Arrow string offsets decrease"
OUTSIDE = "Arrow string view reaches outside its data buffer"
MISSING = "Arrow string view names a missing data buffer"
INDEX = "Arrow dictionary index out of range"

MALFORMED = {
    "offsets that decrease": (lambda: strings([0, 5, 1]), DECREASING),
    "an offset past the data": (lambda: strings([0, 50, 8]), DECREASING),
    "binary": (lambda: strings([0, 6, 2, 8], kind=pa.binary()), DECREASING),
    "large string": (
        lambda: strings([0, 7, 3], kind=pa.large_string(), dtype=np.int64),
        DECREASING,
    ),
    "a negative offset": (
        lambda: strings([0, -2, 3], data=b"abc").slice(1, 1),
        "Arrow string offsets are negative",
    ),
    "inside a slice": (lambda: strings([0, 1, 6, 3, 8]).slice(1, 2), DECREASING),
    "a view of a missing buffer": (lambda: views(view(20, buffer=1)), MISSING),
    "a view of buffer -1": (lambda: views(view(20, buffer=-1)), MISSING),
    "a view without data buffers": (lambda: views(view(13), data=()), MISSING),
    "a view past its buffer": (lambda: views(view(20, offset=13)), OUTSIDE),
    "a view at offset -1": (lambda: views(view(20, offset=-1)), OUTSIDE),
    "a binary view": (lambda: views(view(33), kind=pa.binary_view()), OUTSIDE),
    "a view of length -1": (lambda: views(view(-1)), "Arrow string view has a negative length"),
    "a sliced view": (lambda: views(view(3), view(40), view(3)).slice(1), OUTSIDE),
    "an index past the dictionary": (
        lambda: unchecked_dictionary([0, 2], pa.array(["a", "b"])),
        INDEX,
    ),
    "index -1": (lambda: unchecked_dictionary([-1], pa.array(["a"])), INDEX),
    "a malformed dictionary": (lambda: unchecked_dictionary([0], strings([0, 5, 1])), DECREASING),
    "dictionaries 17 deep": (
        lambda: nested_dictionaries(17),
        "Arrow dictionaries nest deeper than 16",
    ),
    "a table": (lambda: pa.StructArray.from_arrays([strings([0, 5, 1])], ["name"]), DECREASING),
    # The layout of a chunk is checked before any of its items is read, those under
    # a table's null rows included.
    "under a null row": (
        lambda: pa.StructArray.from_arrays(
            [views(view(1), view(40))], ["name"], mask=pa.array([False, True])
        ),
        OUTSIDE,
    ),
    # The data buffer holds the end of the column, not always that of the table's rows.
    "rows that end past their column": (
        lambda: pa.StructArray.from_arrays([strings([0, 9, 9, 3], data=b"abc")], ["name"]).slice(
            0, 2
        ),
        DECREASING,
    ),
    "a second chunk": (lambda: pa.chunked_array([pa.array(["a"]), strings([0, 5, 1])]), DECREASING),
}


@pytest.mark.parametrize("make, message", MALFORMED.values(), ids=MALFORMED.keys())
@pytest.mark.parametrize("method", ["add_events", "add_uniques"])
def test_malformed_columns_are_refused_alike(refused_unchanged, method, make, message):
    refused_unchanged(lambda log: getattr(log, method)(make()), f"^{re.escape(message)}$")


@pytest.mark.parametrize("make, message", MALFORMED.values(), ids=MALFORMED.keys())
def test_sketches_refuse_malformed_columns(make, message):
    hll, cms = HyperLogLog(4), CountMinSketch(16, 2)
    for sketch in (hll, cms):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            sketch.add_batch(make())
    assert (hll.estimate(), cms.total_count()) == (0.0, 0)


NUMBERS = {
    "latencies": ("add_batch", lambda: (unchecked_dictionary([0, 2], pa.array([1.0, 2.0])), None)),
    "latency counts": (
        "add_batch",
        lambda: ([1.0, 2.0], unchecked_dictionary([1, 3], pa.array([1]))),
    ),
    "event counts": (
        "add_events",
        lambda: (["a", "b"], unchecked_dictionary([0, -2], pa.array([1]))),
    ),
}


@pytest.mark.parametrize("method, make", NUMBERS.values(), ids=NUMBERS.keys())
def test_malformed_number_columns_are_refused_alike(refused_unchanged, method, make):
    refused_unchanged(lambda log: getattr(log, method)(*make()), f"^{INDEX}$")


def test_a_ddsketch_refuses_a_malformed_dictionary():
    sketch = DDSketch()
    with pytest.raises(ValueError, match=f"^{INDEX}$"):
        sketch.add_batch(unchecked_dictionary([0, 2], pa.array([1.0, 2.0])))
    assert sketch.count() == 0


def test_the_views_of_null_items_are_not_read(backend):
    column = views(
        view(2, prefix=b"ok\0\0"), view(99, buffer=7, offset=-5), validity=pa.py_buffer(b"\x01")
    )
    with pytest.raises(ValueError, match=r"^add_events\(\): item 1 is null$"):
        backend().add_events(column)


# A string column that is not UTF-8 is malformed too, but its bytes are the key, and
# both backends hash them as they stand.
def test_strings_that_are_not_utf8_are_their_bytes(backend):
    column = strings([0, 2, 3], data=b"\xff\xfeA")
    log, expected = backend(), backend()
    log.add_events(column)
    log.add_uniques(column)
    for item in (b"\xff\xfe", b"A"):
        expected.add_event(item)
        expected.add_unique(item)
    assert log.to_dict() == expected.to_dict()


# ---- arrays made by hand ----------------------------------------------------------------

STRINGS = Column("u", 2, [None, ints([0, 2, 5]), b"abcde"])
LENGTH = "Arrow array has a length or offset out of range"

HANDMADE = {
    "length -1": (Column("u", -1, [None, ints([0]), b""]), LENGTH),
    "offset -1": (Column("u", 1, STRINGS.buffers, offset=-1), LENGTH),
    "an offset past 2^62": (Column("l", 1, [None, ints([1], np.int64)], offset=2**62), LENGTH),
    "two buffers of three": (
        Column("u", 2, STRINGS.buffers[:2]),
        "Arrow array of format 'u' has 2 buffers, not 3",
    ),
    "no buffers": (Column("u", 2, [], n_buffers=3), "Arrow array of format 'u' has no buffers"),
    "no offsets": (
        Column("u", 2, [None, None, b"abcde"]),
        "Arrow array of format 'u' lacks buffer 1",
    ),
    "no string data": (
        Column("u", 2, [None, ints([0, 2, 5]), None]),
        "Arrow array of format 'u' lacks buffer 2",
    ),
    "no integers": (Column("i", 1, [None, None]), "Arrow array of format 'i' lacks buffer 1"),
    "no fixed-size data": (
        Column("w:2", 1, [None, None]),
        "Arrow array of format 'w:2' lacks buffer 1",
    ),
    "no format": (Column(None, 2, STRINGS.buffers), "Arrow schema has no format"),
    "a view of two buffers": (
        Column("vu", 1, [None, view(2)]),
        "Arrow array of format 'vu' has 2 buffers, not 3 or more",
    ),
    "no view data sizes": (
        Column("vu", 1, [None, view(20), b"x" * 20, None]),
        "Arrow array of format 'vu' lacks buffer 3",
    ),
    "a view past its stated size": (
        Column("vu", 1, [None, view(20), b"x" * 20, ints([19], np.int64)]),
        OUTSIDE,
    ),
    "no dictionary": (
        Column("c", 1, [None, b"\0"], schema_dictionary=STRINGS),
        "Arrow dictionary is missing",
    ),
    "no table column": (Column("+s", 2, [None], children=[None]), "Arrow table column is missing"),
    "a table column of no format": (
        Column("+s", 2, [None], children=[Column(None, 2, STRINGS.buffers)]),
        "Arrow schema has no format",
    ),
    "a table longer than its column": (
        Column("+s", 3, [None], children=[STRINGS]),
        "Arrow table column is shorter than its table",
    ),
    "a table past its column": (
        Column("+s", 2, [None], children=[STRINGS], offset=1),
        "Arrow table column is shorter than its table",
    ),
    "a table of -1 rows": (Column("+s", -1, [None], children=[STRINGS]), LENGTH),
    "a table of two buffers": (
        Column("+s", 2, [None, None], children=[STRINGS]),
        "Arrow array of format '+s' has 2 buffers, not 1",
    ),
}


@pytest.mark.parametrize("column, message", HANDMADE.values(), ids=HANDMADE.keys())
@pytest.mark.parametrize("method", ["add_events", "add_uniques", "add_batch"])
def test_malformed_structs_are_refused(method, column, message):
    log = StreamLog()
    log.add_event("kept")
    log.add_latency(7.0)
    before = log.to_dict()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        getattr(log, method)(Handmade(column))
    assert log.to_dict() == before


def test_well_made_structs_are_read():
    log = StreamLog()
    log.add_events(Handmade(STRINGS))
    log.add_uniques(Handmade(Column("+s", 2, [None], children=[STRINGS])))
    assert (log.event_count("ab"), log.event_count("cde"), log.unique_count()) == (1, 1, 2)


# ---- arbitrary layouts -------------------------------------------------------------------


@st.composite
def validities(draw, length):
    """None, or a validity bitmap of `length` bits."""
    if draw(st.booleans()):
        return None
    bits = draw(st.lists(st.booleans(), min_size=length, max_size=length))
    return pa.py_buffer(np.packbits(np.array(bits, bool), bitorder="little").tobytes())


@st.composite
def offset_columns(draw):
    kind, dtype = draw(
        st.sampled_from(
            [
                (pa.string(), np.int32),
                (pa.binary(), np.int32),
                (pa.large_string(), np.int64),
                (pa.large_binary(), np.int64),
            ]
        )
    )
    start, length = draw(st.integers(0, 2)), draw(st.integers(0, 5))
    offsets = draw(st.lists(st.integers(-2, 12), min_size=start + length + 1, max_size=8))
    # A producer gives a data buffer that holds the end of the last item read: pyarrow
    # sees to it (a slice of an array with offsets that decrease may not, and is left
    # out), and no reader could tell otherwise.
    end = max(offsets[start + length], 0)
    data = draw(st.binary(min_size=end, max_size=end + 3))
    buffers = [
        draw(validities(start + length)),
        pa.py_buffer(ints(offsets, dtype)),
        pa.py_buffer(data),
    ]
    try:
        return pa.Array.from_buffers(kind, length, buffers, offset=start)
    except pa.ArrowInvalid:
        reject()


@st.composite
def view_columns(draw):
    length = draw(st.integers(0, 4))
    records = [
        view(
            draw(
                st.one_of(
                    st.sampled_from([-1, 0, 5, 12, 13, 20, 33]), st.integers(-(2**31), 2**31 - 1)
                )
            ),
            draw(st.integers(-1, 2)),
            draw(st.one_of(st.integers(-1, 30), st.integers(-(2**31), 2**31 - 1))),
            draw(st.binary(min_size=4, max_size=4)),
        )
        for _ in range(length)
    ]
    data = draw(st.lists(st.binary(max_size=40), max_size=2))
    kind = draw(st.sampled_from([pa.string_view(), pa.binary_view()]))
    return views(*records, data=data, validity=draw(validities(length)), kind=kind)


string_columns = st.one_of(offset_columns(), view_columns())


@st.composite
def dictionaries(draw, values):
    entries = draw(values)
    indices = draw(st.lists(st.none() | st.integers(-2, len(entries) + 1), max_size=5))
    return unchecked_dictionary(indices, entries)


@st.composite
def tables(draw, columns):
    column = draw(columns)
    nulls = draw(st.lists(st.booleans(), min_size=len(column), max_size=len(column)))
    return pa.StructArray.from_arrays([column], ["column"], mask=pa.array(nulls, pa.bool_()))


@st.composite
def sliced(draw, columns):
    column = draw(columns)
    start = draw(st.integers(0, len(column)))
    return column.slice(start, draw(st.integers(0, len(column) - start)))


# Slices of tables and dictionaries. A slice of an array whose offsets decrease after
# it can end past the data buffer, which no reader could tell: an offset column is given
# its own offset instead.
columns = st.one_of(string_columns, dictionaries(string_columns))
keys = st.one_of(
    columns,
    tables(columns),
    sliced(st.one_of(view_columns(), dictionaries(string_columns), tables(columns))),
)
latencies = st.one_of(
    dictionaries(st.lists(st.floats(), max_size=4).map(lambda v: pa.array(v, pa.float64()))),
    tables(
        dictionaries(
            st.lists(st.integers(-3, 3), max_size=4).map(lambda v: pa.array(v, pa.int64()))
        )
    ),
)


def outcome(backend, method, column):
    log = backend()
    try:
        getattr(log, method)(column)
    except (ValueError, TypeError) as error:
        return type(error), str(error)
    return log.to_dict()


@FUZZ
@given(
    data=st.one_of(
        st.tuples(st.sampled_from(["add_events", "add_uniques"]), keys),
        st.tuples(st.just("add_batch"), latencies),
    )
)
def test_both_backends_take_or_refuse_any_layout_alike(data):
    method, column = data
    assert outcome(StreamLog, method, column) == outcome(_PythonStreamLog, method, column)
