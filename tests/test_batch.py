import array
import math
import tracemalloc

import numpy as np
import pytest

from torvane import DDSketch, StreamLog
from torvane.facade import _PythonStreamLog

TOO_COARSE = 27 * 5e-324  # its bin cannot represent it within 1 %


@pytest.fixture(
    params=[DDSketch, StreamLog, _PythonStreamLog],
    ids=["DDSketch", "StreamLog", "_PythonStreamLog"],
)
def target(request):
    return request.param()


def state(target):
    if isinstance(target, (StreamLog, _PythonStreamLog)):
        return target.to_dict()
    return (
        target.count(),
        target.min(),
        target.max(),
        target.memory_bytes(),
        [target.quantile(q) for q in (0.1, 0.5, 0.9)],
    )


def fed_one_by_one(kind, values):
    t = kind()
    for v in values:
        (t.add if kind is DDSketch else t.add_latency)(v)
    return t


VALUES = [3.5, -1.25, 0.0, 1e-3, 250.0, 2.0, 2.0, 17.0]


@pytest.mark.parametrize(
    "make",
    [
        list,
        tuple,
        lambda v: (x for x in v),
        np.array,
        lambda v: np.array(v, dtype=np.float32).astype(np.float64),
        lambda v: np.repeat(np.array(v), 2)[::2],
        lambda v: array.array("d", v),
        lambda v: memoryview(array.array("d", v)),
        lambda v: [np.float64(x) for x in v],
        lambda v: np.array(v, dtype=object),
    ],
    ids=[
        "list",
        "tuple",
        "generator",
        "ndarray",
        "float32-roundtrip",
        "strided",
        "array.array",
        "memoryview",
        "numpy-scalars",
        "object array",
    ],
)
def test_every_input_kind_equals_single_adds(target, make):
    target.add_batch(make(VALUES))
    assert state(target) == state(fed_one_by_one(type(target), VALUES))


@pytest.mark.parametrize(
    "dtype",
    [
        np.int64,
        np.int8,
        np.uint32,
        np.uint64,
        np.float16,
        np.float32,
        np.longdouble,
        np.bool_,
        ">f8",
        ">i2",
    ],
)
def test_other_dtypes_are_cast_to_float64(target, dtype):
    values = np.array([1, 0, 3, 4], dtype=dtype)
    target.add_batch(values)
    assert state(target) == state(fed_one_by_one(type(target), values.astype(np.float64).tolist()))


def test_non_finite_values_are_skipped(backend):
    log = backend()
    log.add_batch([1.0, math.nan, math.inf, 2.0])
    assert (log.total_events(), log.latency_count()) == (2, 2)


# An empty array of a dtype refused at its first value has no value to refuse.
@pytest.mark.parametrize(
    "empty",
    [[], (x for x in []), np.array([], dtype=np.float64), np.array([], dtype="datetime64[s]")],
)
def test_empty_input_changes_nothing(target, empty):
    before = state(target)
    target.add_batch(empty)
    assert state(target) == before


NOT_ONE_DIMENSIONAL = "^NumPy batch input must be one-dimensional$"


def failing_source():
    yield 1.0
    yield 2.0
    raise KeyError("source failed")


# Each refused input, made afresh for every target: the refusal and its message.
REFUSED = {
    "failing generator": (failing_source, KeyError, "source failed"),
    "float": (lambda: 1.5, TypeError, "^'float' object is not iterable$"),
    "None": (lambda: None, TypeError, "^'NoneType' object is not iterable$"),
    "int": (lambda: 3, TypeError, "^'int' object is not iterable$"),
    "2-d": (lambda: np.array([[1.0, 2.0]]), ValueError, NOT_ONE_DIMENSIONAL),
    "2-d empty": (lambda: np.array([[]]), ValueError, NOT_ONE_DIMENSIONAL),
    "0-d": (lambda: np.array(1.5), ValueError, NOT_ONE_DIMENSIONAL),
    "bytes": (lambda: b"abc", ValueError, NOT_ONE_DIMENSIONAL),
    "short bytes": (lambda: b"12", ValueError, NOT_ONE_DIMENSIONAL),
    "too coarse": (
        lambda: [1.0, 2.0, TOO_COARSE, 4.0],
        ValueError,
        "^DDSketch: value magnitude too small",
    ),
    "too coarse array": (
        lambda: np.array([1.0, 2.0, TOO_COARSE]),
        ValueError,
        "^DDSketch: value magnitude too small",
    ),
    # A masked entry is a null, not the value beneath the mask.
    "masked": (
        lambda: np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0]),
        ValueError,
        r"^add_batch\(\): item 1 is null$",
    ),
    "masked integers": (
        lambda: np.ma.masked_array([1, 2, 3], mask=[0, 0, 1]),
        ValueError,
        r"^add_batch\(\): item 2 is null$",
    ),
    "masked after a coarse value": (
        lambda: np.ma.masked_array([1.0, TOO_COARSE, 3.0], mask=[0, 0, 1]),
        ValueError,
        "^DDSketch: value magnitude too small",
    ),
}


