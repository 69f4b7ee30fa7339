"""StreamLogs used from several threads at once.

The interpreter lock serialises every call into the module, so threads that
each drive their own log, and threads that share one, lose nothing: every final
state equals the one that the same calls, made one after another, produce.
"""

import sys
import threading

import pytest

from torvane import StreamLog

THREADS = 8
ROUNDS = 1000
EVERY = 50
CONFIG = dict(hll_precision=8, cms_width=256, cms_depth=3)


@pytest.fixture(autouse=True)
def frequent_switches():
    # Hand the interpreter lock over as often as possible, so that calls from
    # different threads interleave at every opportunity.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def assert_consistent(log):
    # One call, one moment: other threads may add between two calls.
    saved = log.to_dict()
    assert saved["total"] == saved["latency"]["count"] + saved["events"]["total"]


def work(log, thread):
    """One thread's share: adds of every kind, merges, and saved states read back."""
    for i in range(ROUNDS):
        log.add_latency(float(i % 50 + 1))
        log.add_event("requests", 2)
        log.add_event(thread, 1)
        log.add_unique(thread * ROUNDS + i)
        if i % EVERY == 0:
            log.add_batch([0.5, -2.0, float("nan")])
            side = StreamLog(**CONFIG)
            side.add_latency(1000.0 + thread)
            side.add_event("merged", 3)
            log.merge(side)
            assert_consistent(StreamLog.from_dict(log.to_dict()))


def run_threads(target):
    start = threading.Barrier(THREADS)
    failures = []

    def run(thread):
        start.wait()
        try:
            target(thread)
        except BaseException as error:  # reported below, in the test's own thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(thread,)) for thread in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def sequential(threads):
    log = StreamLog(**CONFIG)
    for thread in threads:
        work(log, thread)
    return log


# Per thread: one latency a round, and two from each batch and one from each
# merge; three event counts a round, and three from each merge.
LATENCIES = ROUNDS + (ROUNDS // EVERY) * (2 + 1)
EVENTS = 3 * ROUNDS + (ROUNDS // EVERY) * 3


def test_each_thread_with_its_own_log():
    logs = [StreamLog(**CONFIG) for _ in range(THREADS)]
    run_threads(lambda thread: work(logs[thread], thread))
    for thread, log in enumerate(logs):
        assert (log.latency_count(), log.total_events()) == (LATENCIES, LATENCIES + EVENTS)
        assert log.to_dict() == sequential([thread]).to_dict()


def test_threads_sharing_one_log():
    shared = StreamLog(**CONFIG)
    run_threads(lambda thread: work(shared, thread))
    assert shared.latency_count() == THREADS * LATENCIES
    assert shared.total_events() == THREADS * (LATENCIES + EVENTS)
    assert (shared.event_count("requests"), shared.event_count("merged")) == (
        THREADS * 2 * ROUNDS,
        THREADS * 3 * (ROUNDS // EVERY),
    )
    assert shared.to_dict() == sequential(range(THREADS)).to_dict()


def test_readers_see_whole_calls_while_writers_add():
    shared = StreamLog(**CONFIG)

    def writer_or_reader(thread):
        if thread % 2:
            work(shared, thread)
        else:
            for _ in range(ROUNDS // 10):
                assert_consistent(shared)
                shared.stats(), shared.memory_breakdown(), repr(shared)

    run_threads(writer_or_reader)
    assert shared.to_dict() == sequential(range(1, THREADS, 2)).to_dict()
