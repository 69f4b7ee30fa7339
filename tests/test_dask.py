"""Scale-out on Dask: one StreamLog per partition in worker processes, merged in a tree;
the partial logs travel between processes as their binary states."""

import random
import time
from contextlib import ExitStack, contextmanager

import dask
import dask.bag
import pytest
from dask.sizeof import sizeof
from distributed import Client, LocalCluster, get_task_stream

from torvane import StreamLog


def requests(count):
    rng = random.Random(11)
    return [
        (rng.lognormvariate(3.0, 1.0), f"endpoint{rng.randrange(20)}", rng.randrange(5_000))
        for _ in range(count)
    ]


def summarise(partition):
    log = StreamLog()
    latencies = []
    for latency, endpoint, user in partition:
        latencies.append(latency)
        log.add_event(endpoint)
        log.add_unique(user)
    log.add_batch(latencies)
    return log


def merged(logs):
    # A new log rather than the first of `logs`: a task must not change its inputs.
    result = StreamLog()
    for log in logs:
        result.merge(log)
    return result


# A start-up of the cluster and its client may take this long, and fails past it:
# the worker processes import NumPy, pandas and torvane, which on a loaded 2-core
# machine took longer than the defaults allow (30 s to connect). A failed start-up
# is closed and started again, at most START_ATTEMPTS times.
START_TIMEOUT = 120
START_ATTEMPTS = 3


def cluster_client(stack):
    cluster = stack.enter_context(
        LocalCluster(
            n_workers=2,
            processes=True,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
            # Without a dashboard the scheduler still serves its HTTP routes, on
            # 8787 by default: a port of the system's choosing keeps a second
            # run on this machine from failing to start.
            scheduler_kwargs={"dashboard_address": ":0"},
            death_timeout=START_TIMEOUT,
        )
    )
    return stack.enter_context(Client(cluster, timeout=START_TIMEOUT))


@contextmanager
def first_start(start, attempts):
    """What start(stack) returns, with the stack held open until the end; a start
    that raises is closed and made again, `attempts` times at most."""
    for attempt in range(1, attempts + 1):
        with ExitStack() as stack:
            try:
                started = start(stack)
            except Exception:
                if attempt == attempts:
                    raise
                continue
            yield started
            return


@pytest.fixture(scope="module")
def client():
    with (
        dask.config.set({"distributed.comm.timeouts.connect": f"{START_TIMEOUT}s"}),
        first_start(cluster_client, START_ATTEMPTS) as client,
    ):
        yield client


@pytest.mark.parametrize("failures", [0, 1, START_ATTEMPTS - 1, START_ATTEMPTS])
def test_a_start_that_fails_is_closed_and_made_again_a_bounded_number_of_times(failures):
    starts, closed = [], []

    def start(stack):
        starts.append(len(starts) + 1)
        stack.callback(closed.append, starts[-1])
        if len(starts) <= failures:
            raise TimeoutError("Nanny start timed out after 120s.")
        return f"client of start {starts[-1]}"

    if failures < START_ATTEMPTS:
        with first_start(start, START_ATTEMPTS) as client:
            assert client == f"client of start {failures + 1}"
            assert closed == starts[:-1]
    else:
        with pytest.raises(TimeoutError), first_start(start, START_ATTEMPTS):
            pass
    assert closed == starts == list(range(1, min(failures + 1, START_ATTEMPTS) + 1))


def test_partitions_merged_on_a_cluster_equal_one_log_fed_everything(client):
    data = requests(20_000)
    bag = dask.bag.from_sequence(data, npartitions=16)
    with get_task_stream(client) as tasks:
        result = client.compute(bag.reduction(summarise, merged, split_every=2)).result(timeout=120)
    assert len({task["worker"] for task in tasks.data}) == 2
    assert result.to_dict() == summarise(data).to_dict()


def test_a_tree_merge_of_a_thousand_partial_logs(client, capsys):
    # Each partial log travels as its binary state; the time is reported, not checked.
    data = requests(20_000)
    bag = dask.bag.from_sequence(data, npartitions=1000)
    started = time.perf_counter()
    result = client.compute(bag.reduction(summarise, merged, split_every=8)).result(timeout=300)
    seconds = time.perf_counter() - started
    with capsys.disabled():
        print(f"\ntree merge of 1,000 partial logs on 2 worker processes: {seconds:.2f} s")
    assert result.to_bytes() == summarise(data).to_bytes()


def test_dask_counts_the_sketches_in_a_logs_size():
    log = StreamLog(cms_width=100_000)
    assert sizeof(log) > log.memory_bytes() > 4_000_000
