"""The StreamLog in pure Python, as core/stream_log.hpp/.cpp builds it.

`_PythonStreamLog` is a complete StreamLog: the same constructor, methods, answers,
errors and messages as the C++ `StreamLog`, bit for bit. It is the reference the C++
classes are checked against, and `StreamLog.from_dict` runs every saved state
through it first, so its checks of a state dictionary are the ones users see. NumPy
is imported only when `add_batch` is given an object that exports a buffer.
"""

from __future__ import annotations

import math
from collections.abc import Buffer, Callable, Iterable
from typing import (
    TYPE_CHECKING,
    Self,
    SupportsIndex,
    overload,
)

from torvane import _json_state
from torvane._arguments import (
    I64_MAX,
    MAX_RESTORED_COUNTERS,
    TWO_POW_64,
    U64_MAX,
    Float,
    LatencyBins,
    argument,
    as_bool,
    as_float,
    as_int64,
    as_uint8,
    as_uint64,
    check_latency_value,
    is_arrow,
    query_answers,
    query_points,
)
from torvane._pandas import numpy_floats
from torvane._pure import binary_state, queries
from torvane._pure.bulk import (
    batch_values,
    event_key,
    read_column,
    refuse_unreadable,
    unique_hash,
)
from torvane._pure.count_min_sketch import PythonCountMinSketch
from torvane._pure.ddsketch import PythonDDSketch
from torvane._pure.dispatch import overloaded_item
from torvane._pure.hashing import fnv1a
from torvane._pure.hyperloglog import PythonHyperLogLog
from torvane._pure.locked import Locked
from torvane._pure.state_dict import (
    STATE_VERSION,
    check_version,
    read_latency,
    read_registers,
    read_value,
    restore_events,
    section_of,
)

if TYPE_CHECKING:
    from torvane._arguments import Array, FloatArray

__all__ = ["LatencyBins", "_PythonStreamLog"]


# ---- reporting ---------------------------------------------------------------------------


def memory_text(kb: float) -> str:
    """The memory figure of `repr`: kb truncated (not rounded) to two decimals, "%f",
    then six characters, or every integer digit once there are more than six."""
    truncated = math.trunc(kb * 100.0) / 100.0
    text = f"{truncated:f}"
    return text[: max(6, text.index("."))]


# ---- the StreamLog -------------------------------------------------------------------------
#
# Pairs with core/stream_log.hpp/.cpp.


