"""The latency queries: the points of a vectorised query, and the walks over the bins.

Both backends read the points of a vectorised query here, so that they take and
refuse the same ones; the walks pair with native/queries.cpp.
"""

from __future__ import annotations

import math
import sys
from array import array
from collections.abc import Iterable
from typing import (
    TYPE_CHECKING,
    Any,
    NamedTuple,
    SupportsFloat,
    SupportsIndex,
)

from torvane._pure.convert import _argument, _as_float
from torvane._pure.ddsketch import _power, _PythonDDSketch

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray


# A float argument, as the module's float conversion takes it.
_Float = SupportsFloat | SupportsIndex
if TYPE_CHECKING:
    _Array = NDArray[Any]
    _FloatArray = NDArray[numpy.float64]


class LatencyBins(NamedTuple):
    """The occupied bins of a latency distribution, ascending by value: negative
    bins, then the zeros as one bin from 0.0 to 0.0, then positive bins. A positive
    bin holds the values in (lower, upper], a negative one those in [lower, upper).
    The edges are powers of gamma = (1 + alpha) / (1 - alpha), computed in floating
    point, so a value within rounding of an edge may lie in the bin beyond it."""

    lower: array[float]
    upper: array[float]
    counts: array[int]


def _check_latency_value(value: float) -> None:
    if math.isnan(value):
        raise ValueError("Latency value must not be NaN")


def _query_points(points: object, method: str) -> tuple[list[float], tuple[int, ...] | None]:
    """The points as floats, and the shape of a NumPy array given (None otherwise)."""
    # A NumPy array can only exist once NumPy is imported; no import here.
    numpy_module = sys.modules.get("numpy")
    if numpy_module is not None and isinstance(points, numpy_module.ndarray):
        try:
            converted = numpy_module.asarray(points, dtype=numpy_module.float64)
        except (TypeError, ValueError):
            raise TypeError(
                f"{method}(): cannot convert a {points.dtype} array to floats"
            ) from None
        flat: list[float] = converted.ravel().tolist()
        return flat, converted.shape
    if isinstance(points, (str, bytes, bytearray)) or not isinstance(points, Iterable):
        raise TypeError(f"{method}(): expected an iterable of numbers, got {type(points).__name__}")
    return [
        point if type(point) is float else _argument(_as_float, point, method) for point in points
    ], None


def _query_answers(
    answers: list[float], shape: tuple[int, ...] | None
) -> _FloatArray | list[float]:
    """The answers as a list, or as a float64 array of `shape` for an array's points."""
    if shape is None:
        return answers
    import numpy

    return numpy.array(answers, dtype=numpy.float64).reshape(shape)


# ---- the walks: functions of a DDSketch, answering for a StreamLog through its
# latency sketch


class _Ranks:
    """The latencies below a value, read from the cells (negative bins, the zeros,
    positive bins, ascending by value). Bin indexes grow with the magnitude, so a cell
    before another holds only smaller values: the cell holding the value is the only
    one that can straddle it."""

    __slots__ = ("_sketch",)

    def __init__(self, sketch: _PythonDDSketch) -> None:
        self._sketch = sketch

    def rank(self, value: float) -> int:
        """Exact outside [min, max); inside, the cells before the one holding `value`."""
        return self._ranked(value, False)

    def upper_rank(self, value: float) -> int:
        """Like rank(), but counting the cell holding `value` too."""
        return self._ranked(value, True)

    def _ranked(self, value: float, inclusive: bool) -> int:
        sketch = self._sketch
        if sketch.count == 0 or value < sketch.min:
            return 0
        if value >= sketch.max:
            return sketch.count
        return self._cells_up_to(value, inclusive)

    def _cells_up_to(self, value: float, inclusive: bool) -> int:
        sketch = self._sketch
        negatives = sketch.negative.total()
        if value < 0.0:
            # Negative bins ascend by magnitude, so descend by value.
            index = sketch.bin_index(-value)
            return negatives - sketch.negative.total_up_to(index - 1 if inclusive else index)
        through_zeros = negatives + sketch.zero_count
        if value == 0.0:
            return through_zeros
        index = sketch.bin_index(value)
        return through_zeros + sketch.positive.total_up_to(index if inclusive else index - 1)


def _quantiles(sketch: _PythonDDSketch, qs: list[float]) -> list[float]:
    for q in qs:
        if not math.isfinite(q):
            raise ValueError("Quantile must be in [0, 1]")
    return [sketch.quantile(q) for q in qs]


def _rank(sketch: _PythonDDSketch, value: float) -> int:
    _check_latency_value(value)
    return _Ranks(sketch).rank(value)


def _cdf(sketch: _PythonDDSketch, values: list[float]) -> list[float]:
    for value in values:
        _check_latency_value(value)
    if sketch.count == 0:
        return [math.nan] * len(values)
    ranks = _Ranks(sketch)
    count = float(sketch.count)
    return [float(ranks.rank(value)) / count for value in values]


def _count_between(sketch: _PythonDDSketch, low: float, high: float) -> int:
    _check_latency_value(low)
    _check_latency_value(high)
    if not low < high:
        return 0
    ranks = _Ranks(sketch)
    # rank(low) <= upper_rank(high): the cell holding low is not after high's.
    return ranks.upper_rank(high) - ranks.rank(low)


def _mean(sketch: _PythonDDSketch) -> float:
    if sketch.count == 0:
        return math.nan
    # The C++ order of additions, so that both round alike.
    total = 0.0
    for index, count in sketch.negative.descending():
        total -= float(count) * sketch.representative(index)
    for index, count in sketch.positive.ascending():
        total += float(count) * sketch.representative(index)
    estimate = total / float(sketch.count)
    if estimate < sketch.min:
        return sketch.min
    if estimate > sketch.max:
        return sketch.max
    return estimate


def _bins(sketch: _PythonDDSketch) -> LatencyBins:
    # gamma as the sketch derives it, so that the edges are the powers its
    # representatives are taken from.
    gamma = (1.0 + sketch.alpha) / (1.0 - sketch.alpha)
    lower, upper, counts = array("d"), array("d"), array("q")

    def row(low: float, high: float, count: int) -> None:
        lower.append(low)
        upper.append(high)
        counts.append(count)

    for index, count in sketch.negative.descending():
        row(-_power(gamma, index), -_power(gamma, index - 1), count)
    if sketch.zero_count > 0:
        row(0.0, 0.0, sketch.zero_count)
    for index, count in sketch.positive.ascending():
        row(_power(gamma, index - 1), _power(gamma, index), count)
    return LatencyBins(lower, upper, counts)
