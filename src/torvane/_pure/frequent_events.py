"""The most frequent names of a stream, as core/frequent_events.hpp/.cpp keeps them.

A weighted Misra-Gries summary of at most `capacity` counters, mergeable; the
guarantee and the cut of long names are those of the core, described in its header
and in docs/frequent-events.md. Names are bytes here as there.
"""

from __future__ import annotations

import heapq
from collections.abc import Buffer, Callable, Iterable
from typing import NamedTuple, Self

from torvane._arguments import (
    DEFAULT_FREQUENT_CAPACITY,
    FREQUENT_MAX_CAPACITY,
    I64_MAX,
    MAX_NAME_BYTES,
    Unconvertible,
    frequent_capacity,
    name_bytes,
    name_count,
    top_count,
)
from torvane._pure import frequent_events_state
from torvane._pure.bulk import read_column, refuse_unreadable
from torvane._pure.locked import Locked


class FrequentItem(NamedTuple):
    """A kept name and the bounds of its count: lower <= count <= upper."""

    name: str
    lower: int
    upper: int


def top_items(items: list[FrequentItem], k: object) -> list[FrequentItem]:
    """The first k of the ranked items (all of them for k None)."""
    count = top_count(k)
    return items if count is None else items[:count]


def frequent_repr(name: str, capacity: int, total: int, error: int, size: int) -> str:
    return f"{name}(capacity={capacity}, total={total}, maximum_error={error}, names={size})"


def item_name(name: bytes) -> str:
    """A stored name as top() shows it: bytes that are not UTF-8 as lone surrogates."""
    return name.decode("utf-8", "surrogateescape")


# ---- the name cut


def _sequence_length(name: bytes, at: int) -> int:
    """The length of the UTF-8 sequence at `at`, or 0 when its lead byte or one of the
    continuation bytes it announces is not one."""
    lead = name[at]
    if lead < 0x80:
        return 1
    if lead & 0xE0 == 0xC0:
        length = 2
    elif lead & 0xF0 == 0xE0:
        length = 3
    elif lead & 0xF8 == 0xF0:
        length = 4
    else:
        return 0
    if length > len(name) - at:
        return 0
    if any(byte & 0xC0 != 0x80 for byte in name[at + 1 : at + length]):
        return 0
    return length


def stored_name(name: bytes) -> bytes:
    """What the sketch keeps of a name: at most MAX_NAME_BYTES, cut before the
    character that straddles the cut, or at the cut itself once a byte that does not
    begin a well-formed sequence comes first."""
    if len(name) <= MAX_NAME_BYTES:
        return name
    at = 0
    while True:
        length = _sequence_length(name, at)
        if length == 0:
            return name[:MAX_NAME_BYTES]
        if at + length > MAX_NAME_BYTES:
            return name[:at]
        at += length


def _batch_name(item: object) -> bytes:
    try:
        return stored_name(name_bytes(item, "add_batch"))
    except TypeError:
        raise Unconvertible from None


# ---- saved states


def state_fault(capacity: int, total: int, error: int, counters: list[tuple[bytes, int]]) -> str:
    """The first fault of a saved state, or "" for one a sketch could hold, checked in
    the core's order."""
    if not 1 <= capacity <= FREQUENT_MAX_CAPACITY:
        return f"capacity {capacity} is out of range 1 .. {FREQUENT_MAX_CAPACITY}"
    if len(counters) > capacity:
        return f"{len(counters)} names, more than the capacity {capacity}"
    if total < 0:
        return "the total is negative"
    if error < 0:
        return "the maximum error is negative"
    budget = total
    for i, (name, count) in enumerate(counters):
        if len(name) > MAX_NAME_BYTES:
            return f"name {i} is longer than {MAX_NAME_BYTES} bytes"
        if i > 0 and not counters[i - 1][0] < name:
            return f"name {i} does not follow name {i - 1} in byte order"
        if count < 1:
            return f"name {i} has a count below 1"
        if count > budget:
            return "the counts exceed the total"
        budget -= count
    if error > budget // (capacity + 1):
        return "the maximum error exceeds what the total allows"
    return ""


# ---- the sketch


