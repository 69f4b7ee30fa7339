"""What both backends share on the Python side: how arguments are read, and limits.

The package's classes (on the C++ extension) and the pure-Python backend in
`torvane._pure` both import from here, so that they take and refuse the same
arguments with the same messages. This is the lowest layer of the package: it
imports nothing of torvane. Put here what both backends need alike: conversions of
arguments as the C++ module's casters make them, the reading of query arguments,
and the limits of the C++ core (which tests check against `torvane._native`).
What only the pure-Python backend needs (its sketches, the bulk reader, the state
dictionary and binary state) belongs to a module of `torvane._pure`, beside the
C++ part it pairs with.

The C++ module converts floats with pybind11's caster (implicit conversion allowed)
and integers with a strict caster of its own, for arguments and state values alike.
The conversions here accept exactly what those casters accept.
"""

from __future__ import annotations

import math
import operator
import sys
from array import array
from collections.abc import Callable, Iterable
from typing import (
    TYPE_CHECKING,
    Any,
    NamedTuple,
    SupportsFloat,
    SupportsIndex,
    cast,
)

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

# ---- limits of the C++ core

# Occupied bins per sign of a latency sketch (DDSketch::kStoreCapacity).
STORE_CAPACITY = 1024
# The precision range of a distinct count (HyperLogLog::kMinPrecision, kMaxPrecision).
MIN_PRECISION = 4
MAX_PRECISION = 18
# The largest event table (width * depth) that a state dictionary may hold: from_dict
# refuses more (kMaxRestoredCounters of the state dictionary's reader). The binary
# state takes any table the constructor takes.
MAX_RESTORED_COUNTERS = 1_000_000
# libstdc++ refuses a std::vector<int64_t> longer than PTRDIFF_MAX / 8 elements.
MAX_TABLE_SIZE = (2**63 - 1) // 8
# The counters of a FrequentEvents (kMaxCapacity), the bytes it keeps of a name
# (kMaxNameBytes), and the capacity it has unless told.
FREQUENT_MAX_CAPACITY = 1 << 20
MAX_NAME_BYTES = 256
DEFAULT_FREQUENT_CAPACITY = 64

# ---- limits of the C++ types

U64_MAX = 2**64 - 1
I64_MAX = 2**63 - 1
I32_MIN = -(2**31)
I32_MAX = 2**31 - 1
MASK64 = U64_MAX
TWO_POW_64 = 18446744073709551616.0

MAX_FINITE = sys.float_info.max
MIN_POSITIVE = 5e-324
EPSILON = sys.float_info.epsilon


# ---- conversions


class Unconvertible(Exception):
    """A value that the matching pybind11 caster would not load."""


def _has_slot(value: object, name: str) -> bool:
    return hasattr(type(value), name)


def as_float(value: object) -> float:
    # PyFloat_AsDouble: a float's own value (a subclass's __float__ is not called),
    # else a float conversion or an index conversion, never text.
    if isinstance(value, float):
        return float.__float__(value)
    # The extension's float argument refuses text outright, NumPy's str_ and bytes_
    # scalars included, although their __float__ would parse it.
    if isinstance(value, str | bytes):
        raise Unconvertible
    if not (_has_slot(value, "__float__") or _has_slot(value, "__index__")):
        raise Unconvertible
    try:
        return float(cast(SupportsFloat, value))
    except Exception:
        raise Unconvertible from None


def as_integer(value: object, low: int, high: int) -> int:
    # Plain ints skip the slot lookups: a restored table holds up to a million.
    number = value if type(value) is int else _converted_int(value)
    if not low <= number <= high:
        raise Unconvertible
    return number


def _converted_int(value: object) -> int:
    # An int (a bool or an int subclass by its own value, whatever its conversions
    # say) or an object with __index__, as NumPy's integer scalars have. __int__ is
    # never called, so no float of any kind (NumPy's, Decimal, Fraction) is truncated
    # into an integer, and text never parses.
    if isinstance(value, int):
        return int.__index__(value)
    if isinstance(value, float) or not _has_slot(value, "__index__"):
        raise Unconvertible
    try:
        # An __index__ may hand back an int subclass; its own value is the answer.
        return int.__index__(operator.index(cast(SupportsIndex, value)))
    except Exception:
        raise Unconvertible from None


def as_uint64(value: object) -> int:
    return as_integer(value, 0, U64_MAX)


def as_int64(value: object) -> int:
    return as_integer(value, -I64_MAX - 1, I64_MAX)


def as_int32(value: object) -> int:
    return as_integer(value, I32_MIN, I32_MAX)


def as_uint8(value: object) -> int:
    return as_integer(value, 0, 255)


def as_bool(value: object) -> bool:
    # Only a type's own truth value counts; a length (str, list) does not.
    if not _has_slot(value, "__bool__"):
        raise Unconvertible
    try:
        return bool(value)
    except Exception:
        raise Unconvertible from None


