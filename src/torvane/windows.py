"""Logs of recent time: a rolling window, and an interval recorder.

Both take a factory for their logs (the native StreamLog by default; the
pure-Python backend's class works as well) and a lock, so that threads may add
while another rotates, snapshots or asks. The clock, the factory and the
iteration of a batch run outside the lock, and the lock is re-entrant: code
timed into the object, or a signal handler that reads it, never waits on its
own thread.
"""

from __future__ import annotations

import math
import numbers
import sys
import threading
import time
from collections.abc import Callable, Iterable
from typing import SupportsFloat, SupportsIndex, cast, overload

from torvane._arguments import drained
from torvane._classes import StreamLog
from torvane._locks import fork_safe_lock
from torvane.facade import _PythonStreamLog

type Clock = Callable[[], float]
type Item = str | bytes | bytearray | SupportsIndex
# When an add or a query happens, as read before taking the lock.
type Reading = tuple[float, int]


def _seconds(reading: object) -> float:
    """A clock reading other than a float as a float: NaN when it is no number (a
    bool is a mistake, not a time)."""
    if isinstance(reading, bool) or not isinstance(reading, numbers.Real):
        return math.nan
    try:
        return float(reading)
    except OverflowError:  # an integer past the floats
        return math.inf


class _Recording[L: (StreamLog, _PythonStreamLog)]:
    """The add methods of a log, applied under the object's lock to the log that
    `_current` names at that moment."""

    _factory: Callable[[], L]
    _lock: threading.RLock

    def _start(self, factory: Callable[[], L] | None) -> None:
        self._factory = factory if factory is not None else cast(Callable[[], L], StreamLog)
        self._lock = fork_safe_lock(self)

    def _reading(self) -> Reading:
        return (0.0, 0)  # the recorder keeps no time

    def _current(self, reading: Reading) -> L:
        raise NotImplementedError

    def add_latency(self, value: float) -> None:
        """Add a latency measurement."""
        # Passed on as given, so that the log takes and refuses what it would alone.
        reading = self._reading()
        with self._lock:
            self._current(reading).add_latency(value)

    def add_batch(
        self, values: Iterable[SupportsFloat], counts: Iterable[SupportsIndex] | None = None
    ) -> None:
        """Add latencies from an iterable or a NumPy array, each counts[i] times when
        counts are given; all or nothing."""
        values = drained(values)
        counts = None if counts is None else drained(counts)
        reading = self._reading()
        with self._lock:
            self._current(reading).add_batch(values, counts)

    def add_events(
        self,
        names: Iterable[Item],
        counts: Iterable[SupportsIndex] | None = None,
    ) -> None:
        """Add one event per name, or counts[i] of names[i]; all or nothing."""
        names = drained(names)
        counts = None if counts is None else drained(counts)
        reading = self._reading()
        with self._lock:
            self._current(reading).add_events(names, counts)

    def add_uniques(self, items: Iterable[Item]) -> None:
        """Add every item to the distinct count, all or nothing."""
        items = drained(items)
        reading = self._reading()
        with self._lock:
            self._current(reading).add_uniques(items)

    def add_event(self, name: Item, count: SupportsIndex = 1) -> None:
        """Add `count` occurrences of an event (a name or an integer key)."""
        reading = self._reading()
        with self._lock:
            self._current(reading).add_event(name, count)

    def add_unique(self, item: Item) -> None:
        """Add an identifier to the distinct count."""
        reading = self._reading()
        with self._lock:
            self._current(reading).add_unique(item)


