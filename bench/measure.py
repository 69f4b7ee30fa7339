"""How the benchmark measures: CPU time in interleaved rounds, and heap bytes.

Other builds share this machine, so a figure is the CPU time of this thread
(not wall time, which counts time spent waiting for a core), the minimum over
several rounds; in each round every candidate of a table runs once, so a
figure and its floor see the same conditions.
"""

import ctypes
import gc
import math
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

# A candidate runs once and returns the nanoseconds it measured.
Candidate = Callable[[], float]


@contextmanager
def quiet_gc() -> Iterator[None]:
    """No garbage collection inside a measurement, as in timeit."""
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def best_of(candidates: dict[str, Candidate], rounds: int) -> dict[str, float]:
    """The minimum of each candidate over `rounds` interleaved rounds."""
    best = dict.fromkeys(candidates, math.inf)
    for _ in range(rounds):
        for name, run in candidates.items():
            best[name] = min(best[name], run())
    return best


def timed(setup: Callable[[], Any], work: Callable[[Any], object], per: int = 1) -> Candidate:
    """A candidate timing `work(setup())` alone, in ns per one of `per` items."""

    def run() -> float:
        subject = setup()
        with quiet_gc():
            start = time.thread_time_ns()
            work(subject)
            elapsed = time.thread_time_ns() - start
        return elapsed / per

    return run


def per_call(method: Callable[[Any], object], arguments: list[Any]) -> Candidate:
    """A candidate calling `method` once per argument, in ns per call.

    The loop's own cost (a few ns) is in every figure and in its floor alike.
    """

    def run() -> float:
        with quiet_gc():
            start = time.thread_time_ns()
            for argument in arguments:
                method(argument)
            elapsed = time.thread_time_ns() - start
        return elapsed / len(arguments)

    return run


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _MallInfo2


def heap_in_use() -> int:
    """Bytes that malloc has handed out and not taken back, mmap'ed blocks included.

    CPython's own small objects live in its arenas, outside malloc, so this
    sees what C++ (and Rust) code allocates: sketch objects, their arrays, and
    pybind11's record of each instance.
    """
    info = _libc.mallinfo2()
    return int(info.uordblks + info.hblkhd)


# The first calls set up ctypes' own bookkeeping, with malloc: done here, so
# that no measurement counts it.
heap_in_use()


def heap_per_object(build: Callable[[], object], count: int) -> float:
    """Heap bytes per object, over `count` objects built and kept alive."""
    kept: list[object] = [None] * count
    with quiet_gc():
        before = heap_in_use()
        for k in range(count):
            kept[k] = build()
        after = heap_in_use()
    return (after - before) / count
