"""timer(): the elapsed milliseconds of a block or of each call, into a log."""

from __future__ import annotations

import functools
import inspect
import threading
import time
from collections.abc import Awaitable, Callable
from types import TracebackType
from typing import Any, Protocol, Self, cast


class Latencies(Protocol):
    """Anything that takes latencies: a StreamLog, a RollingWindow, a key's log."""

    def add_latency(self, value: float, /) -> None: ...


# Lower case, as it reads at its call sites: `with timer(log):`, `@timer(log)`.
class timer:
    """Records the elapsed milliseconds of a block (`with timer(log):`) or of each
    call of a function (`@timer(log)`, coroutine functions included) into `log`.

    A block or call that raises is recorded too, since failures take time as well.
    One timer may be entered by several threads and nested within itself. `clock`
    gives seconds (time.perf_counter by default).
    """

    def __init__(self, log: Latencies, *, clock: Callable[[], float] = time.perf_counter) -> None:
        if not callable(getattr(log, "add_latency", None)):
            raise TypeError(f"timer: {type(log).__name__} has no add_latency method")
        self._log = log
        self._clock = clock
        self._starts = threading.local()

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
        self._log.add_latency((self._clock() - start) * 1000.0)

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
