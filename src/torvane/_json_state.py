"""A StreamLog's state dictionary as JSON: written compact, read with bounds, and
checked field by field before a backend restores it.

Both backends' `to_json` and `from_json` and the command line's JSON files go through
here. `from_dict` refuses a wrongly typed field without naming it; this reader names
it, and then restores through the binary reader too, which refuses latency extremes
that contradict the bins, as `from_dict` does not. Every refusal is a ValueError of
one line.
"""

from __future__ import annotations

import json
from collections.abc import Collection
from typing import Any, Protocol, Self

from torvane._arguments import MAX_PRECISION, MAX_RESTORED_COUNTERS, STORE_CAPACITY

# The capacity limits of a state that from_dict restores.
MAX_COUNTERS = MAX_RESTORED_COUNTERS
_MAX_REGISTERS = 1 << MAX_PRECISION
_MAX_BINS = 2 * STORE_CAPACITY

# The largest valid state as compact JSON: a million counters at 2^63 - 1, each in
# a row of its own when the table is one counter wide; 2^18 two-digit registers;
# every bin with the longest key and count; a few kilobytes of keys and scalars.
_MAX_ROWS = MAX_COUNTERS
_COUNTER_TEXT = len("9223372036854775807,")
_BIN_TEXT = len('"-2147483648":9223372036854775807,')
_MAX_VALUES = MAX_COUNTERS + _MAX_ROWS + _MAX_REGISTERS + _MAX_BINS
_LARGEST_COMPACT_STATE = (
    MAX_COUNTERS * _COUNTER_TEXT
    + _MAX_ROWS * len("[],")
    + _MAX_REGISTERS * len("47,")
    + _MAX_BINS * _BIN_TEXT
    + 4096
)
# Other tools indent: every value, and the closing bracket of every row, on a line of
# its own, two spaces per level (jq, json.dumps(indent=2)): a line break and eight
# spaces at most, twelve bytes with room to spare.
_INDENTED_LINE = 12
MAX_STATE_BYTES = _LARGEST_COMPACT_STATE + (_MAX_VALUES + _MAX_ROWS) * _INDENTED_LINE
# Checked before parsing, since parsed values cost far more than their text: a state
# has this many values at most, and few lists and objects.
_MAX_SEPARATORS = _MAX_VALUES + 64
_MAX_LISTS = _MAX_ROWS + 2
_MAX_OBJECTS = 6
_BOUNDS = (_MAX_SEPARATORS, _MAX_LISTS, _MAX_OBJECTS)

_U64 = (0, 2**64 - 1, "an integer from 0 to 2^64-1")
_I64 = (-(2**63), 2**63 - 1, "an integer from -2^63 to 2^63-1")
_I32 = (-(2**31), 2**31 - 1, "an integer from -2^31 to 2^31-1")
_U8 = (0, 255, "an integer from 0 to 255")

_TOP_KEYS = ("version", "total", "deterministic", "latency", "uniques", "events")
_LATENCY_KEYS = ("alpha", "zero_count", "count", "min", "max", "positive", "negative")
_UNIQUES_KEYS = ("precision", "registers")
_EVENTS_KEYS = ("width", "depth", "total", "table")


class _Restorable(Protocol):
    """A StreamLog class of either backend."""

    @classmethod
    def from_dict(cls, state: dict[str, Any], /) -> Self: ...

    @classmethod
    def from_bytes(cls, data: bytes, /) -> Self: ...

    def to_bytes(self) -> bytes: ...


def compact(state: dict[str, Any]) -> str:
    """A state as compact JSON; ValueError for one holding NaN or infinity, which no
    StreamLog does."""
    return json.dumps(state, separators=(",", ":"), allow_nan=False)


def from_json[T: _Restorable](cls: type[T], data: str | bytes | bytearray) -> T:
    return restore(cls, parse(data))


def parse(data: str | bytes | bytearray) -> dict[str, Any]:
    """The JSON object of a state, with no field checked yet."""
    if any(count > bound for count, bound in zip(_counts(data), _BOUNDS, strict=True)):
        raise ValueError("more values than a saved state holds")
    try:
        state = json.loads(
            data if isinstance(data, str) else data.decode("utf-8"),
            object_pairs_hook=_unique_keys,
            parse_constant=_refuse_constant,
        )
    except (ValueError, RecursionError) as error:
        raise ValueError(str(error)) from None
    if not isinstance(state, dict):
        raise ValueError("the JSON is not an object")
    return state


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    # A key given twice means two states: other readers keep the first, json the last.
    mapping = dict(pairs)
    if len(mapping) < len(pairs):
        seen: set[str] = set()
        for key, _ in pairs:
            if key in seen:
                raise ValueError(f"key {_shown(key)} is given more than once")
            seen.add(key)
    return mapping


