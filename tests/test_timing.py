"""timer(): elapsed milliseconds into a log, from a block or a call."""

import asyncio
import threading

import pytest

from torvane import RollingWindow, StreamLog, timer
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
    with timed:
        with timed:
            pass
    # inner: 0.001 → 0.003; outer: 0 → 0.007
    assert log.latency_count() == 2
    assert latencies(log) == pytest.approx([2.0, 7.0], rel=0.01)


def test_a_block_that_raises_is_recorded_and_the_error_passes(log):
    with pytest.raises(KeyError):
        with timer(log, clock=Ticks(0.5)):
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
    assert handler.__name__ == "handler" and handler.__doc__ == "Handles."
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
    with pytest.raises(TypeError, match="^timer: dict has no add_latency method$"):
        timer({})
