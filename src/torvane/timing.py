"""timer(): the elapsed milliseconds of a block or of each call, into a log."""

from __future__ import annotations

import contextvars
import functools
import inspect
import time
from collections.abc import Awaitable, Callable
from types import TracebackType
from typing import Any, Protocol, Self, cast

from torvane._locks import fork_safe_lock
from torvane.keyed import KeyedLogs


class Latencies(Protocol):
    """Anything that takes latencies: a StreamLog, a RollingWindow, a key's log."""

    def add_latency(self, value: float, /) -> None: ...


# The blocks entered and not yet left, innermost first: (its timer, its start, the
# blocks around it). A context variable, so that every thread and every asyncio
# task has its own.
type _Blocks = tuple[timer, float, _Blocks] | None
_blocks: contextvars.ContextVar[_Blocks] = contextvars.ContextVar("torvane.timer", default=None)


class _RefusalCounts:
    """The lock of every timer's refusal counts: refusals are rare, and a timer is
    often made for a single block."""

    def __init__(self) -> None:
        self._lock = fork_safe_lock(self)


_refusal_counts = _RefusalCounts()


# Lower case, as it reads at its call sites: `with timer(log):`, `@timer(log)`.
class timer:
    """Records the elapsed milliseconds of a block (`with timer(log):`) or of each
    call of a function (`@timer(log)`, coroutine functions included) into `log`.

    A block or call that raises is recorded too, since failures take time as well.
    The timed code runs as it would untimed: a timing the log refuses (a full
    store, a clock gone wrong) is counted in `refused`, with the latest refusal's
    error in `last_refusal`, and never raised into the timed code. One timer may be
    entered by several threads and asyncio tasks and nested within itself. `clock`
    gives seconds (time.perf_counter by default).
    """

    def __init__(self, log: Latencies, *, clock: Callable[[], float] = time.perf_counter) -> None:
        if isinstance(log, KeyedLogs):
            raise TypeError("timer: KeyedLogs takes a key with each latency; pass keyed.log(key)")
        if not callable(getattr(log, "add_latency", None)):
            raise TypeError(f"timer: {type(log).__name__} has no add_latency method")
        self._log = log
        self._clock = clock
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
        _blocks.set((self, self._clock(), _blocks.get()))
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._record(self._leave())

    def _leave(self) -> float:
        """The start of this timer's innermost block, which ends now."""
        blocks = _blocks.get()
        if blocks is not None and blocks[0] is self:  # the innermost of all, as a rule
            _blocks.set(blocks[2])
            return blocks[1]
        return self._leave_within(blocks)

    def _leave_within(self, blocks: _Blocks) -> float:
        """As _leave, for a block within which other timers' blocks are still open:
        a generator's block, left while the caller is in another."""
        inner: list[tuple[timer, float]] = []
        while blocks is not None:
            owner, start, outer = blocks
            if owner is self:
                for owner, inner_start in reversed(inner):
                    outer = (owner, inner_start, outer)
                _blocks.set(outer)
                return start
            inner.append((owner, start))
            blocks = outer
        raise RuntimeError("timer: left without having been entered in this thread or task")

    def _record(self, start: float) -> None:
        try:
            self._log.add_latency((self._clock() - start) * 1000.0)
        except Exception as refusal:
            with _refusal_counts._lock:
                self._refused += 1
                # Without its traceback, which would keep the timed code's frames alive.
                self._last_refusal = refusal.with_traceback(None)

    def __call__[F: Callable[..., Any]](self, function: F) -> F:
        if inspect.iscoroutinefunction(function):
            coroutine = cast(Callable[..., Awaitable[Any]], function)

            @functools.wraps(function)
            async def timed_coroutine(*args: Any, **kwargs: Any) -> Any:
                start = self._clock()
                try:
                    return await coroutine(*args, **kwargs)
                finally:
                    self._record(start)

            return cast(F, timed_coroutine)

        @functools.wraps(function)
        def timed(*args: Any, **kwargs: Any) -> Any:
            start = self._clock()
            try:
                return function(*args, **kwargs)
            finally:
                self._record(start)

        return cast(F, timed)
