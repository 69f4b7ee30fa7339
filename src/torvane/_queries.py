"""Queries over a latency distribution, for DDSketch and StreamLog.

The walks over the bins run in torvane._native; this mixin reads the arguments the
way the pure-Python backend does, so that both take and refuse the same ones.
"""

from __future__ import annotations

from array import array
from collections.abc import Iterable
from typing import TYPE_CHECKING, cast, overload

import _torvane_cpp
from torvane import _native
from torvane._arguments import (
    Float,
    LatencyBins,
    argument,
    as_float,
    check_latency_value,
    query_answers,
    query_points,
)

if TYPE_CHECKING:
    from torvane._arguments import Array, FloatArray


class LatencyQueries:
    """Quantiles, ranks, counts, the mean and the bins of the latencies."""

    def _latencies(self) -> _torvane_cpp.DDSketch | _torvane_cpp.StreamLog:
        # Mixed only into subclasses of these two.
        return cast("_torvane_cpp.DDSketch | _torvane_cpp.StreamLog", self)

    # An array is iterable too; the first overload that matches wins.
    @overload
    def quantiles(self, qs: Array) -> FloatArray: ...  # type: ignore[overload-overlap]

    @overload
    def quantiles(self, qs: Iterable[Float]) -> list[float]: ...

    def quantiles(self, qs: Array | Iterable[Float]) -> FloatArray | list[float]:
        """The quantile of each q in `qs`, in one walk over the bins.

        Each answer is the one quantile(q) (percentile(q) on a StreamLog) gives, bit
        for bit: the exact min for q <= 0, the exact max for q >= 1, 0.0 for every q
        while empty, and otherwise within relative accuracy alpha of a latency whose
        rank is q. A NaN or infinite q raises ValueError "Quantile must be in [0, 1]"
        before anything is answered. A NumPy array gives a float64 array of the same
        shape; any other iterable a list.
        """
        points, shape = query_points(qs, "quantiles")
        return query_answers(_native.quantiles(self._latencies(), points), shape)

    def rank(self, value: Float) -> int:
        """The estimated number of latencies <= value.

        Exact when value is below min, at least max, or 0.0. Otherwise it counts the
        bins wholly below the bin holding value, so it is never above the exact
        number and below it by at most that bin's count. On a StreamLog,
        rank(v) == latency_count() - count_greater_than(v). A NaN value raises
        ValueError.
        """
        return _native.rank(self._latencies(), argument(as_float, value, "rank"))

    @overload
    def cdf(self, values: Array) -> FloatArray: ...  # type: ignore[overload-overlap]

    @overload
    def cdf(self, values: Iterable[Float]) -> list[float]: ...

    def cdf(self, values: Array | Iterable[Float]) -> FloatArray | list[float]:
        """The estimated fraction of latencies <= each value: rank(value) / count.

        Never above the exact fraction, below it by at most the share of the bin
        holding the value; NaN for every value while empty. A NumPy array gives a
        float64 array of the same shape; any other iterable a list.
        """
        points, shape = query_points(values, "cdf")
        return query_answers(_native.cdf(self._latencies(), points), shape)

    def count_between(self, low: Float, high: Float) -> int:
        """The estimated number of latencies v with low < v <= high.

        Never below the exact number, above it by at most the counts of the bins
        holding low and high; exact where a bound lies outside [min, max) or is 0.0,
        and 0 when low >= high. On a StreamLog, count_between(low, math.inf) equals
        count_greater_than(low). A NaN bound raises ValueError.
        """
        return _native.count_between(
            self._latencies(),
            argument(as_float, low, "count_between"),
            argument(as_float, high, "count_between"),
        )

    def mean(self) -> float:
        """The mean estimated from the bins, each value taken as its bin's
        representative, and kept within [min, max].

        Its error is at most alpha times the mean of the absolute values: for
        latencies of one sign, within relative accuracy alpha of the true mean.
        NaN while empty.
        """
        return _native.mean(self._latencies())

    def bins(self) -> LatencyBins:
        """The latency distribution as arrays, for plotting and export.

        A LatencyBins(lower, upper, counts) of array.array (floats, floats, ints;
        numpy.asarray reads them without a copy), one entry per occupied bin,
        ascending by value: negative bins, the zeros (one bin from 0.0 to 0.0, when
        any), then positive bins. The counts sum to count().
        """
        lower, upper, counts = _native.bins(self._latencies())
        return LatencyBins(array("d", lower), array("d", upper), array("q", counts))


class StreamLogQueries(LatencyQueries):
    """The latency queries of a StreamLog, with its threshold count."""

    def count_greater_than(self, threshold: Float) -> int:
        """The estimated number of latencies above threshold.

        Never below the exact number, above it by at most the count of the bin
        holding threshold; exact beyond min and max. A NaN threshold raises
        ValueError, as rank() does: it has no bin, and no count is right for it.
        """
        value = argument(as_float, threshold, "count_greater_than")
        check_latency_value(value)
        return _torvane_cpp.StreamLog.count_greater_than(
            cast("_torvane_cpp.StreamLog", self), value
        )
