"""The latency queries: the walks over the bins, as native/queries.cpp walks them.

Functions of a DDSketch, answering for a StreamLog through its latency sketch.
"""

from __future__ import annotations

import math
from array import array

from torvane._arguments import LatencyBins, check_latency_value
from torvane._pure.ddsketch import PythonDDSketch, power


class _Ranks:
    """The latencies below a value, read from the cells (negative bins, the zeros,
    positive bins, ascending by value). Bin indexes grow with the magnitude, so a cell
    before another holds only smaller values: the cell holding the value is the only
    one that can straddle it."""

    __slots__ = ("_sketch",)

    def __init__(self, sketch: PythonDDSketch) -> None:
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


def quantiles(sketch: PythonDDSketch, qs: list[float]) -> list[float]:
    for q in qs:
        if not math.isfinite(q):
            raise ValueError("Quantile must be in [0, 1]")
    return [sketch.quantile(q) for q in qs]


def rank(sketch: PythonDDSketch, value: float) -> int:
    check_latency_value(value)
    return _Ranks(sketch).rank(value)


def cdf(sketch: PythonDDSketch, values: list[float]) -> list[float]:
    for value in values:
        check_latency_value(value)
    if sketch.count == 0:
        return [math.nan] * len(values)
    ranks = _Ranks(sketch)
    count = float(sketch.count)
    return [float(ranks.rank(value)) / count for value in values]


def count_between(sketch: PythonDDSketch, low: float, high: float) -> int:
    check_latency_value(low)
    check_latency_value(high)
    if not low < high:
        return 0
    ranks = _Ranks(sketch)
    # rank(low) <= upper_rank(high): the cell holding low is not after high's.
    return ranks.upper_rank(high) - ranks.rank(low)


def mean(sketch: PythonDDSketch) -> float:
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


def bins(sketch: PythonDDSketch) -> LatencyBins:
    # gamma as the sketch derives it, so that the edges are the powers its
    # representatives are taken from.
    gamma = (1.0 + sketch.alpha) / (1.0 - sketch.alpha)
    lower, upper, counts = array("d"), array("d"), array("q")

    def row(low: float, high: float, count: int) -> None:
        lower.append(low)
        upper.append(high)
        counts.append(count)

    for index, count in sketch.negative.descending():
        row(-power(gamma, index), -power(gamma, index - 1), count)
    if sketch.zero_count > 0:
        row(0.0, 0.0, sketch.zero_count)
    for index, count in sketch.positive.ascending():
        row(power(gamma, index - 1), power(gamma, index), count)
    return LatencyBins(lower, upper, counts)
