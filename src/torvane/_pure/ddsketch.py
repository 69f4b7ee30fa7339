"""The latency sketch, as core/ddsketch.hpp/.cpp builds it."""

from __future__ import annotations

import bisect
import math
from collections.abc import Iterable, Iterator

from torvane._arguments import (
    EPSILON,
    I64_MAX,
    MAX_FINITE,
    MIN_POSITIVE,
    STORE_CAPACITY,
    U64_MAX,
)
from torvane._pure.binary_state import LatencyRecord

# The memory figure is a fixed part and a share per occupied bin (DDSketch::kMemoryBase,
# kMemoryPerBin).
MEMORY_BASE = 184
MEMORY_PER_BIN = 40
_DENSE_STORE_FULL = "DDSketch: value range exceeds the bounded dense-store capacity"
_SPARSE_STORE_FULL = "DDSketch: occupied bucket count exceeds bounded sparse-store capacity"


def power(base: float, exponent: int) -> float:
    # std::pow's answer: infinity where math.pow raises.
    try:
        return math.pow(base, exponent)
    except OverflowError:
        return math.inf


class _DenseStore:
    """The occupied bins of one sign: counts by index, plus the indexes in order."""

    __slots__ = ("_counts", "_indexes")

    def __init__(self, bins: Iterable[tuple[int, int]] = ()) -> None:
        self._counts: dict[int, int] = dict(bins)
        self._indexes: list[int] = sorted(self._counts)

    def __len__(self) -> int:
        return len(self._indexes)

    def count_at(self, index: int) -> int | None:
        return self._counts.get(index)

    def check_add(self, index: int, count: int, full_message: str) -> None:
        """Raises the store's refusals for adding `count` at `index`; changes nothing."""
        current = self._counts.get(index)
        if current is None and len(self) >= STORE_CAPACITY:
            raise ValueError(full_message)
        if current is not None and current > I64_MAX - count:
            raise OverflowError("DDSketch: bin count overflow")

    def add(self, index: int, count: int) -> None:
        """Adds a count that check_add() has let through."""
        if index not in self._counts:
            bisect.insort(self._indexes, index)
            self._counts[index] = count
        else:
            self._counts[index] += count

    def min_index(self) -> int:
        return self._indexes[0]

    def max_index(self) -> int:
        return self._indexes[-1]

    def ascending(self) -> Iterator[tuple[int, int]]:
        return ((index, self._counts[index]) for index in self._indexes)

    def descending(self) -> Iterator[tuple[int, int]]:
        return ((index, self._counts[index]) for index in reversed(self._indexes))

    def total(self) -> int:
        return sum(self._counts.values())

    def total_from(self, lowest: int) -> int:
        start = bisect.bisect_left(self._indexes, lowest)
        return sum(self._counts[index] for index in self._indexes[start:])

    def total_up_to(self, highest: int) -> int:
        stop = bisect.bisect_right(self._indexes, highest)
        return sum(self._counts[index] for index in self._indexes[:stop])

    def copy(self) -> _DenseStore:
        return _DenseStore(self._counts.items())


def _merged_bins(mine: _DenseStore, theirs: _DenseStore) -> _DenseStore:
    """A new store holding both; refuses at the first bin of `theirs` that does not fit,
    as a sequence of single adds would."""
    result = mine.copy()
    new_bins = 0
    for index, count in theirs.ascending():
        current = mine.count_at(index)
        if current is None:
            if len(mine) + new_bins >= STORE_CAPACITY:
                raise ValueError(_SPARSE_STORE_FULL)
            new_bins += 1
        elif current > I64_MAX - count:
            raise OverflowError("DDSketch: bin count overflow")
        result.add(index, count)
    return result


def _checked_store_total(bins: list[tuple[int, int]]) -> int:
    """Checks the sorted bins of one store and returns the sum of their counts."""
    if len(bins) > STORE_CAPACITY:
        raise ValueError("DDSketch store has an invalid bounded size")
    # A store's first and last bin are its lowest and highest index, which the C++
    # core checks first; only unsorted bins of a binary state can fail it.
    if bins and bins[0][0] > bins[-1][0]:
        raise ValueError("Cannot restore state with min_index > max_index")
    total = 0
    previous: int | None = None
    for index, count in bins:
        if previous is not None and previous >= index:
            raise ValueError("DDSketch restored indexes must be strictly increasing")
        if count <= 0:
            raise ValueError("DDSketch restored bin counts must be positive")
        if count > U64_MAX - total:
            raise ValueError("DDSketch bin totals overflow")
        total += count
        previous = index
    return total