class RollingWindow[L: (StreamLog, _PythonStreamLog)](_Recording[L]):
    """The last `window` seconds of a stream, in `slices` logs rotated by the clock.

    Time is cut into slices of window / slices seconds from the window's creation;
    the live slices are the current one and the slices - 1 before it, so a query
    covers between window - window/slices and window seconds, and older adds are
    forgotten whole, a slice at a time. Queries answer over the live slices merged:
    exactly what one log fed only those adds would answer. Memory is slices + 1
    logs (the slices, and the merge of the sealed ones) whatever the traffic; each
    query builds one more log for the time it takes.

    The window follows the clock's movement either way: when the clock steps back
    past the start of the current slice (time.time under an NTP correction, say),
    it carries on from that slice rather than wait for the clock to catch up. A
    clock reading that is not a finite number raises ValueError.
    """

    @overload
    def __init__(
        self: RollingWindow[StreamLog],
        window: float = 60.0,
        slices: int = 6,
        *,
        clock: Clock = time.monotonic,
    ) -> None: ...

    @overload
    def __init__(
        self,
        window: float = 60.0,
        slices: int = 6,
        *,
        factory: Callable[[], L],
        clock: Clock = time.monotonic,
    ) -> None: ...

    def __init__(
        self,
        window: float = 60.0,
        slices: int = 6,
        *,
        factory: Callable[[], L] | None = None,
        clock: Clock = time.monotonic,
    ) -> None:
        if (
            isinstance(window, bool)
            or not isinstance(window, (int, float))
            or not math.isfinite(window)
            or window <= 0
        ):
            raise ValueError(
                f"RollingWindow: window must be a positive number of seconds, not {window!r}"
            )
        if isinstance(slices, bool) or not isinstance(slices, int) or slices < 1:
            raise ValueError(f"RollingWindow: slices must be a positive integer, not {slices!r}")
        self._window = float(window)
        self._width = self._window / slices
        # Narrower slices (none at all, or subnormal) would overflow the count of
        # slices passed within a second.
        if self._width < sys.float_info.min:
            raise ValueError(
                f"RollingWindow: slices of {self._width!r} seconds are too narrow "
                f"({window!r} seconds in {slices})"
            )
        self._clock = clock
        self._origin = self._slice_start = self._read_clock()
        self._start(factory)
        self._index = 0
        self._next_slice = self._origin + self._width
        # How many times the window has moved (rotated, or followed the clock back).
        self._moves = 0
        # While a rotation runs: the lock it runs under, and the slice it moves to.
        self._rotating: tuple[threading.RLock, int] | None = None
        self._slices: list[L] = [self._factory() for _ in range(slices)]
        self._sealed: L = self._factory()

    @property
    def window(self) -> float:
        """The length of the window in seconds."""
        return self._window

    @property
    def slices(self) -> int:
        """The number of logs the window is cut into."""
        return len(self._slices)

    def _reading(self) -> Reading:
        # The moves first: a reading taken before another thread moved the window
        # on is late, not a clock that stepped back.
        moves = self._moves
        return self._read_clock(), moves

    def _read_clock(self) -> float:
        reading = self._clock()
        now = reading if type(reading) is float else _seconds(reading)
        if not math.isfinite(now):
            raise ValueError(
                f"RollingWindow: the clock read {reading!r}, not a finite number of seconds"
            )
        return now

    def _current(self, reading: Reading) -> L:
        if self._rotating is not None:
            rotating = self._rotation_here()
            if rotating is not None:
                # A signal handler that interrupted a rotation adds to the slice it
                # moves to.
                return self._slices[rotating % len(self._slices)]
        now, moves = reading
        # Most calls fall inside the current slice: two comparisons.
        if not self._slice_start <= now < self._next_slice:
            self._follow(now, moves)
        return self._slices[self._index % len(self._slices)]

    def _rotation_here(self) -> int | None:
        """The slice of the rotation that this thread interrupted, if any. In a
        forked child the lock is a new one: a rotation cut off by the fork, whose
        index was never stored, is done again."""
        rotating = self._rotating
        return rotating[1] if rotating is not None and rotating[0] is self._lock else None

    def _follow(self, now: float, moves: int) -> None:
        """Moves the window on to the slice of `now`, read after `moves` moves."""
        origin = self._origin
        if now < self._slice_start:
            if moves != self._moves:
                return  # late: it goes in the current slice
            # The clock stepped back (an NTP correction, say): the window carries on
            # from the current slice rather than wait for the clock to catch up.
            origin -= self._slice_start - now
        index = self._slice_of(now, origin)
        if index > self._index:
            self._rotate(index, origin)
        elif origin != self._origin:
            self._moved_to(self._index, origin)

    def _moved_to(self, index: int, origin: float) -> None:
        self._origin, self._index, self._moves = origin, index, self._moves + 1
        self._slice_start = origin + index * self._width
        self._next_slice = self._slice_start + self._width

    def _slice_of(self, now: float, origin: float) -> int:
        position = (now - origin) / self._width
        if not math.isfinite(position):
            raise ValueError(
                f"RollingWindow: the clock read {now!r}, too far from the window's start "
                f"{origin!r} for slices of {self._width!r} seconds"
            )
        return math.floor(position)

    def _rotate(self, index: int, origin: float) -> None:
        slices = self._slices
        current = index % len(slices)
        self._rotating = (self._lock, index)
        try:
            # reset() keeps each log's allocation: memory stays put as time passes.
            # The new current slice first, so that adds from a signal handler go in.
            for back in range(min(index - self._index, len(slices))):
                slices[(index - back) % len(slices)].reset()
            self._sealed.reset()
            for position, log in enumerate(slices):
                if position != current:
                    self._sealed.merge(log)
            # Stored last: a rotation cut off (by a fork) is done again whole.
            self._moved_to(index, origin)
        finally:
            self._rotating = None

    def _live(self, reading: Reading) -> list[L]:
        """The logs whose merge is the window at the time of `reading`."""
        rotating = self._rotation_here()
        if rotating is None:
            current = self._current(reading)
            return [self._sealed, current]
        # A signal handler that interrupted a rotation, while the merge of the sealed
        # slices is rebuilt: the new current slice, and those that stay live (all the
        # others once the rotation has stored its index).
        count = len(self._slices)
        live = [self._slices[rotating % count]]
        for back in range(max(rotating - self._index, 1), count):
            live.append(self._slices[(rotating - back) % count])
        return live

    def merged(self) -> L:
        """A new log holding the live slices merged."""
        result = self._factory()
        reading = self._reading()
        with self._lock:
            for log in self._live(reading):
                result.merge(log)
        return result

    def percentile(self, q: float) -> float:
        """The quantile q (a fraction) of the latencies in the window."""
        return self.merged().percentile(q)

    def quantiles(self, qs: Iterable[float]) -> list[float]:
        """The quantile of each q in `qs` over the window, in one merge."""
        return self.merged().quantiles(list(qs))

    def p50(self) -> float:
        return self.merged().p50()

    def p95(self) -> float:
        return self.merged().p95()

    def p99(self) -> float:
        return self.merged().p99()

    def p999(self) -> float:
        return self.merged().p999()

    def count_greater_than(self, threshold: float) -> int:
        """The estimated number of latencies in the window above `threshold`."""
        return self.merged().count_greater_than(threshold)

    def event_count(self, name: Item) -> int:
        """The estimated count of an event in the window, never below the true one."""
        return self.merged().event_count(name)

    def unique_count(self) -> int:
        """The estimated number of distinct identifiers in the window."""
        return self.merged().unique_count()

    def latency_count(self) -> int:
        return self.merged().latency_count()

    def total_events(self) -> int:
        return self.merged().total_events()

    def __repr__(self) -> str:
        return (
            f"RollingWindow(window={self._window!r}, slices={len(self._slices)}, "
            f"total_events={self.total_events()})"
        )


class IntervalRecorder[L: (StreamLog, _PythonStreamLog)](_Recording[L]):
    """Adds go into the log of the current interval; `snapshot()` hands that log
    over and starts a new one, so that each add lands in exactly one snapshot."""

    @overload
    def __init__(self: IntervalRecorder[StreamLog]) -> None: ...

    @overload
    def __init__(self, *, factory: Callable[[], L]) -> None: ...

    def __init__(self, *, factory: Callable[[], L] | None = None) -> None:
        self._start(factory)
        self._log: L = self._factory()

    def _current(self, reading: Reading) -> L:
        return self._log

    def snapshot(self) -> L:
        """The log of the interval that ends now; a new interval starts empty."""
        # Built outside the lock: adds wait only for the swap.
        fresh = self._factory()
        with self._lock:
            ended, self._log = self._log, fresh
        return ended

    def __repr__(self) -> str:
        with self._lock:
            return f"IntervalRecorder(total_events={self._log.total_events()})"
