"""timer(): the elapsed milliseconds of a block or of each call, into a log."""

from __future__ import annotations

import functools
import inspect
import threading
import time
from collections.abc import Awaitable, Callable
from types import TracebackType
from typing import Any, Protocol, Self, cast

from torvane._locks import fork_safe_lock
from torvane.keyed import KeyedLogs


class Latencies(Protocol):
    """Anything that takes latencies: a StreamLog, a RollingWindow, a key's log."""

    def add_latency(self, value: float, /) -> None: ...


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
    entered by several threads and nested within itself. `clock` gives seconds
    (time.perf_counter by default).
    """

    def __init__(self, log: Latencies, *, clock: Callable[[], float] = time.perf_counter) -> None:
        if isinstance(log, KeyedLogs):
            raise TypeError("timer: KeyedLogs takes a key with each latency; pass keyed.log(key)")
        if not callable(getattr(log, "add_latency", None)):
            raise TypeError(f"timer: {type(log).__name__} has no add_latency method")
        self._log = log
        self._clock = clock
        self._starts = threading.local()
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

    def _stack(self) -> list[float]:
        stack: list[float] | None = getattr(self._starts, "stack", None)
        if stack is None:
            stack = self._starts.stack = []
        return stack

    def __enter__(self) -> Self:
        self._stack().append(self._clock())
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._record(self._stack().pop())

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