def _refuse_constant(name: str) -> Any:
    # No log holds NaN or infinity, and to_json writes neither.
    raise ValueError(f"{name} is not JSON")


def _counts(data: str | bytes | bytearray) -> tuple[int, int, int]:
    """The separators, lists and objects of a JSON text."""
    if isinstance(data, str):
        return data.count(","), data.count("["), data.count("{")
    if isinstance(data, bytes | bytearray):
        return data.count(b","), data.count(b"["), data.count(b"{")
    raise TypeError(f"a JSON state is str, bytes or bytearray, not {type(data).__name__}")


def restore[T: _Restorable](cls: type[T], state: dict[str, Any]) -> T:
    """The log of a parsed state, after checking its every field."""
    _check_layout(state)
    try:
        # from_dict keeps latency extremes that contradict the bins; the binary reader
        # refuses them.
        return cls.from_bytes(cls.from_dict(state).to_bytes())
    except (TypeError, RuntimeError, OverflowError) as error:
        raise ValueError(str(error)) from None


# ---- the layout, field by field -----------------------------------------------------


def _check_layout(state: dict[str, Any]) -> None:
    """Refuses a missing, unknown or wrongly typed field, naming it."""
    _check_keys(state, None, _TOP_KEYS, optional=("version",))
    _integer(state["total"], "total", _U64)
    deterministic = state["deterministic"]
    if type(deterministic) is not bool:
        raise ValueError(f"deterministic must be true or false, not {_shown(deterministic)}")
    latency = _section(
        state, "latency", _LATENCY_KEYS, optional=("min", "max") if _count_is_zero(state) else ()
    )
    _number(latency["alpha"], "latency.alpha")
    _integer(latency["zero_count"], "latency.zero_count", _I64)
    _integer(latency["count"], "latency.count", _U64)
    for key in ("min", "max"):
        if latency["count"] != 0:
            _number(latency[key], f"latency.{key}")
    for key in ("positive", "negative"):
        bins = latency[key]
        if not isinstance(bins, dict):
            raise ValueError(f"latency.{key} must be an object, not {_shown(bins)}")
        for index, count in bins.items():
            _integer(count, f"latency.{key}[{json.dumps(index)}]", _I64)
    uniques = _section(state, "uniques", _UNIQUES_KEYS)
    _integer(uniques["precision"], "uniques.precision", _U8)
    _integers(_list(uniques["registers"], "uniques.registers"), "uniques.registers", _I32)
    events = _section(state, "events", _EVENTS_KEYS)
    for key, bounds in (("width", _U64), ("depth", _U64), ("total", _I64)):
        _integer(events[key], f"events.{key}", bounds)
    for number, row in enumerate(_list(events["table"], "events.table")):
        field = f"events.table[{number}]"
        _integers(_list(row, field), field, _I64)


def _count_is_zero(state: dict[str, Any]) -> bool:
    latency = state.get("latency")
    return isinstance(latency, dict) and latency.get("count") == 0


def _check_keys(
    mapping: dict[str, Any], section: str | None, keys: tuple[str, ...], optional: Collection[str]
) -> None:
    for key in keys:
        if key not in mapping and key not in optional:
            raise ValueError(f"missing key {key if section is None else f'{section}.{key}'}")
    for key in mapping:
        if key not in keys:
            raise ValueError(
                f"unknown key {_shown(key)}" + ("" if section is None else f" in {section}")
            )


def _section(
    state: dict[str, Any], key: str, keys: tuple[str, ...], optional: Collection[str] = ()
) -> dict[str, Any]:
    section = state[key]
    if not isinstance(section, dict):
        raise ValueError(f"{key} must be an object, not {_shown(section)}")
    _check_keys(section, key, keys, optional)
    return section


def _list(value: Any, field: str) -> list[Any]:
    if not isinstance(value, list):
        raise ValueError(f"{field} must be a list, not {_shown(value)}")
    return value


def _integer(value: Any, field: str, bounds: tuple[int, int, str]) -> None:
    low, high, kind = bounds
    if type(value) is not int or not low <= value <= high:
        raise ValueError(f"{field} must be {kind}, not {_shown(value)}")


def _integers(values: list[Any], field: str, bounds: tuple[int, int, str]) -> None:
    low, high, _ = bounds
    # The common case in one pass of builtins: a table may hold a million counters.
    if values and not (
        {type(value) for value in values} == {int} and low <= min(values) and max(values) <= high
    ):
        for position, value in enumerate(values):
            _integer(value, f"{field}[{position}]", bounds)


def _number(value: Any, field: str) -> None:
    try:
        if type(value) in (int, float):
            float(value)
            return
    except OverflowError:
        pass
    raise ValueError(f"{field} must be a number, not {_shown(value)}")


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:40] + "..."
