"""Reading a state dictionary, as bindings/state_dict.cpp reads it."""

from __future__ import annotations

import re
from array import array
from collections.abc import Callable, Iterable, Iterator
from typing import (
    Any,
    cast,
)

from torvane._arguments import (
    I32_MAX,
    I32_MIN,
    as_float,
    as_int32,
    as_int64,
    as_uint64,
    cast_value,
)
from torvane._pure.count_min_sketch import PythonCountMinSketch
from torvane._pure.ddsketch import DDSketchState

STATE_VERSION = 1


_KEY_PATTERN = re.compile(r"[ \t\n\x0b\x0c\r]*([+-]?[0-9]+)")


def section_of(mapping: dict[Any, object], key: str) -> dict[Any, object]:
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


def read_value[T](mapping: dict[Any, object], key: str, convert: Callable[[object], T]) -> T:
    return cast_value(convert, mapping[key])


def _parse_bin_key(key: str) -> int:
    # strtol's reading of the text first (leading white space, a sign, ASCII digits),
    # then the demand that the text be exactly the shortest form of what was read.
    match = _KEY_PATTERN.match(key)
    try:
        index = int(match.group(1)) if match else None
    except ValueError:  # more digits than int() takes: out of range all the same
        index = None
    if index is None or not I32_MIN <= index <= I32_MAX:
        raise ValueError("Invalid DDSketch bucket key")
    if key != str(index):
        raise ValueError("DDSketch bucket keys must be canonical integer strings")
    return index


def _bin_key(key: object) -> int:
    if isinstance(key, int):
        return cast_value(as_int32, key)
    if isinstance(key, str):
        return _parse_bin_key(key)
    raise ValueError("DDSketch bucket keys must be integers or canonical integer strings")


def _read_store(section: dict[Any, object]) -> list[tuple[int, int]]:
    """The bins of one bin map, sorted by index and then by count."""
    bins = []
    # The entries as they are now: converting a value can run code that changes the
    # map, and a subclass's items() is not called.
    for key, value in list(dict.items(section)):
        count = cast_value(as_int64, value)
        bins.append((_bin_key(key), count))
    return sorted(bins)


def read_latency(section: dict[Any, object], alpha: float) -> DDSketchState:
    # alpha has been read once already: reading it again could run a caller's
    # conversion twice.
    zero_count = read_value(section, "zero_count", as_int64)
    count = read_value(section, "count", as_uint64)
    minimum = maximum = 0.0
    if count != 0:
        minimum = read_value(section, "min", as_float)
        maximum = read_value(section, "max", as_float)
    positive = _read_store(section_of(section, "positive"))
    negative = _read_store(section_of(section, "negative"))
    return DDSketchState(alpha, zero_count, count, minimum, maximum, positive, negative)


def read_registers(section: dict[Any, object], precision: int) -> bytearray:
    registers = _sequence(section["registers"])
    if len(registers) != 1 << precision:
        raise ValueError("HyperLogLog register count mismatch")
    result = bytearray()
    for value in _items(registers):
        register = cast_value(as_int32, value)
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
        counters += [cast_value(as_int64, counter) for counter in _items(row)]
    # A list whose length lied is refused by restore_table.
    return array("q", counters)


def restore_events(events: PythonCountMinSketch, section: dict[Any, object]) -> None:
    total = read_value(section, "total", as_int64)
    events.restore_table(total, _read_table(section["table"], events.width, events.depth))


def check_version(state: dict[str, object]) -> None:
    version = state.get("version", STATE_VERSION)
    if type(version) is not int or version != STATE_VERSION:
        raise ValueError(f"Unsupported state version: {version!r}")
