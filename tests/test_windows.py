"""The rolling window and the interval recorder, over both backends."""

import threading

import pytest
from forking import Holding, forked_while_held

from torvane import IntervalRecorder, RollingWindow, StreamLog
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


@pytest.mark.parametrize(("times", "asked_at", "live"), ROTATIONS)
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
    logs = list(window._slices) + [window._sealed]
    for second in range(100):
        clock.now += 1
        window.add_latency(second + 1)
    assert [a is b for a, b in zip(list(window._slices) + [window._sealed], logs)] == [True] * 6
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
    ("window", "slices", "message"),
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
    with pytest.raises(TypeError, match="^add_latency\\(\\): incompatible function arguments"):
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


# -- a fork while another thread holds the lock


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
    ("make", "waits_in", "moves", "count_in_child"),
    [
        (lambda clock: window_at(Holding, clock, [1.0]), "add_latency", 0, 2),
        (lambda clock: window_at(Holding, clock, [1.0]), "reset", 15, 2),  # mid-rotation
        (lambda clock: IntervalRecorder(factory=Holding), "add_latency", 0, 1),
    ],
    ids=["window-add", "window-rotation", "recorder-add"],
)
def test_a_child_forked_while_a_thread_holds_the_lock_adds(
    clock, make, waits_in, moves, count_in_child
):
    target = make(clock)
    outcome = forked_while_held(
        target, waits_in, moved_on(clock, moves), adds_and_counts(target, count_in_child)
    )
    assert outcome is None