# DDSketch::State: everything needed to rebuild the contents of a sketch, each store
# as its (index, count) bins in index order.
DDSketchState = LatencyRecord


class PythonDDSketch:
    """Logarithmic quantile sketch with relative accuracy alpha and bounded bin stores."""

    __slots__ = (
        "_factor",
        "_gamma",
        "_multiplier",
        "alpha",
        "count",
        "max",
        "min",
        "negative",
        "positive",
        "zero_count",
    )

    def __init__(self, relative_accuracy: float = 0.01) -> None:
        # NaN fails both comparisons.
        if not 1e-6 <= relative_accuracy < 1.0:
            raise ValueError("DDSketch: relative_accuracy must be in [1e-6, 1.0)")
        self.alpha = relative_accuracy
        self._gamma = (1.0 + relative_accuracy) / (1.0 - relative_accuracy)
        self._multiplier = 1.0 / math.log(self._gamma)
        self._factor = 2.0 / (self._gamma + 1.0)
        self.positive = _DenseStore()
        self.negative = _DenseStore()
        self.zero_count = 0
        self.count = 0
        self.min = 0.0
        self.max = 0.0

    def copy(self) -> PythonDDSketch:
        twin = PythonDDSketch(self.alpha)
        twin._assign(
            self.positive.copy(),
            self.negative.copy(),
            self.zero_count,
            self.count,
            self.min,
            self.max,
        )
        return twin

    def _assign(
        self,
        positive: _DenseStore,
        negative: _DenseStore,
        zero_count: int,
        count: int,
        minimum: float,
        maximum: float,
    ) -> None:
        self.positive = positive
        self.negative = negative
        self.zero_count = zero_count
        self.count = count
        self.min = minimum
        self.max = maximum

    def bin_index(self, magnitude: float) -> int:
        # Multiplied by the stored multiplier, never divided by ln(gamma): the C++ core
        # does the same, and the two backends must agree on every boundary value.
        return math.ceil(math.log(magnitude) * self._multiplier)

    def representative(self, index: int) -> float:
        value = self._factor * power(self._gamma, index)
        if value == 0.0:
            return MIN_POSITIVE
        return min(value, MAX_FINITE)

    def _within_accuracy(self, magnitude: float, representative: float) -> bool:
        # Rounding alone can take a value on a bin boundary a little past alpha; the
        # C++ core explains the slack, and both compute it bit for bit alike.
        error = abs(representative - magnitude) / magnitude
        if error <= self.alpha:
            return True
        return error <= self.alpha + 16.0 * EPSILON * (1.0 + abs(math.log(magnitude)))

    def _check_nonzero_add(
        self, magnitude: float, representative: float, weight: int, store: _DenseStore, index: int
    ) -> None:
        if not self._within_accuracy(magnitude, representative):
            raise ValueError("DDSketch: value magnitude too small to satisfy relative accuracy")
        if weight > U64_MAX - self.count:
            raise OverflowError("DDSketch: total count overflow")
        if weight > I64_MAX:
            raise OverflowError("DDSketch: count exceeds int64_t capacity")
        store.check_add(index, weight, _DENSE_STORE_FULL)

    def _check_zero_add(self, weight: int) -> None:
        if weight > U64_MAX - self.count:
            raise OverflowError("DDSketch: total count overflow")
        if weight > I64_MAX:
            raise OverflowError("DDSketch: count exceeds int64_t capacity")
        if weight > I64_MAX - self.zero_count:
            raise OverflowError("DDSketch: zero count overflow")

    def _widen_extremes(self, low: float, high: float, added: int) -> None:
        if self.count == 0:
            self.min, self.max = low, high
        else:
            self.min = low if low < self.min else self.min
            self.max = high if high > self.max else self.max
        self.count += added

    def add(self, value: float, weight: int = 1) -> None:
        """NaN and infinite values, and a weight of 0, are ignored without error."""
        if not math.isfinite(value) or weight == 0:
            return
        if value == 0.0:
            self._check_zero_add(weight)
            self._widen_extremes(value, value, weight)
            self.zero_count += weight
            return
        magnitude = abs(value)
        index = self.bin_index(magnitude)
        store = self.negative if value < 0.0 else self.positive
        self._check_nonzero_add(magnitude, self.representative(index), weight, store, index)
        store.add(index, weight)
        self._widen_extremes(value, value, weight)

    def add_batch(self, values: Iterable[float]) -> None:
        """All or nothing: a refused value leaves the sketch as it was before the call."""
        work = self.copy()
        for value in values:
            work.add(value)
        self._assign(work.positive, work.negative, work.zero_count, work.count, work.min, work.max)

    def quantile(self, q: float) -> float:
        if not math.isfinite(q):
            raise ValueError("Quantile must be in [0, 1]")
        if self.count == 0:
            return 0.0
        if q <= 0.0:
            return self.min
        if q >= 1.0:
            return self.max
        rank = float(self.count) * q
        for index, count in self.negative.descending():
            rank -= float(count)
            if rank <= 0.0:
                return -self.representative(index)
        rank -= float(self.zero_count)
        if rank <= 0.0:
            return 0.0
        for index, count in self.positive.ascending():
            rank -= float(count)
            if rank <= 0.0:
                return self.representative(index)
        return self.max

    def check_extremes(self) -> None:
        """Refuses extremes that lie outside the outermost bins, as the binary reader of
        the C++ core does after set_state (DDSketch::extremes_lie_in_outer_bins)."""
        if self.count == 0:
            return
        negative, positive = self.negative, self.positive
        zeros = self.zero_count > 0
        # Each extreme lies in the outermost bin on its side, or failing that among the
        # zeros, or failing both in the innermost bin on the other side.
        min_fits = (
            self._lies_in(negative.max_index(), -1.0, self.min)
            if negative
            else self.min == 0.0
            if zeros
            else self._lies_in(positive.min_index(), 1.0, self.min)
        )
        max_fits = (
            self._lies_in(positive.max_index(), 1.0, self.max)
            if positive
            else self.max == 0.0
            if zeros
            else self._lies_in(negative.min_index(), -1.0, self.max)
        )
        if not (min_fits and max_fits):
            raise ValueError("DDSketch restored extrema lie outside the outermost bins")

    def _lies_in(self, index: int, sign: float, value: float) -> bool:
        magnitude = sign * value
        return magnitude > 0.0 and self._within_accuracy(magnitude, self.representative(index))

    def memory_bytes(self) -> int:
        return MEMORY_BASE + MEMORY_PER_BIN * (len(self.positive) + len(self.negative))

    def reset(self) -> None:
        self._assign(_DenseStore(), _DenseStore(), 0, 0, 0.0, 0.0)

    def merge(self, other: PythonDDSketch) -> None:
        if self.alpha != other.alpha:
            raise ValueError("DDSketch::merge: relative_accuracy mismatch")
        if other.count == 0:
            return
        # The owner has checked the two running totals, which bound the two counts.
        if other.zero_count > I64_MAX - self.zero_count:
            raise OverflowError("DDSketch: zero count overflow")
        positive = _merged_bins(self.positive, other.positive)
        negative = _merged_bins(self.negative, other.negative)
        # Nothing below can fail. `other` may be this sketch, so its fields are read
        # before they are overwritten.
        other_zeros = other.zero_count
        self._widen_extremes(other.min, other.max, other.count)
        self.zero_count += other_zeros
        self.positive = positive
        self.negative = negative

    def get_state(self) -> DDSketchState:
        return DDSketchState(
            self.alpha,
            self.zero_count,
            self.count,
            self.min,
            self.max,
            list(self.positive.ascending()),
            list(self.negative.ascending()),
        )

    def set_state(self, state: DDSketchState) -> None:
        """Replaces the contents with checked, index-sorted bins. The alpha is not
        compared: the owner builds the sketch with the state's alpha."""
        if state.zero_count < 0:
            raise ValueError("Cannot restore state with negative zero_count")
        positive_total = _checked_store_total(state.positive)
        negative_total = _checked_store_total(state.negative)
        total = state.zero_count + positive_total + negative_total
        if total > U64_MAX:
            raise ValueError("DDSketch restored count overflows")
        if total != state.count:
            raise ValueError("DDSketch restored bins do not sum to count")
        if not (math.isfinite(state.minimum) and math.isfinite(state.maximum)) or (
            state.count > 0 and state.minimum > state.maximum
        ):
            raise ValueError("DDSketch restored extrema are invalid")
        self._assign(
            _DenseStore(state.positive),
            _DenseStore(state.negative),
            state.zero_count,
            state.count,
            state.minimum,
            state.maximum,
        )
