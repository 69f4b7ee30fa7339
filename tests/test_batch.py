import array
import math
import tracemalloc

import numpy as np
import pytest

from torvane import DDSketch, StreamLog
from torvane.facade import _PythonStreamLog

TOO_COARSE = 27 * 5e-324  # its bin cannot represent it within 1 %


@pytest.fixture(params=[DDSketch, StreamLog], ids=["DDSketch", "StreamLog"])
def target(request):
    return request.param()


def state(target):
    if isinstance(target, (StreamLog, _PythonStreamLog)):
        return target.to_dict()
    return (target.count(), target.min(), target.max(), target.memory_bytes(),
            [target.quantile(q) for q in (0.1, 0.5, 0.9)])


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
        lambda v: np.array(v),
        lambda v: np.array(v, dtype=np.float32).astype(np.float64),
        lambda v: np.repeat(np.array(v), 2)[::2],
        lambda v: array.array("d", v),
        lambda v: memoryview(array.array("d", v)),
        lambda v: [np.float64(x) for x in v],
    ],
    ids=["list", "tuple", "generator", "ndarray", "float32-roundtrip", "strided", "array.array", "memoryview", "numpy-scalars"],
)
def test_every_input_kind_equals_single_adds(target, make):
    target.add_batch(make(VALUES))
    assert state(target) == state(fed_one_by_one(type(target), VALUES))


@pytest.mark.parametrize("dtype", [np.int64, np.int8, np.uint32, np.float32, np.bool_])
def test_other_dtypes_are_cast_to_float64(target, dtype):
    values = np.array([1, 0, 3, 4], dtype=dtype)
    target.add_batch(values)
    assert state(target) == state(fed_one_by_one(type(target), values.astype(np.float64).tolist()))


def test_non_finite_values_are_skipped():
    log = StreamLog()
    log.add_batch([1.0, math.nan, math.inf, 2.0])
    assert (log.total_events(), log.latency_count()) == (2, 2)


@pytest.mark.parametrize("empty", [[], (x for x in []), np.array([], dtype=np.float64)])
def test_empty_input_changes_nothing(target, empty):
    before = state(target)
    target.add_batch(empty)
    assert state(target) == before


@pytest.mark.parametrize(
    "values, error",
    [
        ([1.0, "3.5"], RuntimeError),
        ([1.0, 10**400], RuntimeError),
        ([1.0, None], RuntimeError),
        ([1.0, 2.0, TOO_COARSE, 4.0], ValueError),
        (np.array([1.0, 2.0, TOO_COARSE]), ValueError),
    ],
)
def test_refused_batch_keeps_nothing(target, values, error):
    target.add_batch([7.0])
    before = state(target)
    with pytest.raises(error):
        target.add_batch(values)
    assert state(target) == before


def test_cast_error_message(target):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        target.add_batch([1.0, "x"])


def test_generator_exception_propagates_and_keeps_nothing(target):
    class Boom(Exception):
        pass

    def gen():
        yield 1.0
        yield 2.0
        raise Boom

    before = state(target)
    with pytest.raises(Boom):
        target.add_batch(gen())
    assert state(target) == before


@pytest.mark.parametrize("bad", [np.array([[1.0, 2.0]]), np.array(1.5), np.array([[]]), b"abc"])
def test_buffers_that_are_not_one_dimensional(target, bad):
    with pytest.raises(ValueError, match="^NumPy batch input must be one-dimensional$"):
        target.add_batch(bad)


class Flip:
    """A buffer exporter whose first export differs from every later one."""

    def __init__(self, first, later):
        self.first, self.later, self.exports = first, later, 0

    def __buffer__(self, flags):
        self.exports += 1
        return memoryview(self.first if self.exports == 1 else self.later)


ONE_D = np.array([1.0, 2.0])


@pytest.mark.parametrize("kind", [DDSketch, StreamLog, _PythonStreamLog])
@pytest.mark.parametrize("later", [np.array(1.5), np.array([[5.0, 6.0], [7.0, 8.0]])],
                         ids=["then-0-d", "then-2-d"])
def test_values_come_from_the_export_that_was_checked(kind, later):
    target = kind()
    target.add_batch(Flip(ONE_D, later))
    assert state(target) == state(fed_one_by_one(kind, ONE_D.tolist()))


@pytest.mark.parametrize("kind", [DDSketch, StreamLog, _PythonStreamLog])
@pytest.mark.parametrize("first", [np.array(1.5), np.array([[5.0, 6.0]])], ids=["0-d", "2-d"])
def test_an_export_that_is_not_one_dimensional_is_refused_once_checked(kind, first):
    target = kind()
    before = state(target)
    with pytest.raises(ValueError, match="^NumPy batch input must be one-dimensional$"):
        target.add_batch(Flip(first, ONE_D))
    assert state(target) == before


def test_bytearray_is_a_buffer_of_bytes(target):
    target.add_batch(bytearray(b"ab"))
    assert state(target) == state(fed_one_by_one(type(target), [97.0, 98.0]))


def test_string_array_cannot_be_cast(target):
    with pytest.raises(ValueError, match="^NumPy batch input cannot be converted to contiguous float64 values$"):
        target.add_batch(np.array(["1.0", "x"]))


@pytest.mark.parametrize("bad", [1.5, None, 3])
def test_non_iterable_is_type_error(target, bad):
    with pytest.raises(TypeError):
        target.add_batch(bad)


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


def test_iteration_may_act_on_the_target():
    log = StreamLog()

    def gen():
        log.add_event("seen")
        yield 1.0

    log.add_batch(gen())
    assert log.total_events() == 2
