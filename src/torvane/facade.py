"""Pure-Python backend of torvane.

`_PythonStreamLog` is a complete StreamLog written in Python: the same constructor,
methods, answers, errors and messages as the C++ `StreamLog`, bit for bit. It is the
reference the C++ classes are checked against, and `StreamLog.from_dict` runs every
saved state through it first, so its checks of a state dictionary are the ones users
see. NumPy is imported only when `add_batch` is given an object that exports a buffer.

It reads side by side with the C++ core: `_PythonDDSketch`, `_PythonHyperLogLog`,
`_PythonCountMinSketch` and `_PythonStreamLog` are core/ddsketch, hyperloglog,
count_min_sketch and stream_log, with the same method names, checks in the same order
and the same messages; a change to one side needs the same change to the other.
"""

from __future__ import annotations

import bisect
import importlib
import math
import operator
import re
import sys
from array import array
from collections.abc import Buffer, Callable, Iterable, Iterator
from typing import (
    TYPE_CHECKING,
    Any,
    NamedTuple,
    Self,
    SupportsFloat,
    SupportsIndex,
    cast,
    overload,
)

from torvane import _binary_format

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

__all__ = ["LatencyBins", "_PythonStreamLog"]

_U64_MAX = 2**64 - 1
_I64_MAX = 2**63 - 1
_I32_MIN = -(2**31)
_I32_MAX = 2**31 - 1
_MASK64 = _U64_MAX
_TWO_POW_64 = 18446744073709551616.0

_MAX_FINITE = sys.float_info.max
_MIN_POSITIVE = 5e-324
_EPSILON = sys.float_info.epsilon

# The largest event table (width * depth) that a state dictionary may hold:
# from_dict refuses more (kMaxRestoredCounters in bindings/state_dict.cpp). The binary
# state takes any table the constructor takes.
_MAX_RESTORED_COUNTERS = 1_000_000
# libstdc++ refuses a std::vector<int64_t> longer than PTRDIFF_MAX / 8 elements.
_MAX_TABLE_SIZE = (2**63 - 1) // 8

_STATE_VERSION = 1


# ---- conversions ---------------------------------------------------------
#
# The C++ module converts floats with pybind11's caster (implicit conversion allowed)
# and integers with a strict caster of its own, for arguments and state values alike.
# These functions accept exactly what those casters accept, so both backends refuse
# the same values.


class _Unconvertible(Exception):
    """A value that the matching pybind11 caster would not load."""


def _has_slot(value: object, name: str) -> bool:
    return hasattr(type(value), name)


def _as_float(value: object) -> float:
    # PyFloat_AsDouble: a float's own value (a subclass's __float__ is not called),
    # else a float conversion or an index conversion, never text.
    if isinstance(value, float):
        return float.__float__(value)
    if not (_has_slot(value, "__float__") or _has_slot(value, "__index__")):
        raise _Unconvertible
    try:
        return float(cast(SupportsFloat, value))
    except Exception:
        raise _Unconvertible from None


def _as_integer(value: object, low: int, high: int) -> int:
    # Plain ints skip the slot lookups: a restored table holds up to a million.
    number = value if type(value) is int else _converted_int(value)
    if not low <= number <= high:
        raise _Unconvertible
    return number


def _converted_int(value: object) -> int:
    # An int (a bool or an int subclass by its own value, whatever its conversions
    # say) or an object with __index__, as NumPy's integer scalars have. __int__ is
    # never called, so no float of any kind (NumPy's, Decimal, Fraction) is truncated
    # into an integer, and text never parses.
    if isinstance(value, int):
        return int.__index__(value)
    if isinstance(value, float) or not _has_slot(value, "__index__"):
        raise _Unconvertible
    try:
        # An __index__ may hand back an int subclass; its own value is the answer.
        return int.__index__(operator.index(cast(SupportsIndex, value)))
    except Exception:
        raise _Unconvertible from None


def _as_uint64(value: object) -> int:
    return _as_integer(value, 0, _U64_MAX)


def _as_int64(value: object) -> int:
    return _as_integer(value, -_I64_MAX - 1, _I64_MAX)


def _as_int32(value: object) -> int:
    return _as_integer(value, _I32_MIN, _I32_MAX)


def _as_uint8(value: object) -> int:
    return _as_integer(value, 0, 255)


def _as_bool(value: object) -> bool:
    # Only a type's own truth value counts; a length (str, list) does not.
    if not _has_slot(value, "__bool__"):
        raise _Unconvertible
    try:
        return bool(value)
    except Exception:
        raise _Unconvertible from None


def _as_bytes(item: object) -> bytes:
    if isinstance(item, str):
        try:
            return item.encode("utf-8")
        except UnicodeEncodeError:
            raise _Unconvertible from None
    if isinstance(item, (bytes, bytearray)):
        return bytes(item)
    raise _Unconvertible


def _argument[T](convert: Callable[[object], T], value: object, method: str) -> T:
    try:
        return convert(value)
    except _Unconvertible:
        raise TypeError(
            f"{method}(): incompatible function arguments: cannot convert {value!r}"
        ) from None


def _cast[T](convert: Callable[[object], T], value: object) -> T:
    try:
        return convert(value)
    except _Unconvertible:
        # The text of pybind11's cast error in a release build.
        raise RuntimeError(
            f"Unable to cast Python instance of type {type(value)} to C++ type '?' "
            "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
        ) from None


# ---- latency queries -------------------------------------------------------
#
# Both backends read the points of a vectorised query here, so that they take and
# refuse the same ones; the walks over the bins are each backend's own.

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


# ---- item hashing ----------------------------------------------------------

_FNV_OFFSET = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3


def _fnv1a(data: bytes) -> int:
    h = _FNV_OFFSET
    for byte in data:
        h = ((h ^ byte) * _FNV_PRIME) & _MASK64
    return h


