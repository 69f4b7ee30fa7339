"""Scale-out on Dask: one StreamLog per partition in worker processes, merged in a tree;
the partial logs travel between processes as their binary states."""

import random
import time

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


@pytest.fixture(scope="module")
def client():
    with (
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
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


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
