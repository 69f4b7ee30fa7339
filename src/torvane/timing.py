"""timer(): the elapsed milliseconds of a block or of each call, into a log."""

from __future__ import annotations

import contextvars
import functools
import inspect
import sys
import time
from collections.abc import Awaitable, Callable
from types import TracebackType
from typing import Any, Protocol, Self, cast

from torvane._locks import fork_safe_lock
from torvane.keyed import KeyedLogs


class Latencies(Protocol):
    """Anything that takes latencies: a StreamLog, a RollingWindow, a key's log."""

    def add_latency(self, value: float, /) -> None: ...


class _Entry:
    """A block entered and not yet left: its start (None when the clock failed),
    and the frame of its `with` statement."""

    __slots__ = ("frame", "left", "start")

    def __init__(self, start: float | None, frame: int) -> None:
        self.start = start
        self.frame = frame
        self.left = False


# The blocks entered and not yet left, innermost first: (its timer, its entry, the
# blocks around it). A context variable, so that every thread and every asyncio
# task has its own.
type _Blocks = tuple[timer, _Entry, _Blocks] | None
_blocks: contextvars.ContextVar[_Blocks] = contextvars.ContextVar("torvane.timer", default=None)


class _Shared:
    """The lock of every timer's open blocks by frame and refusal counts: cheap to
    make, as a timer is often made for a single block."""

    def __init__(self) -> None:
        self._lock = fork_safe_lock(self)


_shared = _Shared()


# Lower case, as it reads at its call sites: `with timer(log):`, `@timer(log)`.
class timer:
    """Records the elapsed milliseconds of a block (`with timer(log):`) or of each
    call of a function (`@timer(log)`, coroutine functions included) into `log`.

    A block or call that raises is recorded too, since failures take time as well.
    The timed code runs as it would untimed: a timing the log refuses (a full
    store, a clock gone wrong) is counted in `refused`, with the latest refusal's
    error in `last_refusal`, and never raised into the timed code. One timer may be
    entered by several threads and asyncio tasks and nested within itself, and a
    generator's block may end in another thread or context than it began (a thread
    pool that resumes it). A generator function is refused: its calls return at
    once. `clock` gives seconds (time.perf_counter by default).
    """

    def __init__(self, log: Latencies, *, clock: Callable[[], float] = time.perf_counter) -> None:
        if isinstance(log, KeyedLogs):
            raise TypeError("timer: KeyedLogs takes a key with each latency; pass keyed.log(key)")
        if isinstance(log, type):
            raise TypeError(f"timer: pass a log, not the class {log.__name__}")
        if not callable(getattr(log, "add_latency", None)):
            raise TypeError(f"timer: {type(log).__name__} has no add_latency method")
        if not callable(clock):
            raise TypeError(f"timer: the clock must be callable, not a {type(clock).__name__}")
        self._log = log
        self._clock = clock
        # This timer's blocks by the frame of their `with` statement: a generator's
        # block may be left in another thread or context than it was entered.
        self._open: dict[int, list[_Entry]] = {}
        self._refused = 0
        self._last_refusal: Exception | None = None

    @property
    def refused(self) -> int:
        """The number of timings the log refused."""
        return self._refused

    @property
    def last_refusal(self) -> Exception | None:
        """The error of the latest timing the log refused, None while there is none."""
        return self._last_refusal

    def __enter__(self) -> Self:
        entry = _Entry(self._started(), id(sys._getframe(1)))
        with _shared._lock:
            self._open.setdefault(entry.frame, []).append(entry)
        _blocks.set((self, entry, _blocks.get()))
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._record(self._leave(id(sys._getframe(1))))

    def _leave(self, frame: int) -> float | None:
        """The start of this timer's block that ends now in `frame`, taken off the
        open blocks."""
        blocks = _blocks.get()
        if (
            blocks is not None
            and blocks[0] is self
            and blocks[1].frame == frame
            and not blocks[1].left
        ):
            entry = blocks[1]  # the innermost of all, as a rule
            _blocks.set(blocks[2])
        else:
            entry = self._taken_off(blocks, frame)
        with _shared._lock:
            entry.left = True
            entries = self._open[entry.frame]
            entries.remove(entry)
            if not entries:
                del self._open[entry.frame]
        return entry.start

    def _taken_off(self, blocks: _Blocks, frame: int) -> _Entry:
        """The block entered in `frame`, in this thread or task or else in another
        (a generator resumed elsewhere); without one, this thread's or task's
        innermost (entered through an ExitStack, say). Blocks left elsewhere go
        from this thread's or task's blocks too."""
        open_here: list[tuple[timer, _Entry]] = []
        while blocks is not None:
            owner, entry, blocks = blocks
            if not entry.left:
                open_here.append((owner, entry))
        mine = [entry for owner, entry in open_here if owner is self]
        with _shared._lock:
            elsewhere = self._open.get(frame, [])[-1:]
        chosen = next(
            (entry for entry in mine if entry.frame == frame), next(iter(elsewhere + mine), None)
        )
        if chosen is None:
            raise RuntimeError("timer: left without having been entered in this thread or task")
        for owner, entry in reversed(open_here):
            if entry is not chosen:
                blocks = (owner, entry, blocks)
        _blocks.set(blocks)
        return chosen

    def _started(self) -> float | None:
        try:
            return self._clock()
        except Exception as refusal:
            self._refuse(refusal)
            return None

    def _record(self, start: float | None) -> None:
        if start is None:
            return  # refused as it started
        try:
            self._log.add_latency((self._clock() - start) * 1000.0)
        except Exception as refusal:
            self._refuse(refusal)

    def _refuse(self, refusal: Exception) -> None:
        # Alone: its traceback, and the timed code's error it was raised within,
        # would keep the timed code's frames alive.
        refusal.__traceback__ = refusal.__context__ = refusal.__cause__ = None
        with _shared._lock:
            self._refused += 1
            self._last_refusal = refusal

    def __call__[F: Callable[..., Any]](self, function: F) -> F:
        if inspect.isgeneratorfunction(function) or inspect.isasyncgenfunction(function):
            raise TypeError(
                f"timer: {getattr(function, '__name__', repr(function))} returns a generator "
                "at once; time a block within it"
            )
        if inspect.iscoroutinefunction(function):
            coroutine = cast(Callable[..., Awaitable[Any]], function)

            @functools.wraps(function)
            async def timed_coroutine(*args: Any, **kwargs: Any) -> Any:
                start = self._started()
                try:
                    return await coroutine(*args, **kwargs)
                finally:
                    self._record(start)

            return cast(F, timed_coroutine)

        @functools.wraps(function)
        def timed(*args: Any, **kwargs: Any) -> Any:
            start = self._started()
            try:
                return function(*args, **kwargs)
            finally:
                self._record(start)

        return cast(F, timed)
