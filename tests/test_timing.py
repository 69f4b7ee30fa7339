"""timer(): elapsed milliseconds into a log, from a block or a call."""

import asyncio
import contextvars
import gc
import itertools
import threading
import weakref

import pytest

from torvane import KeyedLogs, RollingWindow, StreamLog, timer
from torvane.facade import _PythonStreamLog


class Ticks:
    """A clock that moves on by the given seconds at each reading."""

    def __init__(self, *steps):
        self.now = 0.0
        self.steps = list(steps)

    def __call__(self):
        reading = self.now
        if self.steps:
            self.now += self.steps.pop(0)
        return reading


@pytest.fixture(
    params=[StreamLog, _PythonStreamLog, RollingWindow], ids=["native", "python", "window"]
)
def log(request):
    return request.param()


def latencies(log):
    return log.quantiles([0.0, 1.0]) if log.latency_count() else []


def test_block_records_its_milliseconds(log):
    with timer(log, clock=Ticks(0.25)):
        pass
    assert latencies(log) == [250.0, 250.0]


def test_nested_blocks_of_one_timer_each_record(log):
    timed = timer(log, clock=Ticks(0.001, 0.002, 0.004))
    with timed, timed:
        pass
    # inner: 0.001 → 0.003; outer: 0 → 0.007
    assert log.latency_count() == 2
    assert latencies(log) == pytest.approx([2.0, 7.0], rel=0.01)


def test_a_block_that_raises_is_recorded_and_the_error_passes(log):
    with pytest.raises(KeyError), timer(log, clock=Ticks(0.5)):
        raise KeyError("x")
    assert latencies(log) == [500.0, 500.0]


def test_decorated_function_records_each_call(log):
    @timer(log, clock=Ticks(0.010, 0.0, 0.020))
    def handler(a, *, b):
        """Handles."""
        if b is None:
            raise ValueError("no b")
        return a + b

    assert handler(1, b=2) == 3
    with pytest.raises(ValueError, match="no b"):
        handler(1, b=None)
    assert handler.__name__ == "handler"
    assert handler.__doc__ == "Handles."
    assert log.latency_count() == 2
    assert latencies(log) == pytest.approx([10.0, 20.0])


def test_decorated_coroutine_records_the_time_it_awaits(log):
    @timer(log, clock=Ticks(0.030))
    async def handler():
        await asyncio.sleep(0)
        return "done"

    assert asyncio.run(handler()) == "done"
    assert latencies(log) == pytest.approx([30.0, 30.0], rel=0.01)


def test_threads_sharing_one_timer_each_record_their_own_block():
    log = StreamLog()
    timed = timer(log)
    inside = threading.Barrier(4)

    def work():
        with timed:
            inside.wait()  # every thread is within the block at once

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert log.latency_count() == 4
    assert log.percentile(0.0) >= 0.0


def test_timer_refuses_what_takes_no_latencies():
    with pytest.raises(TypeError, match=r"^timer: dict has no add_latency method$"):
        timer({})


@pytest.fixture(params=[StreamLog, _PythonStreamLog], ids=["native", "python"])
def full_log(request):
    """A log whose store is full at a fine accuracy: it refuses 500 ms, or more."""
    log = request.param(relative_accuracy=0.001)
    log.add_batch([1.0021**k for k in range(1024)])
    return log


def block_that_raises(timed):
    with timed:
        raise KeyError("real")


def block_that_returns(timed):
    with timed:
        pass
    return "left"


def call_that_raises(timed):
    @timed
    def handler():
        raise KeyError("real")

    return handler()


def call_that_returns(timed):
    return timed(lambda: "returned")()


def coroutine_that_raises(timed):
    @timed
    async def handler():
        raise KeyError("real")

    return asyncio.run(handler())


def coroutine_that_returns(timed):
    @timed
    async def handler():
        return "awaited"

    return asyncio.run(handler())


