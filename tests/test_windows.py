"""The rolling window and the interval recorder, over both backends."""

import os
import signal
import threading

import pytest
from forking import Holding, forked_while_held, in_child

from torvane import IntervalRecorder, RollingWindow, StreamLog, timer
from torvane.facade import _PythonStreamLog


class FakeClock:
    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture(params=[StreamLog, _PythonStreamLog], ids=["native", "python"])
def factory(request):
    return request.param


@pytest.fixture
def clock():
    return FakeClock()


def fed(factory, latencies=(), events=(), uniques=()):
    log = factory()
    for value in latencies:
        log.add_latency(value)
    for name in events:
        log.add_event(name)
    for item in uniques:
        log.add_unique(item)
    return log


# (seconds at which each latency i + 1 is added, time of the query, latencies the
# window still holds); 60 s in 6 slices of 10 s, starting at 0.
ROTATIONS = [
    ([0, 5, 9], 9.9, [1, 2, 3]),
    ([0, 15, 59], 59.9, [1, 2, 3]),
    ([0, 15, 59], 60.0, [2, 3]),  # the first slice has just gone
    ([0, 15, 59], 75.0, [3]),
    ([0, 15, 59], 120.0, []),  # every slice expired at once
    ([0, 15, 59], 1000.0, []),
    ([0, 30, 31, 65, 65], 89.0, [2, 3, 4, 5]),
    ([9.999, 10.0], 69.999, [2]),  # slice edges: [0, 10) then [10, 20)
]


@pytest.mark.parametrize("times, asked_at, live", ROTATIONS)
def test_window_answers_exactly_over_the_live_slices(factory, clock, times, asked_at, live):
    window = RollingWindow(60, 6, factory=factory, clock=clock)
    start = clock.now
    for number, at in enumerate(times, start=1):
        clock.now = start + at
        window.add_latency(number)
        window.add_event("request")
        window.add_unique(f"user{number}")
    clock.now = start + asked_at
    expected = fed(factory, live, ["request"] * len(live), [f"user{n}" for n in live])
    assert window.merged() == expected
    assert window.total_events() == 2 * len(live)
    assert window.latency_count() == len(live)
    assert window.event_count("request") == len(live)
    assert window.unique_count() == expected.unique_count()
    assert window.quantiles([0.0, 0.5, 1.0]) == expected.quantiles([0.0, 0.5, 1.0])
    assert (window.p50(), window.p95(), window.p99(), window.p999()) == (
        expected.p50(),
        expected.p95(),
        expected.p99(),
        expected.p999(),
    )
    assert window.percentile(1.0) == (max(live) if live else 0.0)
    assert window.count_greater_than(1.5) == expected.count_greater_than(1.5)


def test_window_keeps_its_logs_and_their_settings_as_time_passes(factory, clock):
    window = RollingWindow(10, 5, factory=lambda: factory(0.05), clock=clock)
    logs = [*list(window._slices), window._sealed]
    for second in range(100):
        clock.now += 1
        window.add_latency(second + 1)
    assert [a is b for a, b in zip([*list(window._slices), window._sealed], logs)] == [True] * 6
    merged = window.merged()
    assert merged.latency_count() == 9  # 2 s per slice, the current slice 1 s old
    assert merged.to_dict()["latency"]["alpha"] == pytest.approx(0.05)


def test_window_stays_put_when_the_clock_steps_back(factory, clock):
    window = RollingWindow(60, 6, factory=factory, clock=clock)
    clock.now += 25
    window.add_latency(1.0)
    clock.now -= 20
    window.add_latency(2.0)
    clock.now += 50
    assert window.latency_count() == 2


@pytest.mark.parametrize(
    "window, slices, message",
    [
        (0, 6, "window must be a positive number of seconds"),
        (-1.0, 6, "window must be a positive number of seconds"),
        (float("inf"), 6, "window must be a positive number of seconds"),
        (float("nan"), 6, "window must be a positive number of seconds"),
        ("60", 6, "window must be a positive number of seconds"),
        (60, 0, "slices must be a positive integer"),
        (60, 2.0, "slices must be a positive integer"),
        (60, True, "slices must be a positive integer"),
    ],
)
def test_window_refuses_bad_settings(window, slices, message):
    with pytest.raises(ValueError, match=f"^RollingWindow: {message}"):
        RollingWindow(window, slices)