class PythonFrequentEvents(Locked):
    """The most frequent names of a stream, with bounds on their counts, in pure
    Python: the same results, bytes and messages as torvane.FrequentEvents."""

    # Each counter is kept as its lower bound plus the error, as in the core, so
    # that taking an amount from every counter is adding it to the error. The heap
    # holds one (value, name) per counter, whose value may lag behind the counter's
    # (an add only raises it): the smallest is found by bringing the top up to date
    # until it is.
    __slots__ = ("_capacity", "_error", "_heap", "_total", "_values")

    def __init__(self, capacity: int = DEFAULT_FREQUENT_CAPACITY) -> None:
        self._capacity = frequent_capacity(capacity)
        self._total = 0
        self._error = 0
        self._values: dict[bytes, int] = {}
        self._heap: list[tuple[int, bytes]] = []

    @property
    def capacity(self) -> int:
        return self._capacity

    @property
    def total(self) -> int:
        return self._total

    @property
    def maximum_error(self) -> int:
        return self._error

    def __len__(self) -> int:
        return len(self._values)

    def add(self, name: str | bytes, count: int = 1) -> None:
        """Count name count times; a name longer than 256 bytes as its first 256 (cut
        back to a whole character)."""
        self._add(stored_name(name_bytes(name, "add")), name_count(count))

    def add_batch(self, names: Iterable[str | bytes]) -> None:
        """Count each name once, all or nothing."""
        column = read_column(names, _batch_name, names=True)
        refuse_unreadable("add_batch", column, None, self._check_room)
        self._check_room(len(column.values))
        for name in column.values:
            self._add(name, 1)

    def _check_room(self, amount: int) -> None:
        if self._total > I64_MAX - amount:
            raise OverflowError("FrequentEvents: total overflow")

    def _add(self, name: bytes, weight: int) -> None:
        self._check_room(weight)
        value = self._values.get(name)
        if value is not None:
            self._values[name] = value + weight
        elif len(self._values) < self._capacity:
            self._insert(name, self._error + weight)
        else:
            taken = min(self._current_top() - self._error, weight)
            if weight > taken:
                self._insert(name, self._error + weight)
            self._error += taken
            self._drop_empty()
        self._total += weight

    def _insert(self, name: bytes, value: int) -> None:
        self._values[name] = value
        heapq.heappush(self._heap, (value, name))

    def _current_top(self) -> int:
        heap, values = self._heap, self._values
        while (value := values[heap[0][1]]) != heap[0][0]:
            heapq.heapreplace(heap, (value, heap[0][1]))
        return heap[0][0]

    def _drop_empty(self) -> None:
        while self._heap and self._current_top() <= self._error:
            del self._values[heapq.heappop(self._heap)[1]]

    def merge(self, other: PythonFrequentEvents) -> None:
        """Add the counts of other, of the same capacity; the guarantee holds for the
        summed totals."""
        if not isinstance(other, PythonFrequentEvents):
            raise TypeError(f"merge(): other must be a FrequentEvents, not {other!r}")
        if other._capacity != self._capacity:
            raise ValueError("FrequentEvents::merge: capacities must match")
        if self._total > I64_MAX - other._total:
            raise OverflowError("FrequentEvents: total overflow during merge")
        summed = dict(self._counters())
        for name, count in other._counters():
            summed[name] = summed.get(name, 0) + count
        taken = 0
        if len(summed) > self._capacity:
            taken = sorted(summed.values(), reverse=True)[self._capacity]
        error = self._error + other._error + taken
        self._restore(
            self._total + other._total,
            error,
            [(name, count - taken) for name, count in summed.items() if count > taken],
        )

    def _counters(self) -> list[tuple[bytes, int]]:
        """Every name and its lower bound, by name."""
        return sorted((name, value - self._error) for name, value in self._values.items())

    def _restore(self, total: int, error: int, counters: list[tuple[bytes, int]]) -> None:
        self._total, self._error = total, error
        self._values = {name: count + error for name, count in counters}
        self._heap = [(v, n) for n, v in self._values.items()]
        heapq.heapify(self._heap)

    def items(self) -> list[tuple[str, int, int]]:
        """(name, lower, upper) of every kept name, the largest lower bound first, ties
        by name."""
        error = self._error
        ranked = sorted(self._values.items(), key=lambda entry: (error - entry[1], entry[0]))
        return [(item_name(name), value - error, value) for name, value in ranked]

    def top(self, k: int | None = None) -> list[FrequentItem]:
        """The k most frequent names kept (all for None), the largest lower bound first."""
        return top_items([FrequentItem(*item) for item in self.items()], k)

    # -- binary state

    def to_bytes(self) -> bytes:
        """The binary state, the same bytes as torvane.FrequentEvents writes."""
        return frequent_events_state.frequent_events_bytes(
            self._capacity, self._total, self._error, self._counters()
        )

    @classmethod
    def from_bytes(cls, data: Buffer) -> Self:
        """Rebuild a sketch from to_bytes output, with the core reader's checks."""
        capacity, total, error, counters = frequent_events_state.read_frequent_events(
            data, state_fault
        )
        restored = cls(capacity)
        restored._restore(total, error, counters)
        return restored

    def __reduce__(self) -> tuple[Callable[[bytes], PythonFrequentEvents], tuple[bytes]]:
        return type(self).from_bytes, (self.to_bytes(),)

    # -- operators: the same meaning as on the package's classes

    __hash__ = None  # type: ignore[assignment]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PythonFrequentEvents):
            return NotImplemented
        return self.to_bytes() == other.to_bytes()

    def __add__(self, other: object) -> Self:
        if not isinstance(other, PythonFrequentEvents):
            return NotImplemented
        return self._merged(self, other)

    def __radd__(self, other: object) -> Self:
        # sum() starts from the int 0.
        if type(other) is int and other == 0:
            return self._merged(self)
        if not isinstance(other, PythonFrequentEvents):
            return NotImplemented
        return self._merged(other, self)

    def __iadd__(self, other: object) -> Self:
        if not isinstance(other, PythonFrequentEvents):
            return NotImplemented
        self.merge(other)
        return self

    def _merged(self, *parts: PythonFrequentEvents) -> Self:
        result = type(self)(self._capacity)
        for part in parts:
            result.merge(part)
        return result

    def __repr__(self) -> str:
        return frequent_repr(
            type(self).__name__, self._capacity, self._total, self._error, len(self._values)
        )