def _fmix64(h: int) -> int:
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & _MASK64
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & _MASK64
    return h ^ (h >> 33)


def _item_hash(data: bytes) -> int:
    return _fmix64(_fnv1a(data))


def _integer_bytes(value: int) -> bytes:
    return value.to_bytes(8, "little")


# ---- DDSketch ----------------------------------------------------------------------
#
# Pairs with core/ddsketch.hpp/.cpp.

# Each sign keeps at most this many occupied bins; the memory figure is a fixed part
# and a share per occupied bin (DDSketch::kStoreCapacity, kMemoryBase, kMemoryPerBin).
_STORE_CAPACITY = 1024
_MEMORY_BASE = 184
_MEMORY_PER_BIN = 40
_DENSE_STORE_FULL = "DDSketch: value range exceeds the bounded dense-store capacity"
_SPARSE_STORE_FULL = "DDSketch: occupied bucket count exceeds bounded sparse-store capacity"


def _power(base: float, exponent: int) -> float:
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
        if current is None and len(self) >= _STORE_CAPACITY:
            raise ValueError(full_message)
        if current is not None and current > _I64_MAX - count:
            raise OverflowError("DDSketch: bin count overflow")

    def add(self, index: int, count: int) -> None:
        """Adds a count that check_add() has let through."""
        if index not in self._counts:
            bisect.insort(self._indexes, index)
            self._counts[index] = count
        else:
            self._counts[index] += count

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
            if len(mine) + new_bins >= _STORE_CAPACITY:
                raise ValueError(_SPARSE_STORE_FULL)
            new_bins += 1
        elif current > _I64_MAX - count:
            raise OverflowError("DDSketch: bin count overflow")
        result.add(index, count)
    return result


def _checked_store_total(bins: list[tuple[int, int]]) -> int:
    """Checks the sorted bins of one store and returns the sum of their counts."""
    if len(bins) > _STORE_CAPACITY:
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
        if count > _U64_MAX - total:
            raise ValueError("DDSketch bin totals overflow")
        total += count
        previous = index
    return total


# DDSketch::State: everything needed to rebuild the contents of a sketch, each store
# as its (index, count) bins in index order.
_DDSketchState = _binary_format.LatencyRecord