@pytest.mark.parametrize(
    "timed_code, outcome",
    [
        (block_that_raises, KeyError("real")),
        (block_that_returns, "left"),
        (call_that_raises, KeyError("real")),
        (call_that_returns, "returned"),
        (coroutine_that_raises, KeyError("real")),
        (coroutine_that_returns, "awaited"),
    ],
)
def test_a_refused_timing_leaves_the_timed_code_as_it_was(full_log, timed_code, outcome):
    timed = timer(full_log, clock=Ticks(0.5))
    before = full_log.to_bytes()
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as raised:
            timed_code(timed)
        assert raised.value.args == outcome.args
    else:
        assert timed_code(timed) == outcome
    assert timed.refused == 1
    assert isinstance(timed.last_refusal, ValueError)
    assert "exceeds the bounded dense-store capacity" in str(timed.last_refusal)
    assert timed.last_refusal.__traceback__ is None
    assert full_log.to_bytes() == before


def test_refusals_are_counted_across_threads(full_log):
    timed = timer(full_log, clock=itertools.count(0.0).__next__)  # a second a reading
    timed_log_accepts = timer(StreamLog())

    def work():
        for _ in range(200):
            with timed, timed_log_accepts:
                pass

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert timed.refused == 800
    assert (timed_log_accepts.refused, timed_log_accepts.last_refusal) == (0, None)


def test_timer_counts_the_refusals_of_a_window_whose_clock_fails():
    readings = iter([0.0, float("nan")])
    window = RollingWindow(60, 6, clock=lambda: next(readings, 1.0))
    timed = timer(window, clock=Ticks(0.25))
    with timed:
        pass
    assert timed.refused == 1
    assert "the clock read nan" in str(timed.last_refusal)
    with timed:
        pass
    assert (timed.refused, window.latency_count()) == (1, 1)


def test_timer_refuses_keyed_logs_and_takes_the_log_of_a_key():
    keyed = KeyedLogs()
    with pytest.raises(
        TypeError, match=r"^timer: KeyedLogs takes a key .*; pass keyed\.log\(key\)$"
    ):
        timer(keyed)
    with timer(keyed.log("/home"), clock=Ticks(0.125)):
        pass
    assert keyed["/home"].quantiles([0.0, 1.0]) == [125.0, 125.0]