class _PythonStreamLog(Locked):
    """Streaming analytics in constant memory, in pure Python.

    Latencies go into a logarithmic quantile sketch, events with counts into a
    Count-Min table and identifiers into a HyperLogLog; one unsigned 64-bit running
    total counts the latencies and the event counts. Every failed call leaves the
    object as it was, and every public call is whole to other threads.
    """

    __slots__ = ("_deterministic", "_events", "_latency", "_total", "_uniques")

    def __init__(
        self,
        relative_accuracy: float = 0.01,
        hll_precision: int = 10,
        cms_width: int = 2048,
        cms_depth: int = 5,
    ) -> None:
        accuracy = argument(as_float, relative_accuracy, "__init__")
        precision = argument(as_uint8, hll_precision, "__init__")
        width = argument(as_uint64, cms_width, "__init__")
        depth = argument(as_uint64, cms_depth, "__init__")
        self._latency = PythonDDSketch(accuracy)
        self._events = PythonCountMinSketch(width, depth)
        self._uniques = PythonHyperLogLog(precision)
        self._total = 0
        self._deterministic = False

    # -- latencies

    def add_latency(self, value: float) -> None:
        """Add a latency measurement."""
        number = argument(as_float, value, "add_latency")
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
        values = numpy_floats(values)
        floats = (
            read_column(values, as_float, latencies=True)
            if is_arrow(values)
            else batch_values(values)
        )
        if counts is None:
            refuse_unreadable(
                "add_batch", floats, None, lambda n: self._added_latencies(floats.values[:n], None)
            )
            self._add_latency_batch(floats.values)
            return
        read = read_column(counts, as_uint64)
        refuse_unreadable(
            "add_batch",
            floats,
            read,
            lambda n: self._added_latencies(floats.values[:n], read.values[:n]),
        )
        self._latency, self._total = self._added_latencies(floats.values, read.values)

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
    ) -> tuple[PythonDDSketch, int]:
        """The latency sketch and total after add_latency for each number, weights[i]
        times, made on a copy: the C++ add_weighted_latencies, without the change."""
        work = self._latency.copy()
        total = self._total
        for i, number in enumerate(numbers):
            weight = 1 if weights is None else weights[i]
            if math.isfinite(number) and weight != 0:
                if total > U64_MAX - weight:
                    raise OverflowError("StreamLog: total_events overflow")
                total += weight
            work.add(number, weight)
        return work, total

    def percentile(self, q: float) -> float:
        return self._latency.quantile(argument(as_float, q, "percentile"))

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
        threshold = argument(as_float, threshold, "count_greater_than")
        check_latency_value(threshold)
        latency = self._latency
        if latency.count == 0 or threshold >= latency.max:
            return 0
        if threshold < latency.min:
            return latency.count
        if threshold < 0.0:
            below = latency.negative.total_up_to(latency.bin_index(-threshold))
            return below + latency.zero_count + latency.positive.total()
        if threshold == 0.0:
            return latency.positive.total()
        return latency.positive.total_from(latency.bin_index(threshold))

    # An array is iterable too; the first overload that matches wins.
    @overload
    def quantiles(self, qs: Array) -> FloatArray: ...  # type: ignore[overload-overlap]

    @overload
    def quantiles(self, qs: Iterable[Float]) -> list[float]: ...

    def quantiles(self, qs: Array | Iterable[Float]) -> FloatArray | list[float]:
        points, shape = query_points(qs, "quantiles")
        return query_answers(queries.quantiles(self._latency, points), shape)

    def rank(self, value: Float) -> int:
        return queries.rank(self._latency, argument(as_float, value, "rank"))

    @overload
    def cdf(self, values: Array) -> FloatArray: ...  # type: ignore[overload-overlap]

    @overload
    def cdf(self, values: Iterable[Float]) -> list[float]: ...

    def cdf(self, values: Array | Iterable[Float]) -> FloatArray | list[float]:
        points, shape = query_points(values, "cdf")
        return query_answers(queries.cdf(self._latency, points), shape)

    def count_between(self, low: Float, high: Float) -> int:
        return queries.count_between(
            self._latency,
            argument(as_float, low, "count_between"),
            argument(as_float, high, "count_between"),
        )

    def mean(self) -> float:
        return queries.mean(self._latency)

    def bins(self) -> LatencyBins:
        return queries.bins(self._latency)

    # -- events and identifiers

    @overload
    def add_event(self, name: str | bytes | bytearray, count: SupportsIndex = 1) -> None: ...

    @overload
    def add_event(self, key: SupportsIndex, count: SupportsIndex = 1) -> None: ...

    def add_event(self, *args: object, **kwargs: object) -> None:
        event, (count,) = overloaded_item("add_event", args, kwargs, ("name", "key"), {"count": 1})
        key = fnv1a(event) if isinstance(event, bytes) else event
        amount = argument(as_int64, count, "add_event")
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
        keys = read_column(names, event_key, items=True)
        if counts is None:
            refuse_unreadable("add_events", keys, None, lambda n: self._check_events(None, n))
            amounts = None
        else:
            read = read_column(counts, as_int64)
            refuse_unreadable(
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
            if total > U64_MAX - count:
                raise OverflowError("StreamLog: total_events overflow")
            if event_total > I64_MAX - count:
                raise OverflowError("CountMinSketch: total_count overflow")
            total += count
            event_total += count

    @overload
    def event_count(self, name: str | bytes | bytearray) -> int: ...

    @overload
    def event_count(self, key: SupportsIndex) -> int: ...

    def event_count(self, *args: object, **kwargs: object) -> int:
        event, _ = overloaded_item("event_count", args, kwargs, ("name", "key"))
        return self._events.estimate(fnv1a(event) if isinstance(event, bytes) else event)

    @overload
    def add_unique(self, item: str | bytes | bytearray) -> None: ...

    @overload
    def add_unique(self, id: SupportsIndex) -> None: ...

    def add_unique(self, *args: object, **kwargs: object) -> None:
        item, _ = overloaded_item("add_unique", args, kwargs, ("item", "id"))
        if isinstance(item, bytes):
            self._uniques.add_string(item)
        else:
            self._uniques.add_int(item)

    def add_uniques(self, items: Iterable[object]) -> None:
        """Add every item to the distinct count, all or nothing."""
        read = read_column(items, unique_hash, items=True)
        refuse_unreadable("add_uniques", read, None, lambda n: None)
        self._uniques.add_hashes(read.values)

    def unique_count(self) -> int:
        estimate = self._uniques.estimate()
        if estimate < 0.0:
            return 0
        rounded = estimate + 0.5
        # An estimate can pass 2^64 when every register is near its largest rank.
        if rounded >= TWO_POW_64:
            return U64_MAX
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
        if self._total > U64_MAX - amount:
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
        return f"StreamLog(events={self._total}, memory={memory_text(self.memory_kb())} KB)"

    # -- state dictionary

    def to_dict(self) -> dict[str, object]:
        latency = self._latency.get_state()
        empty = latency.count == 0
        return {
            "version": STATE_VERSION,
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
        check_version(state)
        deterministic = read_value(state, "deterministic", as_bool)
        latency = section_of(state, "latency")
        uniques = section_of(state, "uniques")
        events = section_of(state, "events")
        width = read_value(events, "width", as_uint64)
        depth = read_value(events, "depth", as_uint64)
        if depth == 0 or width == 0 or width > MAX_RESTORED_COUNTERS // depth:
            raise ValueError("CountMinSketch dimensions exceed bounded capacity")
        precision = read_value(uniques, "precision", as_uint8)
        alpha = read_value(latency, "alpha", as_float)

        restored = cls(alpha, precision, width, depth)
        restored._latency.set_state(read_latency(latency, alpha))
        restored._uniques.restore_registers(read_registers(uniques, precision))
        restore_events(restored._events, events)
        restored._total = read_value(state, "total", as_uint64)
        if restored._events.total_count + restored._latency.count != restored._total:
            raise ValueError("StreamLog total does not match latency and event totals")
        restored._deterministic = deterministic
        return restored

    def to_json(self) -> str:
        return _json_state.compact(self.to_dict())

    @classmethod
    def from_json(cls, data: str | bytes | bytearray) -> Self:
        """Rebuilds a StreamLog from `to_json` output, naming the field it refuses."""
        return _json_state.from_json(cls, data)

    # -- binary state

    def to_bytes(self) -> bytes:
        """The compact binary state, the same bytes as the C++ StreamLog writes."""
        return binary_state.stream_log_bytes(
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
        record = binary_state.read_stream_log(data)
        latency = record.latency
        restored = cls(latency.alpha, record.precision, record.width, record.depth)
        restored._latency.set_state(latency)
        restored._latency.check_extremes()
        # No registers: the zero form.
        restored._uniques.restore_registers(
            bytes(1 << record.precision) if record.registers is None else record.registers
        )
        restored._events.restore_table(
            record.events_total, binary_state.table_of(record.width, record.rows)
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
