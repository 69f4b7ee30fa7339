"""Arguments and state values as the C++ module reads them, and its types' limits.

The C++ module converts floats with pybind11's caster (implicit conversion allowed)
and integers with a strict caster of its own, for arguments and state values alike.
These functions accept exactly what those casters accept, so both backends refuse
the same values.
"""

from __future__ import annotations

import operator
import sys
from collections.abc import Callable
from typing import (
    SupportsFloat,
    SupportsIndex,
    cast,
)

_U64_MAX = 2**64 - 1
_I64_MAX = 2**63 - 1
_I32_MIN = -(2**31)
_I32_MAX = 2**31 - 1
_MASK64 = _U64_MAX
_TWO_POW_64 = 18446744073709551616.0

_MAX_FINITE = sys.float_info.max
_MIN_POSITIVE = 5e-324
_EPSILON = sys.float_info.epsilon


class _Unconvertible(Exception):
    """A value that the matching pybind11 caster would not load."""


def _has_slot(value: object, name: str) -> bool:
    return hasattr(type(value), name)


def _as_float(value: object) -> float:
    # PyFloat_AsDouble: a float's own value (a subclass's __float__ is not called),
    # else a float conversion or an index conversion, never text.
    if isinstance(value, float):
        return float.__float__(value)
    # The extension's float argument refuses text outright, NumPy's str_ and bytes_
    # scalars included, although their __float__ would parse it.
    if isinstance(value, str | bytes):
        raise _Unconvertible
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