def test_window_bulk_adds_equal_single_adds(factory, clock):
    window = RollingWindow(60, 6, factory=factory, clock=clock)
    window.add_batch([1.0, 2.0, 3.0], [1, 0, 2])
    window.add_events(["a", b"b", 7], [2, 1, 3])
    window.add_uniques(["x", "y", "x"])
    clock.now += 15
    window.add_batch([4.0])
    expected = fed(factory, [1.0, 3.0, 3.0, 4.0], ["a", "a", b"b", 7, 7, 7], ["x", "y"])
    assert window.merged() == expected


def test_window_add_batch_is_all_or_nothing(factory, clock):
    window = RollingWindow(60, 6, factory=factory, clock=clock)
    window.add_batch([1.0, 2.0])
    with pytest.raises(TypeError, match=r"^add_batch\(\): item 1 cannot be converted: 'x'$"):
        window.add_batch([3.0, "x"])
    assert window.latency_count() == 2


@pytest.mark.parametrize("value", ["12", b"12", None])
def test_window_refuses_what_its_log_refuses(factory, clock, value):
    window = RollingWindow(60, 6, factory=factory, clock=clock)
    with pytest.raises(TypeError, match=r"^add_latency\(\): incompatible function arguments"):
        window.add_latency(value)
    assert window.latency_count() == 0


def test_default_window_uses_the_native_log():
    window = RollingWindow()
    window.add_latency(3.0)
    assert type(window.merged()) is StreamLog
    assert (window.window, window.slices) == (60.0, 6)
    assert repr(window) == "RollingWindow(window=60.0, slices=6, total_events=1)"


def test_recorder_hands_over_each_interval_once(factory):
    recorder = IntervalRecorder(factory=factory)
    recorder.add_latency(1.0)
    recorder.add_event("a", 3)
    first = recorder.snapshot()
    recorder.add_unique("u")
    second = recorder.snapshot()
    assert first == fed(factory, [1.0], ["a"] * 3)
    assert second == fed(factory, uniques=["u"])
    assert recorder.snapshot() == factory()
    assert first is not second


THREADS = 4
ADDS = 2_000


def hammer(target, number):
    for i in range(ADDS):
        target.add_latency(float(i % 97 + number))
        target.add_event("e")