def as_bytes(item: object) -> bytes:
    if isinstance(item, str):
        try:
            return item.encode("utf-8")
        except UnicodeEncodeError:
            raise Unconvertible from None
    if isinstance(item, (bytes, bytearray)):
        return bytes(item)
    raise Unconvertible


# ---- FrequentEvents' arguments, checked alike before either backend's core


def frequent_capacity(value: object) -> int:
    try:
        capacity = _converted_int(value)
    except Unconvertible:
        raise TypeError(
            f"FrequentEvents(): capacity must be an integer, not {type(value).__name__}"
        ) from None
    if not 1 <= capacity <= FREQUENT_MAX_CAPACITY:
        raise ValueError(f"FrequentEvents: capacity must be between 1 and {FREQUENT_MAX_CAPACITY}")
    return capacity


def name_bytes(name: object, method: str) -> bytes:
    """A name's bytes: a str as UTF-8, its lone surrogates as surrogateescape gives
    them back (the names that top() shows of bytes that are not UTF-8), bytes as they
    are."""
    if type(name) is str:
        # The common case, without an error handler's cost.
        try:
            return name.encode()
        except UnicodeEncodeError:
            pass
    if isinstance(name, str):
        try:
            return name.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raise TypeError(f"{method}(): name {name!r} cannot be encoded as UTF-8") from None
    if isinstance(name, (bytes, bytearray)):
        return bytes(name)
    raise TypeError(f"{method}(): name must be str or bytes, not {name!r}")


def name_count(count: object) -> int:
    if type(count) is int and 1 <= count <= I64_MAX:
        return count
    try:
        number = _converted_int(count)
    except Unconvertible:
        raise TypeError(f"add(): count must be an integer, not {type(count).__name__}") from None
    if number < 1:
        raise ValueError("FrequentEvents: count must be >= 1")
    if number > I64_MAX:
        raise OverflowError("FrequentEvents: total overflow")
    return number


def top_count(k: object) -> int | None:
    if k is None:
        return None
    try:
        number = _converted_int(k)
    except Unconvertible:
        raise TypeError(f"top(): k must be an integer or None, not {type(k).__name__}") from None
    if number < 0:
        raise ValueError("top(): k must be >= 0")
    return number


def argument[T](convert: Callable[[object], T], value: object, method: str) -> T:
    try:
        return convert(value)
    except Unconvertible:
        raise TypeError(
            f"{method}(): incompatible function arguments: cannot convert {value!r}"
        ) from None


def cast_value[T](convert: Callable[[object], T], value: object) -> T:
    try:
        return convert(value)
    except Unconvertible:
        # The text of pybind11's cast error in a release build.
        raise RuntimeError(
            f"Unable to cast Python instance of type {type(value)} to C++ type '?' "
            "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
        ) from None


# ---- query arguments

# A float argument, as the module's float conversion takes it.
Float = SupportsFloat | SupportsIndex
if TYPE_CHECKING:
    Array = NDArray[Any]
    FloatArray = NDArray[numpy.float64]


class LatencyBins(NamedTuple):
    """The occupied bins of a latency distribution, ascending by value: negative
    bins, then the zeros as one bin from 0.0 to 0.0, then positive bins. A positive
    bin holds the values in (lower, upper], a negative one those in [lower, upper).
    The edges are powers of gamma = (1 + alpha) / (1 - alpha), computed in floating
    point, so a value within rounding of an edge may lie in the bin beyond it."""

    lower: array[float]
    upper: array[float]
    counts: array[int]


def check_latency_value(value: float) -> None:
    if math.isnan(value):
        raise ValueError("Latency value must not be NaN")


def query_points(points: object, method: str) -> tuple[list[float], tuple[int, ...] | None]:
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
        point if type(point) is float else argument(as_float, point, method) for point in points
    ], None


def query_answers(answers: list[float], shape: tuple[int, ...] | None) -> FloatArray | list[float]:
    """The answers as a list, or as a float64 array of `shape` for an array's points."""
    if shape is None:
        return answers
    import numpy

    return numpy.array(answers, dtype=numpy.float64).reshape(shape)


# ---- bulk input


def is_arrow(data: object) -> bool:
    """Whether `data` is an Arrow array or stream, by the Arrow PyCapsule protocol."""
    return hasattr(data, "__arrow_c_array__") or hasattr(data, "__arrow_c_stream__")


# Read by a log without running code of the caller's, as are buffers and NumPy
# and Arrow arrays; any other iterable (a generator, a class of the caller's) is
# read into a list before the lock is taken. What is not iterable goes to the log,
# to be refused as the log alone refuses it.
_READ_AS_GIVEN = frozenset({list, tuple, range, str})


def drained[T](values: Iterable[T]) -> Iterable[T]:
    if (
        type(values) in _READ_AS_GIVEN
        or not hasattr(values, "__iter__")
        or hasattr(values, "__buffer__")
        or hasattr(values, "__array__")
        or is_arrow(values)
    ):
        return values
    return list(values)