@pytest.mark.parametrize("make, error, message", REFUSED.values(), ids=REFUSED)
def test_refused_batch_keeps_nothing(target, make, error, message):
    target.add_batch([7.0])
    before = state(target)
    with pytest.raises(error, match=message):
        target.add_batch(make())
    assert state(target) == before


# Values that are no latencies, and the position and text of the first: a list's
# item as add_latency would refuse it; an array of any dtype but bool, integer or
# float at its first value, never cast (text parsed, durations and dates as their
# ticks, complex numbers without their imaginary part).
NOT_LATENCIES = {
    "text": (lambda: [1.0, "3.5"], 1, "'3.5'"),
    "word": (lambda: [1.0, "x"], 1, "'x'"),
    "huge int": (lambda: [1.0, 10**400], 1, str(10**400)),
    "None item": (lambda: [1.0, None], 1, "None"),
    "object None": (lambda: np.array([1.0, None], dtype=object), 1, "None"),
    "object text": (lambda: np.array([1.0, 2, "250"], dtype=object), 2, "'250'"),
    "NumPy text scalar": (lambda: [1.0, np.str_("250")], 1, "np.str_('250')"),
    "NumPy bytes scalar": (lambda: np.array([np.bytes_(b"2")], dtype=object), 0, "np.bytes_(b'2')"),
    "strings": (lambda: np.array(["x"]), 0, "np.str_('x')"),
    "numeric strings": (lambda: np.array(["250", "x"]), 0, "np.str_('250')"),
    "numeric bytes": (lambda: np.array([b"250"]), 0, "np.bytes_(b'250')"),
    "variable strings": (
        lambda: np.array(["250"], dtype=np.dtypes.StringDType()),
        0,
        "'250'",
    ),
    "text buffer": (lambda: array.array("u", "25"), 0, "np.str_('2')"),
    "timedelta64[s]": (
        lambda: np.array([5, 7], dtype="timedelta64[s]"),
        0,
        "np.timedelta64(5,'s')",
    ),
    "datetime64": (
        lambda: np.array(["2024-01-01"], dtype="datetime64[D]"),
        0,
        "np.datetime64('2024-01-01')",
    ),
    "complex": (lambda: np.array([1 + 2j]), 0, "np.complex128(1+2j)"),
    "real complex": (lambda: np.array([2 + 0j], dtype=np.complex64), 0, "np.complex64(2+0j)"),
    "structured": (
        lambda: np.zeros(1, dtype=[("a", "f8")]),
        0,
        "np.void((0.0,), dtype=[('a', '<f8')])",
    ),
}


@pytest.mark.parametrize("counted", [False, True], ids=["alone", "with counts"])
@pytest.mark.parametrize("make, position, detail", NOT_LATENCIES.values(), ids=NOT_LATENCIES)
def test_a_value_that_is_no_latency_is_refused_by_position(target, counted, make, position, detail):
    target.add_batch([7.0])
    before = state(target)
    values = make()
    message = f"add_batch(): item {position} cannot be converted: {detail}"
    with pytest.raises(TypeError) as refused:
        target.add_batch(values, [1] * len(values)) if counted else target.add_batch(values)
    assert str(refused.value) == message
    assert state(target) == before


class Flip:
    """A buffer exporter whose first export differs from every later one."""

    def __init__(self, first, later):
        self.first, self.later, self.exports = first, later, 0

    def __buffer__(self, flags):
        self.exports += 1
        return memoryview(self.first if self.exports == 1 else self.later)


ONE_D = np.array([1.0, 2.0])


@pytest.mark.parametrize(
    "later", [np.array(1.5), np.array([[5.0, 6.0], [7.0, 8.0]])], ids=["then-0-d", "then-2-d"]
)
def test_values_come_from_the_export_that_was_checked(target, later):
    target.add_batch(Flip(ONE_D, later))
    assert state(target) == state(fed_one_by_one(type(target), ONE_D.tolist()))


@pytest.mark.parametrize("first", [np.array(1.5), np.array([[5.0, 6.0]])], ids=["0-d", "2-d"])
def test_an_export_that_is_not_one_dimensional_is_refused_once_checked(target, first):
    before = state(target)
    with pytest.raises(ValueError, match=r"^NumPy batch input must be one-dimensional$"):
        target.add_batch(Flip(first, ONE_D))
    assert state(target) == before


def test_bytearray_is_a_buffer_of_bytes(target):
    target.add_batch(bytearray(b"ab"))
    assert state(target) == state(fed_one_by_one(type(target), [97.0, 98.0]))


def test_contiguous_float64_is_read_in_place():
    values = np.random.default_rng(1).lognormal(3, 1, 1_000_000)
    tracemalloc.start()
    try:
        DDSketch().add_batch(values)
        contiguous_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        DDSketch().add_batch(values[::2])
        strided_peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert contiguous_peak < 100_000
    assert strided_peak >= 8 * 500_000  # the strided view is copied once


def test_iteration_may_act_on_the_target(backend):
    log = backend()

    def gen():
        log.add_event("seen")
        yield 1.0

    log.add_batch(gen())
    assert log.total_events() == 2