def run_threads(target, while_running):
    threads = [threading.Thread(target=hammer, args=(target, n)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    results = []
    while any(thread.is_alive() for thread in threads):
        results.append(while_running())
    for thread in threads:
        thread.join()
    return results


def test_recorder_loses_and_repeats_nothing_while_threads_add(factory):
    recorder = IntervalRecorder(factory=factory)
    snapshots = run_threads(recorder, recorder.snapshot)
    snapshots.append(recorder.snapshot())
    assert sum(log.latency_count() for log in snapshots) == THREADS * ADDS
    assert sum(log.total_events() for log in snapshots) == 2 * THREADS * ADDS
    whole = sum(snapshots)
    assert whole == fed(
        factory,
        [float(i % 97 + n) for n in range(THREADS) for i in range(ADDS)],
        ["e"] * THREADS * ADDS,
    )


def test_window_loses_and_repeats_nothing_while_threads_add_and_it_rotates(factory, clock):
    # 100 s in 10 slices: the clock moves less than that, so every add stays live
    # while the slices rotate under the threads.
    window = RollingWindow(100, 10, factory=factory, clock=clock)
    start = clock.now

    def tick():
        clock.now = min(clock.now + 0.5, start + 89.0)
        return window.total_events()

    run_threads(window, tick)
    assert window.latency_count() == THREADS * ADDS
    assert window.event_count("e") == THREADS * ADDS


def test_both_backends_keep_the_same_window(clock):
    windows = [
        RollingWindow(30, 3, factory=backend, clock=clock)
        for backend in (StreamLog, _PythonStreamLog)
    ]
    for step in range(60):
        clock.now += 1.7
        for window in windows:
            window.add_latency(step * 1.3 - 5)
            window.add_event(f"e{step % 4}", step % 3 + 1)
            window.add_unique(step % 11)
    native, python = (window.merged() for window in windows)
    assert native.to_bytes() == python.to_bytes()


# -- code that runs while the object is busy: timed into it, a signal handler, a fork


def timed_items(target, items):
    """Yields each item after a block timed into `target`, as a generator that
    times its own work would."""
    for item in items:
        with timer(target, clock=Ticks(0.002)):
            pass
        yield item


class Ticks:
    def __init__(self, step):
        self.now, self.step = 0.0, step

    def __call__(self):
        self.now += self.step
        return self.now


@pytest.mark.parametrize("kind", [RollingWindow, IntervalRecorder])
@pytest.mark.parametrize(
    "method, arguments, latencies, events, uniques",
    [
        ("add_batch", lambda t: [timed_items(t, [4.0, 5.0])], [2, 2, 4, 5], [], []),
        ("add_batch", lambda t: [[4.0, 5.0], timed_items(t, [1, 2])], [2, 2, 4, 5, 5], [], []),
        ("add_events", lambda t: [timed_items(t, ["a", "b"])], [2, 2], ["a", "b"], []),
        ("add_events", lambda t: [["a", "b"], timed_items(t, [2, 1])], [2, 2], ["a", "a", "b"], []),
        ("add_uniques", lambda t: [timed_items(t, ["u", "v"])], [2, 2], [], ["u", "v"]),
    ],
)
def test_a_batch_whose_iteration_times_into_the_same_object_goes_in(
    factory, clock, kind, method, arguments, latencies, events, uniques
):
    target = (
        RollingWindow(60, 6, factory=factory, clock=clock)
        if kind is RollingWindow
        else IntervalRecorder(factory=factory)
    )
    adding = threading.Thread(target=getattr(target, method), args=arguments(target), daemon=True)
    adding.start()
    adding.join(timeout=30)
    assert not adding.is_alive(), "the add waits for a lock its own thread holds"
    log = target.merged() if kind is RollingWindow else target.snapshot()
    assert log == fed(factory, [float(value) for value in latencies], events, uniques)


class Signalling(_PythonStreamLog):
    """A pure-Python log that raises SIGUSR1 in its first add, or after its first
    reset, once `armed` is set: within the lock of the object that holds the log."""

    armed = False

    def _signal(self):
        if Signalling.armed:
            Signalling.armed = False
            os.kill(os.getpid(), signal.SIGUSR1)

    def add_latency(self, value):
        self._signal()
        super().add_latency(value)

    def reset(self):
        super().reset()
        self._signal()


def with_handler(handler):
    """Runs `handler()` on SIGUSR1 and keeps what it returns in a list."""
    seen = []
    signal.signal(signal.SIGUSR1, lambda *_: seen.append(handler()))
    return seen


def count_and_extremes(window):
    return window.latency_count(), window.percentile(0.0), window.percentile(1.0)


# (seconds at which latencies 1, 2, 3... go in, the last with the signal armed;
# what the handler sees, having added 100 itself; what the window holds at the end)
SIGNALLED = [
    ([0], (1, 100.0, 100.0), (2, 1.0, 100.0)),  # in an add
    ([0, 15], (2, 1.0, 100.0), (3, 1.0, 100.0)),  # in a rotation by one slice
    ([0, 15, 200], (1, 100.0, 100.0), (2, 3.0, 100.0)),  # in a rotation past every slice
]


@pytest.mark.parametrize("times, handler_sees, window_holds", SIGNALLED)
def test_a_signal_handler_may_add_to_and_read_the_window_it_interrupted(
    clock, times, handler_sees, window_holds
):
    def run():
        window = RollingWindow(60, 6, factory=Signalling, clock=clock)

        def handler():
            window.add_latency(100.0)
            return count_and_extremes(window)

        seen = with_handler(handler)
        start = clock.now
        for number, at in enumerate(times, start=1):
            clock.now = start + at
            Signalling.armed = number == len(times)
            window.add_latency(float(number))
        assert seen == [handler_sees]
        assert count_and_extremes(window) == window_holds

    assert in_child(run) is None


def test_a_signal_handler_may_add_to_and_snapshot_the_recorder_it_interrupted():
    def run():
        recorder = IntervalRecorder(factory=Signalling)
        recorder.add_event("before")

        def handler():
            recorder.add_event("handler")
            return repr(recorder)

        seen = with_handler(handler)
        Signalling.armed = True
        recorder.add_latency(1.0)
        assert seen == ["IntervalRecorder(total_events=2)"]
        assert recorder.snapshot().total_events() == 3

    assert in_child(run) is None


def window_at(factory, clock, latencies):
    window = RollingWindow(60, 6, factory=factory, clock=clock)
    for value in latencies:
        window.add_latency(value)
    return window


def adds_and_counts(target, expected):
    def check():
        target.add_latency(2.0)
        log = target.merged() if isinstance(target, RollingWindow) else target.snapshot()
        assert log.latency_count() == expected

    return check


def moved_on(clock, seconds):
    def hold(target):
        clock.now += seconds
        target.add_latency(50.0)

    return hold


@pytest.mark.parametrize(
    "make, waits_in, moves, count_in_child",
    [
        (lambda clock: window_at(Holding, clock, [1.0]), "add_latency", 0, 2),
        (lambda clock: window_at(Holding, clock, [1.0]), "reset", 15, 2),  # mid-rotation
        (lambda clock: window_at(Holding, clock, [1.0]), "reset", 200, 1),  # past every slice
        (lambda clock: IntervalRecorder(factory=Holding), "add_latency", 0, 1),
    ],
    ids=["window-add", "window-rotation", "window-expiry", "recorder-add"],
)
def test_a_child_forked_while_a_thread_holds_the_lock_adds(
    clock, make, waits_in, moves, count_in_child
):
    target = make(clock)
    outcome = forked_while_held(
        target, waits_in, moved_on(clock, moves), adds_and_counts(target, count_in_child)
    )
    assert outcome is None


# -- clocks that step back, or read nonsense


def traffic(window, clock, seconds):
    """A latency a second for `seconds` seconds."""
    for _ in range(seconds):
        clock.now += 1
        window.add_latency(1.0)


@pytest.mark.parametrize(
    "steps",
    [
        [3600, -3600],  # forward an hour, then back
        [-3600],
        [-25],  # back across two slices
        [-86400 * 365, 86400 * 365],
    ],
)
def test_window_moves_on_after_the_clock_steps_back(factory, clock, steps):
    window = RollingWindow(60, 6, factory=factory, clock=clock)
    traffic(window, clock, 90)
    for step in steps:
        clock.now += step
        window.add_latency(1.0)
    traffic(window, clock, 30)
    assert window.latency_count() <= 60
    traffic(window, clock, 600)
    assert 50 <= window.latency_count() <= 60


def test_window_keeps_a_step_back_within_a_slice_in_the_current_slice(factory, clock):
    window = RollingWindow(60, 6, factory=factory, clock=clock)
    clock.now += 9
    window.add_latency(1.0)
    clock.now -= 8
    window.add_latency(2.0)
    clock.now += 68  # 69 s after the start: the slice of the first 10 s has gone
    assert window.latency_count() == 0


# Readings after the first; the window is as it was after each refusal.
BAD_READINGS = [
    (float("nan"), "the clock read nan, not a finite number of seconds"),
    (float("inf"), "the clock read inf, not a finite number of seconds"),
    (float("-inf"), "the clock read -inf, not a finite number of seconds"),
    (None, "the clock read None, not a finite number of seconds"),
    (True, "the clock read True, not a finite number of seconds"),
    ("1000", "the clock read '1000', not a finite number of seconds"),
    (10**400, "the clock read 1000.*, not a finite number of seconds"),
]


@pytest.mark.parametrize("reading, message", BAD_READINGS)
def test_window_refuses_a_clock_that_reads_no_finite_number(factory, clock, reading, message):
    with pytest.raises(ValueError, match=f"^RollingWindow: {message}$"):
        RollingWindow(60, 6, factory=factory, clock=lambda: reading)
    window = RollingWindow(60, 6, factory=factory, clock=clock)
    window.add_latency(1.0)
    good = clock.now
    clock.now = reading
    for use in (lambda: window.add_latency(2.0), window.merged, window.p99):
        with pytest.raises(ValueError, match=f"^RollingWindow: {message}$"):
            use()
    clock.now = good + 1
    window.add_latency(3.0)
    assert window.merged() == fed(factory, [1.0, 3.0])


def test_window_refuses_a_reading_too_far_for_its_slices(factory):
    clock = FakeClock(0.0)
    window = RollingWindow(6e-300, 6, factory=factory, clock=clock)
    window.add_latency(1.0)
    clock.now = 1e10
    with pytest.raises(
        ValueError,
        match=r"^RollingWindow: the clock read 10000000000\.0, too far from the window's start "
        r"0\.0 for slices of 1e-300 seconds$",
    ):
        window.add_latency(2.0)
    clock.now = 3e-300
    assert window.merged() == fed(factory, [1.0])


@pytest.mark.parametrize("window, slices", [(5e-324, 6), (1e-310, 1), (1e-307, 100)])
def test_window_refuses_slices_too_narrow_to_count(window, slices):
    with pytest.raises(ValueError, match=r"^RollingWindow: slices of .* seconds are too narrow"):
        RollingWindow(window, slices)