class _PythonDDSketch:
    """Logarithmic quantile sketch with relative accuracy alpha and bounded bin stores."""

    __slots__ = (
        "alpha",
        "_gamma",
        "_multiplier",
        "_factor",
        "positive",
        "negative",
        "zero_count",
        "count",
        "min",
        "max",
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

    def copy(self) -> _PythonDDSketch:
        twin = _PythonDDSketch(self.alpha)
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
        value = self._factor * _power(self._gamma, index)
        if value == 0.0:
            return _MIN_POSITIVE
        return min(value, _MAX_FINITE)

    def _within_accuracy(self, magnitude: float, representative: float) -> bool:
        # Rounding alone can take a value on a bin boundary a little past alpha; the
        # C++ core explains the slack, and both compute it bit for bit alike.
        error = abs(representative - magnitude) / magnitude
        if error <= self.alpha:
            return True
        return error <= self.alpha + 16.0 * _EPSILON * (1.0 + abs(math.log(magnitude)))

    def _check_nonzero_add(
        self, magnitude: float, representative: float, weight: int, store: _DenseStore, index: int
    ) -> None:
        if not self._within_accuracy(magnitude, representative):
            raise ValueError("DDSketch: value magnitude too small to satisfy relative accuracy")
        if weight > _U64_MAX - self.count:
            raise OverflowError("DDSketch: total count overflow")
        if weight > _I64_MAX:
            raise OverflowError("DDSketch: count exceeds int64_t capacity")
        store.check_add(index, weight, _DENSE_STORE_FULL)

    def _check_zero_add(self, weight: int) -> None:
        if weight > _U64_MAX - self.count:
            raise OverflowError("DDSketch: total count overflow")
        if weight > _I64_MAX:
            raise OverflowError("DDSketch: count exceeds int64_t capacity")
        if weight > _I64_MAX - self.zero_count:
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

    def memory_bytes(self) -> int:
        return _MEMORY_BASE + _MEMORY_PER_BIN * (len(self.positive) + len(self.negative))

    def reset(self) -> None:
        self._assign(_DenseStore(), _DenseStore(), 0, 0, 0.0, 0.0)

    def merge(self, other: _PythonDDSketch) -> None:
        if self.alpha != other.alpha:
            raise ValueError("DDSketch::merge: relative_accuracy mismatch")
        if other.count == 0:
            return
        # The owner has checked the two running totals, which bound the two counts.
        if other.zero_count > _I64_MAX - self.zero_count:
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

    def get_state(self) -> _DDSketchState:
        return _DDSketchState(
            self.alpha,
            self.zero_count,
            self.count,
            self.min,
            self.max,
            list(self.positive.ascending()),
            list(self.negative.ascending()),
        )

    def set_state(self, state: _DDSketchState) -> None:
        """Replaces the contents with checked, index-sorted bins. The alpha is not
        compared: the owner builds the sketch with the state's alpha."""
        if state.zero_count < 0:
            raise ValueError("Cannot restore state with negative zero_count")
        positive_total = _checked_store_total(state.positive)
        negative_total = _checked_store_total(state.negative)
        total = state.zero_count + positive_total + negative_total
        if total > _U64_MAX:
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


# ---- latency queries: the walks ------------------------------------------------------
#
# Pairs with native/queries.cpp: functions of a DDSketch, answering for a StreamLog
# through its latency sketch.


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


# ---- HyperLogLog -------------------------------------------------------------------
#
# Pairs with core/hyperloglog.hpp/.cpp.

_MIN_PRECISION = 4
_MAX_PRECISION = 18
_INVERSE_POWERS = tuple(math.ldexp(1.0, -rank) for rank in range(65))


class _PythonHyperLogLog:
    """Distinct-count estimator in 2^precision one-byte registers."""

    __slots__ = ("precision", "registers")

    def __init__(self, precision: int = 14) -> None:
        if not _MIN_PRECISION <= precision <= _MAX_PRECISION:
            raise ValueError("HyperLogLog: precision must be in [4, 18]")
        self.precision = precision
        self.registers = bytearray(1 << precision)

    def copy(self) -> _PythonHyperLogLog:
        twin = _PythonHyperLogLog(self.precision)
        twin.registers = self.registers.copy()
        return twin

    def add_int(self, number: int) -> None:
        self._add_hash(_item_hash(_integer_bytes(number)))

    def add_string(self, item: bytes) -> None:
        self._add_hash(_item_hash(item))

    def add_hashes(self, hashes: Iterable[int]) -> None:
        """Item hashes as _item_hash() gives them, e.g. hashed ahead in bulk."""
        for h in hashes:
            self._add_hash(h)

    def _add_hash(self, h: int) -> None:
        index = h >> (64 - self.precision)
        rest = (h << self.precision) & _MASK64
        # All remaining bits zero: the rank is capped at the bits the index left over.
        rank = 65 - rest.bit_length() if rest else 65 - self.precision
        if self.registers[index] < rank:
            self.registers[index] = rank

    def estimate(self) -> float:
        m = len(self.registers)
        if m == 16:
            alpha = 0.673
        elif m == 32:
            alpha = 0.697
        elif m == 64:
            alpha = 0.709
        else:
            alpha = 0.7213 / (1.0 + 1.079 / m)
        # A plain loop, not sum(): sum() compensates rounding since Python 3.12, and the
        # C++ core adds the terms one by one in register order.
        z = 0.0
        for register in self.registers:
            z += _INVERSE_POWERS[register]
        raw = ((alpha * m) * m) / z
        zeros = self.registers.count(0)
        if raw <= 2.5 * m and zeros > 0:
            return m * math.log(m / zeros)
        return raw

    def merge(self, other: _PythonHyperLogLog) -> None:
        if self.precision != other.precision:
            raise ValueError("HyperLogLog::merge: precision mismatch")
        self.registers = bytearray(map(max, self.registers, other.registers))

    def reset(self) -> None:
        self.registers = bytearray(len(self.registers))

    def memory_bytes(self) -> int:
        return len(self.registers)

    def restore_registers(self, registers: bytes | bytearray) -> None:
        """All or nothing. The precision is not compared: the owner builds the sketch
        with the state's precision."""
        if len(registers) != len(self.registers):
            raise ValueError("Cannot restore state with mismatched register count")
        if max(registers) > 65 - self.precision:
            raise ValueError("Cannot restore state with invalid register values")
        self.registers = bytearray(registers)


# ---- CountMinSketch ------------------------------------------------------------------
#
# Pairs with core/count_min_sketch.hpp/.cpp.

# CountMinSketch::memory_bytes(): a fixed part, then 8 bytes per counter and per seed.
_CMS_FIXED_MEMORY = 72
_COUNTER_BYTES = 8
_SEED_BYTES = 8


def _row_seeds(depth: int) -> list[int]:
    """SplitMix64 from 42: the seeds depend on the depth alone."""
    seeds: list[int] = []
    state = 42
    for _ in range(depth):
        state = (state + 0x9E3779B97F4A7C15) & _MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
        seeds.append(z ^ (z >> 31))
    return seeds


def _zero_table(size: int) -> array[int]:
    if size > _MAX_TABLE_SIZE:
        raise ValueError("cannot create std::vector larger than max_size()")
    return array("q", [0]) * size


class _PythonCountMinSketch:
    """Count-Min table of depth rows by width signed 64-bit counters, row-major."""

    __slots__ = ("width", "depth", "total_count", "table", "_seeds")

    def __init__(self, width: int = 2048, depth: int = 5) -> None:
        if width == 0 or depth == 0:
            raise ValueError("CountMinSketch: width and depth must be > 0")
        if width * depth > _U64_MAX:
            raise ValueError("CountMinSketch: width * depth overflows size_t")
        self.width = width
        self.depth = depth
        self.total_count = 0
        self.table = _zero_table(width * depth)
        self._seeds = _row_seeds(depth)

    def copy(self) -> _PythonCountMinSketch:
        twin = _PythonCountMinSketch.__new__(_PythonCountMinSketch)
        twin.width, twin.depth, twin.total_count = self.width, self.depth, self.total_count
        twin.table = array("q", self.table)
        twin._seeds = self._seeds
        return twin

    def _cells(self, key: int) -> list[int]:
        width = self.width
        return [row * width + _fmix64(key ^ seed) % width for row, seed in enumerate(self._seeds)]

    def add(self, key: int, count: int) -> None:
        """Adds a count the caller has checked to be positive."""
        if self.total_count > _I64_MAX - count:
            raise OverflowError("CountMinSketch: total_count overflow")
        # Every row sums to the total and no counter is negative, so no counter can pass
        # the limit once the total has passed the check above.
        for cell in self._cells(key):
            self.table[cell] += count
        self.total_count += count

    def estimate(self, key: int) -> int:
        return min(self.table[cell] for cell in self._cells(key))

    def merge(self, other: _PythonCountMinSketch) -> None:
        if self.width != other.width or self.depth != other.depth:
            raise ValueError("CountMinSketch::merge: width and depth must match")
        if self.total_count > _I64_MAX - other.total_count:
            raise OverflowError("CountMinSketch: total_count overflow during merge")
        self.table = array("q", map(operator.add, self.table, other.table))
        self.total_count += other.total_count

    def reset(self) -> None:
        self.table = _zero_table(len(self.table))
        self.total_count = 0

    def memory_bytes(self) -> int:
        return _CMS_FIXED_MEMORY + _COUNTER_BYTES * len(self.table) + _SEED_BYTES * self.depth

    def rows(self) -> list[list[int]]:
        width = self.width
        return [
            self.table[start : start + width].tolist() for start in range(0, len(self.table), width)
        ]

    def restore_table(self, total: int, table: array[int]) -> None:
        """All or nothing, taking the table as it is; the seeds stay, since they depend
        on depth alone. The dimensions are not compared: the owner builds the sketch
        with the state's."""
        if len(table) != len(self.table):
            raise ValueError("Cannot restore state: table size mismatch")
        if total < 0:
            raise ValueError("Cannot restore state with negative total_count")
        width = self.width
        for start in range(0, len(table), width):
            row_sum = 0
            for counter in table[start : start + width]:
                if counter < 0:
                    raise ValueError("Cannot restore state with negative counts in CMS table")
                if counter > _I64_MAX - row_sum:
                    raise ValueError("Cannot restore state with overflowing CMS row")
                row_sum += counter
            if row_sum != total:
                raise ValueError("Cannot restore state whose CMS row sums differ from total_count")
        self.table = table
        self.total_count = total


# ---- reading a state dictionary ------------------------------------------------------
#
# Pairs with the reading half of bindings/state_dict.cpp.

_KEY_PATTERN = re.compile(r"[ \t\n\x0b\x0c\r]*([+-]?[0-9]+)")


def _section(mapping: dict[Any, object], key: str) -> dict[Any, object]:
    value = mapping[key]
    if isinstance(value, dict):
        return value
    return dict(cast(Iterable[tuple[object, object]], value))


def _sequence(value: object) -> list[object]:
    if isinstance(value, list):
        return value
    return list(cast(Iterable[object], value))


def _items(sequence: list[object]) -> Iterator[object]:
    # The list's own items, read live as the C++ reader reads them: a subclass's
    # __iter__ is not called, and items that a conversion adds or removes count.
    # Callers count what they read, since a subclass's __len__ may say otherwise.
    return list.__iter__(sequence)


def _read[T](mapping: dict[Any, object], key: str, convert: Callable[[object], T]) -> T:
    return _cast(convert, mapping[key])


def _parse_bin_key(key: str) -> int:
    # strtol's reading of the text first (leading white space, a sign, ASCII digits),
    # then the demand that the text be exactly the shortest form of what was read.
    match = _KEY_PATTERN.match(key)
    try:
        index = int(match.group(1)) if match else None
    except ValueError:  # more digits than int() takes: out of range all the same
        index = None
    if index is None or not _I32_MIN <= index <= _I32_MAX:
        raise ValueError("Invalid DDSketch bucket key")
    if key != str(index):
        raise ValueError("DDSketch bucket keys must be canonical integer strings")
    return index


def _bin_key(key: object) -> int:
    if isinstance(key, int):
        return _cast(_as_int32, key)
    if isinstance(key, str):
        return _parse_bin_key(key)
    raise ValueError("DDSketch bucket keys must be integers or canonical integer strings")


def _read_store(section: dict[Any, object]) -> list[tuple[int, int]]:
    """The bins of one bin map, sorted by index and then by count."""
    bins = []
    # The entries as they are now: converting a value can run code that changes the
    # map, and a subclass's items() is not called.
    for key, value in list(dict.items(section)):
        count = _cast(_as_int64, value)
        bins.append((_bin_key(key), count))
    return sorted(bins)


def _read_latency(section: dict[Any, object], alpha: float) -> _DDSketchState:
    # alpha has been read once already: reading it again could run a caller's
    # conversion twice.
    zero_count = _read(section, "zero_count", _as_int64)
    count = _read(section, "count", _as_uint64)
    minimum = maximum = 0.0
    if count != 0:
        minimum = _read(section, "min", _as_float)
        maximum = _read(section, "max", _as_float)
    positive = _read_store(_section(section, "positive"))
    negative = _read_store(_section(section, "negative"))
    return _DDSketchState(alpha, zero_count, count, minimum, maximum, positive, negative)


def _read_registers(section: dict[Any, object], precision: int) -> bytearray:
    registers = _sequence(section["registers"])
    if len(registers) != 1 << precision:
        raise ValueError("HyperLogLog register count mismatch")
    result = bytearray()
    for value in _items(registers):
        register = _cast(_as_int32, value)
        if not 0 <= register <= 65 - precision:
            raise ValueError("HyperLogLog register value out of range")
        result.append(register)
    # A list whose length lied is refused by restore_registers.
    return result


def _read_table(value: object, width: int, depth: int) -> array[int]:
    """The counters of a saved table, row after row."""
    table = _sequence(value)
    if len(table) != depth:
        raise ValueError("CountMinSketch row count mismatch")
    counters: list[int] = []
    for row_value in _items(table):
        row = _sequence(row_value)
        if len(row) != width:
            raise ValueError("CountMinSketch column count mismatch")
        counters += [_cast(_as_int64, counter) for counter in _items(row)]
    # A list whose length lied is refused by restore_table.
    return array("q", counters)


def _restore_events(events: _PythonCountMinSketch, section: dict[Any, object]) -> None:
    total = _read(section, "total", _as_int64)
    events.restore_table(total, _read_table(section["table"], events.width, events.depth))


def _check_version(state: dict[str, object]) -> None:
    version = state.get("version", _STATE_VERSION)
    if type(version) is not int or version != _STATE_VERSION:
        raise ValueError(f"Unsupported state version: {version!r}")


# ---- reporting ---------------------------------------------------------------------------


def _memory_text(kb: float) -> str:
    """The memory figure of `repr`: kb truncated (not rounded) to two decimals, "%f",
    then six characters, or every integer digit once there are more than six."""
    truncated = math.trunc(kb * 100.0) / 100.0
    text = f"{truncated:f}"
    return text[: max(6, text.index("."))]


# ---- the StreamLog -------------------------------------------------------------------------
#
# Pairs with core/stream_log.hpp/.cpp.


class _PythonStreamLog:
    """Streaming analytics in constant memory, in pure Python.

    Latencies go into a logarithmic quantile sketch, events with counts into a
    Count-Min table and identifiers into a HyperLogLog; one unsigned 64-bit running
    total counts the latencies and the event counts. Every failed call leaves the
    object as it was.
    """

    __slots__ = ("_latency", "_events", "_uniques", "_total", "_deterministic")

    def __init__(
        self,
        relative_accuracy: float = 0.01,
        hll_precision: int = 10,
        cms_width: int = 2048,
        cms_depth: int = 5,
    ) -> None:
        accuracy = _argument(_as_float, relative_accuracy, "__init__")
        precision = _argument(_as_uint8, hll_precision, "__init__")
        width = _argument(_as_uint64, cms_width, "__init__")
        depth = _argument(_as_uint64, cms_depth, "__init__")
        self._latency = _PythonDDSketch(accuracy)
        self._events = _PythonCountMinSketch(width, depth)
        self._uniques = _PythonHyperLogLog(precision)
        self._total = 0
        self._deterministic = False

    # -- latencies

    def add_latency(self, value: float) -> None:
        """Add a latency measurement."""
        number = _argument(_as_float, value, "add_latency")
        if not math.isfinite(number):
            return
        self._check_total_room(1, "StreamLog: total_events overflow")
        self._latency.add(number)
        self._total += 1

    def add_batch(
        self,
        values: Iterable[object],
        counts: Iterable[object] | None = None,
    ) -> None:
        """Bulk-add latency values, each counts[i] times when counts are given; all or
        nothing."""
        if counts is None and not _is_arrow(values):
            self._add_latency_batch(_batch_values(values))
            return
        # Other buffers go through NumPy, as the single-argument form takes them.
        floats = (
            _Column(_buffer_values(values), None)
            if isinstance(values, Buffer) and not _is_arrow(values)
            else _read_column(values, _as_float)
        )
        if counts is None:
            _refuse_unreadable(
                "add_batch", floats, None, lambda n: self._added_latencies(floats.values[:n], None)
            )
            weights = None
        else:
            read = _read_column(counts, _as_uint64)
            _refuse_unreadable(
                "add_batch",
                floats,
                read,
                lambda n: self._added_latencies(floats.values[:n], read.values[:n]),
            )
            weights = read.values
        self._latency, self._total = self._added_latencies(floats.values, weights)

    def _add_latency_batch(self, numbers: list[float]) -> None:
        """All or nothing; equal to one add_latency per number."""
        finite = sum(1 for number in numbers if math.isfinite(number))
        self._check_total_room(finite, "StreamLog: total_events overflow")
        self._latency.add_batch(numbers)
        self._total += finite

    def _added_latencies(
        self,
        numbers: list[float],
        weights: list[int] | None,
    ) -> tuple[_PythonDDSketch, int]:
        """The latency sketch and total after add_latency for each number, weights[i]
        times, made on a copy: the C++ add_weighted_latencies, without the change."""
        work = self._latency.copy()
        total = self._total
        for i, number in enumerate(numbers):
            weight = 1 if weights is None else weights[i]
            if math.isfinite(number) and weight != 0:
                if total > _U64_MAX - weight:
                    raise OverflowError("StreamLog: total_events overflow")
                total += weight
            work.add(number, weight)
        return work, total

    def percentile(self, q: float) -> float:
        return self._latency.quantile(_argument(_as_float, q, "percentile"))

    def p50(self) -> float:
        return self._latency.quantile(0.5)

    def p95(self) -> float:
        return self._latency.quantile(0.95)

    def p99(self) -> float:
        return self._latency.quantile(0.99)

    def p999(self) -> float:
        return self._latency.quantile(0.999)

    def count_greater_than(self, threshold: float) -> int:
        """Never below the exact count; over by at most the bin holding the threshold."""
        threshold = _argument(_as_float, threshold, "count_greater_than")
        latency = self._latency
        if latency.count == 0 or threshold >= latency.max:
            return 0
        if threshold < latency.min:
            return latency.count
        if threshold < 0.0:
            below = latency.negative.total_up_to(latency.bin_index(-threshold))
            return below + latency.zero_count + latency.positive.total()
        # NaN fails every comparison above; it has no bin, so it gets the answer of a
        # zero threshold instead of an index computed from NaN.
        if threshold == 0.0 or math.isnan(threshold):
            return latency.positive.total()
        return latency.positive.total_from(latency.bin_index(threshold))

    # An array is iterable too; the first overload that matches wins.
    @overload
    def quantiles(self, qs: _Array) -> _FloatArray: ...  # type: ignore[overload-overlap]

    @overload
    def quantiles(self, qs: Iterable[_Float]) -> list[float]: ...

    def quantiles(self, qs: _Array | Iterable[_Float]) -> _FloatArray | list[float]:
        points, shape = _query_points(qs, "quantiles")
        return _query_answers(_quantiles(self._latency, points), shape)

    def rank(self, value: _Float) -> int:
        return _rank(self._latency, _argument(_as_float, value, "rank"))

    @overload
    def cdf(self, values: _Array) -> _FloatArray: ...  # type: ignore[overload-overlap]

    @overload
    def cdf(self, values: Iterable[_Float]) -> list[float]: ...

    def cdf(self, values: _Array | Iterable[_Float]) -> _FloatArray | list[float]:
        points, shape = _query_points(values, "cdf")
        return _query_answers(_cdf(self._latency, points), shape)

    def count_between(self, low: _Float, high: _Float) -> int:
        return _count_between(
            self._latency,
            _argument(_as_float, low, "count_between"),
            _argument(_as_float, high, "count_between"),
        )

    def mean(self) -> float:
        return _mean(self._latency)

    def bins(self) -> LatencyBins:
        return _bins(self._latency)

    # -- events and identifiers

    @overload
    def add_event(self, name: str | bytes | bytearray, count: SupportsIndex = 1) -> None: ...

    @overload
    def add_event(self, key: SupportsIndex, count: SupportsIndex = 1) -> None: ...

    def add_event(self, *args: object, **kwargs: object) -> None:
        event, (count,) = _overloaded_item("add_event", args, kwargs, ("name", "key"), {"count": 1})
        key = _fnv1a(event) if isinstance(event, bytes) else event
        amount = _argument(_as_int64, count, "add_event")
        if amount <= 0:
            raise ValueError("Event count must be strictly positive")
        self._check_total_room(amount, "StreamLog: total_events overflow")
        self._events.add(key, amount)
        self._total += amount

    def add_events(
        self,
        names: Iterable[object],
        counts: Iterable[object] | None = None,
    ) -> None:
        """Add one event per name, or counts[i] of names[i]; all or nothing."""
        keys = _read_column(names, _event_key, items=True)
        if counts is None:
            _refuse_unreadable("add_events", keys, None, lambda n: self._check_events(None, n))
            amounts = None
        else:
            read = _read_column(counts, _as_int64)
            _refuse_unreadable(
                "add_events", keys, read, lambda n: self._check_events(read.values, n)
            )
            amounts = read.values
        self._check_events(amounts, len(keys.values))
        for i, key in enumerate(keys.values):
            amount = 1 if amounts is None else amounts[i]
            self._events.add(key, amount)
            self._total += amount

    def _check_events(self, counts: list[int] | None, n: int) -> None:
        # add_event's checks, item by item against running totals.
        total, event_total = self._total, self._events.total_count
        for i in range(n):
            count = 1 if counts is None else counts[i]
            if count <= 0:
                raise ValueError("Event count must be strictly positive")
            if total > _U64_MAX - count:
                raise OverflowError("StreamLog: total_events overflow")
            if event_total > _I64_MAX - count:
                raise OverflowError("CountMinSketch: total_count overflow")
            total += count
            event_total += count

    @overload
    def event_count(self, name: str | bytes | bytearray) -> int: ...

    @overload
    def event_count(self, key: SupportsIndex) -> int: ...

    def event_count(self, *args: object, **kwargs: object) -> int:
        event, _ = _overloaded_item("event_count", args, kwargs, ("name", "key"))
        return self._events.estimate(_fnv1a(event) if isinstance(event, bytes) else event)

    @overload
    def add_unique(self, item: str | bytes | bytearray) -> None: ...

    @overload
    def add_unique(self, id: SupportsIndex) -> None: ...

    def add_unique(self, *args: object, **kwargs: object) -> None:
        item, _ = _overloaded_item("add_unique", args, kwargs, ("item", "id"))
        if isinstance(item, bytes):
            self._uniques.add_string(item)
        else:
            self._uniques.add_int(item)

    def add_uniques(self, items: Iterable[object]) -> None:
        """Add every item to the distinct count, all or nothing."""
        read = _read_column(items, _unique_hash, items=True)
        _refuse_unreadable("add_uniques", read, None, lambda n: None)
        self._uniques.add_hashes(read.values)

    def unique_count(self) -> int:
        estimate = self._uniques.estimate()
        if estimate < 0.0:
            return 0
        rounded = estimate + 0.5
        # An estimate can pass 2^64 when every register is near its largest rank.
        if rounded >= _TWO_POW_64:
            return _U64_MAX
        return int(rounded)

    # -- totals and memory

    def total_events(self) -> int:
        return self._total

    def latency_count(self) -> int:
        return self._latency.count

    def memory_bytes(self) -> int:
        return (
            self._latency.memory_bytes()
            + self._events.memory_bytes()
            + self._uniques.memory_bytes()
        )

    def memory_kb(self) -> float:
        return float(self.memory_bytes()) / 1024.0

    def reset(self) -> None:
        self._latency.reset()
        self._events.reset()
        self._uniques.reset()
        self._total = 0

    def merge(self, other: _PythonStreamLog) -> None:
        if not isinstance(other, _PythonStreamLog):
            raise TypeError(f"merge(): incompatible function arguments: cannot convert {other!r}")
        self._check_total_room(other._total, "StreamLog: total_events overflow during merge")
        # Each sketch merges into a copy, so that a refusal by a later sketch leaves the
        # earlier ones untouched.
        latency = self._latency.copy()
        latency.merge(other._latency)
        events = self._events.copy()
        events.merge(other._events)
        uniques = self._uniques.copy()
        uniques.merge(other._uniques)
        self._latency, self._events, self._uniques = latency, events, uniques
        self._total += other._total

    # -- operators: the same meaning as on the C++ classes

    __hash__ = None  # type: ignore[assignment]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, _PythonStreamLog):
            return NotImplemented
        return self._contents() == other._contents()

    def _contents(self) -> dict[str, object]:
        # Settings and contents: the saved state without the flag no sketch holds.
        state = self.to_dict()
        del state["deterministic"]
        return state

    def __add__(self, other: object) -> Self:
        if not isinstance(other, _PythonStreamLog):
            return NotImplemented
        return self._merged(self, other)

    def __radd__(self, other: object) -> Self:
        # sum() starts from the int 0.
        if type(other) is int and other == 0:
            return self._merged(self)
        if not isinstance(other, _PythonStreamLog):
            return NotImplemented
        return self._merged(other, self)

    def __iadd__(self, other: object) -> Self:
        if not isinstance(other, _PythonStreamLog):
            return NotImplemented
        self.merge(other)
        return self

    def _merged(self, *parts: _PythonStreamLog) -> Self:
        result = type(self)(
            self._latency.alpha, self._uniques.precision, self._events.width, self._events.depth
        )
        for part in parts:
            result.merge(part)
        return result

    def _check_total_room(self, amount: int, message: str) -> None:
        if self._total > _U64_MAX - amount:
            raise OverflowError(message)

    # -- views

    def stats(self) -> tuple[int, int, float, float, float, float, int]:
        return (
            self.total_events(),
            self.memory_bytes(),
            self.memory_kb(),
            self.p50(),
            self.p99(),
            self.p999(),
            self.unique_count(),
        )

    def memory_breakdown(self) -> dict[str, int]:
        return {
            "latency": self._latency.memory_bytes(),
            "events": self._events.memory_bytes(),
            "uniques": self._uniques.memory_bytes(),
            "total": self.memory_bytes(),
        }

    def __repr__(self) -> str:
        return f"StreamLog(events={self._total}, memory={_memory_text(self.memory_kb())} KB)"

    # -- state dictionary

    def to_dict(self) -> dict[str, object]:
        latency = self._latency.get_state()
        empty = latency.count == 0
        return {
            "version": _STATE_VERSION,
            "total": self._total,
            "deterministic": self._deterministic,
            "latency": {
                "alpha": latency.alpha,
                "zero_count": latency.zero_count,
                "count": latency.count,
                "min": None if empty else latency.minimum,
                "max": None if empty else latency.maximum,
                "positive": _bin_map(latency.positive),
                "negative": _bin_map(latency.negative),
            },
            "uniques": {
                "precision": self._uniques.precision,
                "registers": list(self._uniques.registers),
            },
            "events": {
                "width": self._events.width,
                "depth": self._events.depth,
                "total": self._events.total_count,
                "table": self._events.rows(),
            },
        }

    @classmethod
    def from_dict(cls, state: dict[str, object], /) -> Self:
        """Rebuilds a StreamLog from `to_dict` output, checking every value first.

        "deterministic" is kept as given; only the C++ backend refuses it.
        """
        if not isinstance(state, dict):
            raise TypeError(
                f"from_dict(): incompatible function arguments: cannot convert {state!r}"
            )
        _check_version(state)
        deterministic = _read(state, "deterministic", _as_bool)
        latency = _section(state, "latency")
        uniques = _section(state, "uniques")
        events = _section(state, "events")
        width = _read(events, "width", _as_uint64)
        depth = _read(events, "depth", _as_uint64)
        if depth == 0 or width == 0 or width > _MAX_RESTORED_COUNTERS // depth:
            raise ValueError("CountMinSketch dimensions exceed bounded capacity")
        precision = _read(uniques, "precision", _as_uint8)
        alpha = _read(latency, "alpha", _as_float)

        restored = cls(alpha, precision, width, depth)
        restored._latency.set_state(_read_latency(latency, alpha))
        restored._uniques.restore_registers(_read_registers(uniques, precision))
        _restore_events(restored._events, events)
        restored._total = _read(state, "total", _as_uint64)
        if restored._events.total_count + restored._latency.count != restored._total:
            raise ValueError("StreamLog total does not match latency and event totals")
        restored._deterministic = deterministic
        return restored

    # -- binary state

    def to_bytes(self) -> bytes:
        """The compact binary state, the same bytes as the C++ StreamLog writes."""
        return _binary_format.stream_log_bytes(
            self._deterministic,
            self._total,
            self._latency.get_state(),
            self._uniques.precision,
            self._uniques.registers,
            self._events.width,
            self._events.depth,
            self._events.total_count,
            self._events.table,
        )

    @classmethod
    def from_bytes(cls, data: Buffer, /) -> Self:
        """Rebuilds a StreamLog from `to_bytes` output, with the C++ reader's checks in
        its order; a deterministic state is kept as it is."""
        record = _binary_format.read_stream_log(data)
        latency = record.latency
        restored = cls(latency.alpha, record.precision, record.width, record.depth)
        restored._latency.set_state(latency)
        # No registers: the zero form.
        restored._uniques.restore_registers(
            bytes(1 << record.precision) if record.registers is None else record.registers
        )
        restored._events.restore_table(
            record.events_total, _binary_format.table_of(record.width, record.rows)
        )
        if record.events_total + latency.count != record.total:
            raise ValueError("StreamLog total does not match latency and event totals")
        restored._total = record.total
        restored._deterministic = record.deterministic
        return restored

    def __reduce__(self) -> tuple[Callable[[bytes], _PythonStreamLog], tuple[bytes]]:
        return type(self).from_bytes, (self.to_bytes(),)


def _bin_map(bins: list[tuple[int, int]]) -> dict[str, int]:
    return {str(index): count for index, count in bins}


def _overloaded_item(
    method: str,
    args: tuple[object, ...],
    kwargs: dict[str, object],
    names: tuple[str, str],
    defaults: dict[str, object] | None = None,
) -> tuple[bytes | int, list[object]]:
    """The item of a method with a string form and an integer form, tried in that order
    as the C++ dispatcher tries them, each under its own parameter name: the item's
    bytes for the string form, its integer for the other; and the rest of the
    arguments, unconverted."""
    forms: tuple[tuple[str, Callable[[object], bytes | int]], ...] = (
        (names[0], _as_bytes),
        (names[1], _as_uint64),
    )
    for name, convert in forms:
        bound = _bound_arguments(args, kwargs, (name, *(defaults or {})), defaults or {})
        if bound is None:
            continue
        try:
            return convert(bound[0]), bound[1:]
        except _Unconvertible:
            continue
    raise TypeError(
        f"{method}(): incompatible function arguments: cannot convert {args!r} {kwargs!r}"
    )


def _bound_arguments(
    args: tuple[object, ...],
    kwargs: dict[str, object],
    names: tuple[str, ...],
    defaults: dict[str, object],
) -> list[object] | None:
    """The arguments in parameter order, or None when the call does not fit: positions
    first, then keywords, then defaults; a parameter given twice, a missing one or an
    unknown keyword rules the form out."""
    if len(args) > len(names) or any(name in kwargs for name in names[: len(args)]):
        return None
    if not set(kwargs) <= set(names):
        return None
    bound = list(args)
    for name in names[len(args) :]:
        if name in kwargs:
            bound.append(kwargs[name])
        elif name in defaults:
            bound.append(defaults[name])
        else:
            return None
    return bound


def _batch_values(values: Iterable[object]) -> list[float]:
    """Every value as a float, gathered before anything is added."""
    if isinstance(values, Buffer):
        return _buffer_values(values)
    numbers = []
    for value in values:
        numbers.append(value if type(value) is float else _cast(_as_float, value))
    return numbers


def _buffer_values(values: Buffer) -> list[float]:
    # Buffers go through NumPy as in the C++ module, so both accept and refuse the
    # same objects (bytes, for one, is a 0-dimensional array of one string).
    import numpy

    # Whatever NumPy raises, a warning turned error included, the C++ module clears
    # and replaces by its own refusal; so does this.
    try:
        probe = numpy.asarray(values)
    except Exception:
        raise ValueError("Batch buffer cannot be interpreted as an array") from None
    if probe.ndim != 1:
        raise ValueError("NumPy batch input must be one-dimensional")
    # Converted from the checked array, not exported again: a second export could
    # have another shape.
    try:
        converted = numpy.asarray(probe, dtype=numpy.float64)
    except Exception:
        raise ValueError(
            "NumPy batch input cannot be converted to contiguous float64 values"
        ) from None
    numbers: list[float] = converted.tolist()
    return numbers


# ---- bulk input ------------------------------------------------------------------------
#
# What the native bulk reader does, in Python: an iterable, a NumPy array or an Arrow
# column (read through pyarrow, which must then be installed) becomes Python values, the
# first unreadable one recorded with its position, in the same words.


def _is_arrow(data: object) -> bool:
    return hasattr(data, "__arrow_c_array__") or hasattr(data, "__arrow_c_stream__")


def _event_key(item: object) -> int:
    if isinstance(item, (str, bytes, bytearray)):
        return _fnv1a(_as_bytes(item))
    return _as_uint64(item)


def _unique_hash(item: object) -> int:
    if isinstance(item, (str, bytes, bytearray)):
        return _item_hash(_as_bytes(item))
    return _item_hash(_integer_bytes(_as_uint64(item)))


class _Failure:
    __slots__ = ("position", "null", "detail")

    def __init__(self, position: int, null: bool, detail: str) -> None:
        self.position = position
        self.null = null
        self.detail = detail


class _Column[T]:
    """The values read, in order; after a failure, those before it."""

    __slots__ = ("values", "failure")

    def __init__(self, values: list[T], failure: _Failure | None) -> None:
        self.values = values
        self.failure = failure


def _arrow_elements(data: object) -> list[object]:
    pyarrow: Any = importlib.import_module("pyarrow")
    column: Any = (
        pyarrow.array(data) if hasattr(data, "__arrow_c_array__") else pyarrow.chunked_array(data)
    )
    if pyarrow.types.is_struct(column.type):
        if column.type.num_fields != 1:
            raise ValueError(
                f"Arrow input must hold exactly one column, not {column.type.num_fields}"
            )
        column = column.flatten()[0]
    return cast(list[object], column.to_pylist())


def _elements(data: Iterable[object]) -> list[object]:
    if type(data).__module__ == "numpy" and hasattr(data, "ndim"):
        array: Any = data
        if array.ndim != 1:
            raise ValueError("NumPy batch input must be one-dimensional")
        # Integer and fixed-width string arrays are read by value, as Python ints,
        # str and bytes; others by their elements.
        if array.dtype.kind in "iuSU" and array.dtype.isnative:
            return cast(list[object], array.tolist())
    return list(data)


def _read_column[T](
    data: Iterable[object], convert: Callable[[object], T], items: bool = False
) -> _Column[T]:
    if items and isinstance(data, (str, bytes, bytearray)):
        raise TypeError("Expected a collection of items, not a single str or bytes")
    arrow = _is_arrow(data)
    values: list[T] = []
    for position, element in enumerate(_arrow_elements(data) if arrow else _elements(data)):
        if arrow and element is None:
            return _Column(values, _Failure(position, True, ""))
        try:
            values.append(convert(element))
        except _Unconvertible:
            return _Column(values, _Failure(position, False, repr(element)))
    return _Column(values, None)


def _refuse_unreadable(
    method: str,
    items: _Column[Any],
    counts: _Column[Any] | None,
    check_prefix: Callable[[int], object],
) -> None:
    """Refuses columns that do not pair up, or that hold an unreadable value, once the
    adds before that value have been checked as a loop of single adds would run them."""
    first, what = items.failure, "item"
    if (
        counts is not None
        and counts.failure is not None
        and (first is None or counts.failure.position < first.position)
    ):
        first, what = counts.failure, "count"
    if counts is not None:
        item_size = None if items.failure else len(items.values)
        count_size = None if counts.failure else len(counts.values)
        reached = first.position if first is not None else math.inf
        if (
            (item_size is not None and count_size is not None and item_size != count_size)
            or (item_size is not None and item_size <= reached and count_size != item_size)
            or (count_size is not None and count_size <= reached and count_size != item_size)
        ):
            raise ValueError(f"{method}(): counts must have one entry per item")
    if first is not None:
        check_prefix(first.position)
        where = f"{method}(): {what} {first.position}"
        if first.null:
            raise ValueError(f"{where} is null")
        raise TypeError(f"{where} cannot be converted: {first.detail}")
