"""StreamLogs used from several threads at once, on both backends.

The interpreter lock serialises every call into the module, and the pure-Python
backend's lock every call into its log, so threads that each drive their own
log, and threads that share one, lose nothing: every final state equals the one
that the same calls, made one after another, produce.
"""

import copy
import pickle
import sys
import threading

import pytest
from forking import in_child

from torvane import StreamLog
from torvane.facade import _PythonStreamLog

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
            side = type(log)(**CONFIG)
            side.add_latency(1000.0 + thread)
            side.add_event("merged", 3)
            log.merge(side)
            assert_consistent(type(log).from_dict(log.to_dict()))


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
        thread.join(timeout=120)  # a generous bound: only a deadlock reaches it
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []


def sequential(threads, backend=StreamLog):
    log = backend(**CONFIG)
    for thread in threads:
        work(log, thread)
    return log


# Per thread: one latency a round, and two from each batch and one from each
# merge; three event counts a round, and three from each merge.
LATENCIES = ROUNDS + (ROUNDS // EVERY) * (2 + 1)
EVENTS = 3 * ROUNDS + (ROUNDS // EVERY) * 3


def test_each_thread_with_its_own_log(backend):
    logs = [backend(**CONFIG) for _ in range(THREADS)]
    run_threads(lambda thread: work(logs[thread], thread))
    for thread, log in enumerate(logs):
        assert (log.latency_count(), log.total_events()) == (LATENCIES, LATENCIES + EVENTS)
        assert log.to_dict() == sequential([thread], backend).to_dict()


def test_threads_sharing_one_log(backend):
    shared = backend(**CONFIG)
    run_threads(lambda thread: work(shared, thread))
    assert shared.latency_count() == THREADS * LATENCIES
    assert shared.total_events() == THREADS * (LATENCIES + EVENTS)
    assert (shared.event_count("requests"), shared.event_count("merged")) == (
        THREADS * 2 * ROUNDS,
        THREADS * 3 * (ROUNDS // EVERY),
    )
    assert shared.to_dict() == sequential(range(THREADS), backend).to_dict()


def test_readers_see_whole_calls_while_writers_add(backend):
    shared = backend(**CONFIG)

    def writer_or_reader(thread):
        if thread % 2:
            work(shared, thread)
        else:
            for _ in range(ROUNDS // 10):
                assert_consistent(shared)
                shared.stats(), shared.memory_breakdown(), repr(shared)

    run_threads(writer_or_reader)
    assert shared.to_dict() == sequential(range(1, THREADS, 2), backend).to_dict()


THRESHOLD = 5.0
# Ways to take a log as of one moment.
COPIES = {
    "copy": copy.copy,
    "pickle": lambda log: pickle.loads(pickle.dumps(log)),
    "dict": lambda log: type(log).from_dict(log.to_dict()),
    "bytes": lambda log: type(log).from_bytes(log.to_bytes()),
    "sum": lambda log: sum([log]),
}


@pytest.mark.parametrize("take", COPIES.values(), ids=COPIES.keys())
def test_copies_are_of_one_moment_while_threads_add_and_merge(backend, take):
    # Every latency lies above the threshold: a copy that mixes two moments of the
    # latency sketch counts more or fewer above it than it holds.
    shared = backend(**CONFIG)

    def writer_or_reader(thread):
        for i in range(ROUNDS // 5):
            if thread % 2:
                shared.add_latency(THRESHOLD + 1 + i % 50)
                shared.add_event("requests")
                if i % 10 == 0:
                    side = backend(**CONFIG)
                    side.add_batch([THRESHOLD * 10, THRESHOLD * 100])
                    shared.merge(side)
            else:
                moment = take(shared)
                assert moment.count_greater_than(THRESHOLD) == moment.latency_count()
                assert_consistent(moment)

    run_threads(writer_or_reader)
    writers = THREADS // 2
    assert shared.count_greater_than(THRESHOLD) == shared.latency_count() == writers * 240
    assert shared.event_count("requests") == writers * 200


def test_logs_merged_into_each_other_at_once_end_with_exact_totals(backend):
    # a.merge(b) while b.merge(a), and a + b, b == a: each takes both logs' locks.
    first, second = backend(**CONFIG), backend(**CONFIG)
    first.add_latency(1.0)
    second.add_event("one")

    def merge_or_read(thread):
        into, other = (first, second) if thread % 2 else (second, first)
        for _ in range(8):
            into.merge(other)
            assert_consistent(into + other)
            assert not other == backend(**CONFIG)  # noqa: SIM201 - __eq__ while others merge

    run_threads(merge_or_read)
    for log in (first, second):
        assert_consistent(log)
        # One event name alone: its count is exact.
        assert log.latency_count() + log.event_count("one") == log.total_events()


class Stalling:
    """A latency whose conversion waits, within the call that converts it."""

    def __init__(self):
        self.inside, self.release = threading.Event(), threading.Event()

    def __float__(self):
        self.inside.set()
        self.release.wait(timeout=30)
        return 1.0


def test_a_forked_child_uses_a_log_whose_lock_another_thread_held():
    log = _PythonStreamLog(**CONFIG)
    stalling = Stalling()
    holder = threading.Thread(target=log.add_latency, args=(stalling,), daemon=True)
    holder.start()
    try:
        assert stalling.inside.wait(timeout=30)
        assert in_child(lambda: log.add_latency(2.0)) is None
    finally:
        stalling.release.set()
        holder.join(timeout=30)
    assert log.latency_count() == 1