class Manual:
    """A clock read from `now`, set by the test."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_tasks_sharing_one_timer_each_record_their_own_block():
    clock = Manual()
    log = StreamLog()
    timed = timer(log, clock=clock)

    async def main():
        events = {name: asyncio.Event() for name in ("a", "b")}

        async def task(name):
            with timed:
                await events[name].wait()

        tasks = [asyncio.create_task(task("a"))]
        await asyncio.sleep(0)  # "a" enters at 0
        clock.now = 1.0
        tasks.append(asyncio.create_task(task("b")))
        await asyncio.sleep(0)  # "b" enters at 1
        clock.now = 3.0
        events["a"].set()
        await tasks[0]  # "a" leaves at 3: 3 s
        clock.now = 5.0
        events["b"].set()
        await tasks[1]  # "b" leaves at 5: 4 s

    asyncio.run(asyncio.wait_for(main(), timeout=30))
    assert log.quantiles([0.0, 1.0]) == pytest.approx([3000.0, 4000.0], rel=0.01)


def test_a_thread_started_from_a_timed_task_keeps_its_own_blocks():
    clock = Manual()
    log = StreamLog()
    timed = timer(log, clock=clock)

    def in_thread():
        with timed:  # enters at 1, leaves at 2
            clock.now = 2.0
        clock.now = 4.0

    async def main():
        with timed:  # enters at 0, leaves at 4
            clock.now = 1.0
            await asyncio.to_thread(in_thread)

    asyncio.run(asyncio.wait_for(main(), timeout=30))
    assert log.quantiles([0.0, 1.0]) == pytest.approx([1000.0, 4000.0], rel=0.01)


def test_a_generator_leaves_its_block_within_the_block_of_another_timer():
    clock = Manual()
    logs = StreamLog(), StreamLog()
    outer, inner = (timer(log, clock=clock) for log in logs)

    def generator():
        with outer:  # enters at 0, leaves at 2
            yield

    suspended = generator()
    next(suspended)
    clock.now = 1.0
    with inner:  # enters at 1, leaves at 4
        clock.now = 2.0
        suspended.close()
        clock.now = 4.0
    assert [log.quantiles([0.0, 1.0]) for log in logs] == [
        pytest.approx([2000.0, 2000.0], rel=0.01),
        pytest.approx([3000.0, 3000.0], rel=0.01),
    ]


def test_leaving_a_timer_never_entered_here_is_an_error():
    timed = timer(StreamLog())
    with pytest.raises(RuntimeError, match=r"^timer: left without having been entered"):
        timed.__exit__(None, None, None)


def stream_of(timed):
    def stream():
        with timed:  # enters at 0, leaves at 2
            yield 1
            yield 2

    return stream()


def advanced_in_copies(stream, clock):
    # As a thread pool's run_sync does: each step in a fresh copy of the caller's context.
    base = contextvars.copy_context()
    for _ in range(3):
        try:
            base.copy().run(next, stream)
        except StopIteration:
            break
        clock.now += 1.0


def closed_in_another_thread(stream, clock):
    next(stream)
    clock.now = 2.0
    closing = threading.Thread(target=stream.close)
    closing.start()
    closing.join(timeout=30)


@pytest.mark.parametrize("leave", [advanced_in_copies, closed_in_another_thread])
def test_a_generator_that_leaves_its_block_in_another_context_records_it(monkeypatch, leave):
    clock = Manual()
    log = StreamLog()
    timed = timer(log, clock=clock)
    errors = []
    monkeypatch.setattr(threading, "excepthook", errors.append)
    leave(stream_of(timed), clock)
    assert errors == []
    assert timed.refused == 0
    assert log.quantiles([0.0, 1.0]) == pytest.approx([2000.0, 2000.0], rel=0.01)


def test_a_generator_closed_within_a_block_of_the_same_timer_pairs_its_own_start():
    clock = Manual()
    log = StreamLog()
    timed = timer(log, clock=clock)
    suspended = stream_of(timed)
    next(suspended)  # the generator's block enters at 0
    clock.now = 1.0
    with timed:  # enters at 1, leaves at 4
        clock.now = 2.0
        suspended.close()  # the generator's block leaves at 2
        clock.now = 4.0
    assert log.quantiles([0.0, 1.0]) == pytest.approx([2000.0, 3000.0], rel=0.01)


def test_a_refused_timing_keeps_no_frame_of_the_timed_code_alive(full_log):
    timed = timer(full_log, clock=Ticks(0.5))

    def timed_code():
        local = Manual()
        with pytest.raises(KeyError), timed:
            raise KeyError("real")
        return weakref.ref(local)

    local = timed_code()
    gc.collect()
    assert timed.refused == 1
    assert local() is None


def failing_clock():
    raise OSError("no clock")


@pytest.mark.parametrize(
    "timed_code, outcome",
    [
        (block_that_raises, KeyError("real")),
        (block_that_returns, "left"),
        (call_that_returns, "returned"),
        (coroutine_that_raises, KeyError("real")),
    ],
)
def test_a_clock_that_fails_leaves_the_timed_code_to_run(timed_code, outcome):
    log = StreamLog()
    timed = timer(log, clock=failing_clock)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)):
            timed_code(timed)
    else:
        assert timed_code(timed) == outcome
    assert (timed.refused, log.latency_count()) == (1, 0)
    assert str(timed.last_refusal) == "no clock"


def generator_function():
    yield 1


async def async_generator_function():
    yield 1


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: timer(StreamLog), "^timer: pass a log, not the class StreamLog$"),
        (
            lambda: timer(StreamLog(), clock=1.0),
            "^timer: the clock must be callable, not a float$",
        ),
        (
            lambda: timer(StreamLog())(generator_function),
            "^timer: generator_function returns a generator at once; time a block within it$",
        ),
        (
            lambda: timer(StreamLog())(async_generator_function),
            "^timer: async_generator_function returns a generator at once; time a block within it$",
        ),
    ],
    ids=["log-class", "clock-reading", "generator", "async-generator"],
)
def test_timer_refuses_what_it_could_only_time_wrongly(make, message):
    with pytest.raises(TypeError, match=message):
        make()
