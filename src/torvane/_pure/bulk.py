"""Bulk input: what the native bulk reader does, in Python.

An iterable, a NumPy array or an Arrow column (read through pyarrow, which must then
be installed) becomes Python values, the first unreadable one recorded with its
position, in the same words.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Buffer, Callable, Iterable
from typing import (
    Any,
    cast,
)

from torvane._arguments import Unconvertible, as_bytes, as_float, as_uint64, is_arrow
from torvane._pure.arrow import (
    COUNT_FORMATS,
    ITEM_FORMATS,
    LATENCY_FORMATS,
    NAME_FORMATS,
    arrow_elements,
)
from torvane._pure.hashing import fnv1a, integer_bytes, item_hash


def batch_values(values: Iterable[object]) -> Column[float]:
    """Every value as a float, gathered before anything is added; after an
    unreadable one, those before it."""
    if (masked := _first_masked(values)) is not None:
        before = cast(Iterable[object], cast(Any, values)[:masked])
        return _null_after(batch_values(before), masked)
    if isinstance(values, Buffer):
        return _buffer_values(values)
    numbers: list[float] = []
    for position, value in enumerate(values):
        if type(value) is float:
            numbers.append(value)
            continue
        try:
            numbers.append(as_float(value))
        except Unconvertible:
            return Column(numbers, _Failure(position, False, repr(value)))
    return Column(numbers, None)


# The dtype kinds that NumPy casts to float64 as float() converts each value:
# bools, signed and unsigned integers, floats.
_NUMBER_KINDS = "biuf"


def _buffer_values(values: Buffer) -> Column[float]:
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
    if probe.dtype.kind == "O":
        return batch_values(probe.tolist())
    # Text, complex numbers, dates and durations are no latencies: the first is refused.
    if probe.dtype.kind not in _NUMBER_KINDS:
        return Column([], _Failure(0, False, repr(probe[0])) if len(probe) else None)
    # Converted from the checked array, not exported again: a second export could
    # have another shape.
    try:
        converted = numpy.asarray(probe, dtype=numpy.float64)
    except Exception:
        raise ValueError(
            "NumPy batch input cannot be converted to contiguous float64 values"
        ) from None
    numbers: list[float] = converted.tolist()
    return Column(numbers, None)


def _first_masked(data: Any) -> int | None:
    """The position of the first masked entry of a one-dimensional NumPy masked array:
    its nulls, which are read as such rather than as the values beneath the mask. A
    masked array cannot exist before numpy.ma is imported."""
    masked_arrays = sys.modules.get("numpy.ma")
    if masked_arrays is None or not isinstance(data, masked_arrays.MaskedArray) or data.ndim != 1:
        return None
    positions = masked_arrays.getmaskarray(data).nonzero()[0]
    return int(positions[0]) if len(positions) else None


def _null_after[T](column: Column[T], position: int) -> Column[T]:
    """What was read of the entries before a masked one, and then that null."""
    if column.failure is None:
        column.failure = _Failure(position, True, "")
    return column


def event_key(item: object) -> int:
    if isinstance(item, (str, bytes, bytearray)):
        return fnv1a(as_bytes(item))
    return as_uint64(item)


def unique_hash(item: object) -> int:
    if isinstance(item, (str, bytes, bytearray)):
        return item_hash(as_bytes(item))
    return item_hash(integer_bytes(as_uint64(item)))


class _Failure:
    __slots__ = ("detail", "null", "position")

    def __init__(self, position: int, null: bool, detail: str) -> None:
        self.position = position
        self.null = null
        self.detail = detail


class Column[T]:
    """The values read, in order; after a failure, those before it."""

    __slots__ = ("failure", "values")

    def __init__(self, values: list[T], failure: _Failure | None) -> None:
        self.values = values
        self.failure = failure


def _elements(data: Iterable[object], kinds: str) -> list[object]:
    if type(data).__module__ == "numpy" and hasattr(data, "ndim"):
        array: Any = data
        if array.ndim != 1:
            raise ValueError("NumPy batch input must be one-dimensional")
        # Arrays of the kinds the native reader reads in place are read by value, as
        # Python ints, str and bytes; others by their elements, NumPy's scalars, which
        # a refusal shows as such.
        if array.dtype.kind in kinds and array.dtype.isnative:
            return cast(list[object], array.tolist())
    return list(data)


def read_column[T](
    data: Iterable[object],
    convert: Callable[[object], T],
    items: bool = False,
    latencies: bool = False,
    names: bool = False,
) -> Column[T]:
    if (items or names) and isinstance(data, (str, bytes, bytearray)):
        raise TypeError("Expected a collection of items, not a single str or bytes")
    if (masked := _first_masked(data)) is not None:
        before = cast(Iterable[object], cast(Any, data)[:masked])
        return _null_after(read_column(before, convert, items, latencies, names), masked)
    arrow = is_arrow(data)
    formats = (
        NAME_FORMATS
        if names
        else ITEM_FORMATS
        if items
        else LATENCY_FORMATS
        if latencies
        else COUNT_FORMATS
    )
    values: list[T] = []
    # Items are integers or text; names text alone; counts integers alone.
    kinds = "SU" if names else "iuSU" if items else "iu"
    for position, element in enumerate(
        arrow_elements(data, formats) if arrow else _elements(data, kinds)
    ):
        if arrow and element is None:
            return Column(values, _Failure(position, True, ""))
        try:
            values.append(convert(element))
        except Unconvertible:
            return Column(values, _Failure(position, False, repr(element)))
    return Column(values, None)


def refuse_unreadable(
    method: str,
    items: Column[Any],
    counts: Column[Any] | None,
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
