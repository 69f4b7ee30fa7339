"""torvane's benchmark: speed and memory beside floors and peers.

Run it with `make bench`, which builds torvane, the floor module and the pinned
peers into bench/.venv. It prints Markdown tables (bench/README.md holds the
last run) and draws bench/batch_ingestion.png. Every figure is measured in the
same run as its floor or peer and printed with the ratio beside it.
"""

import argparse
import json
import math
import os
import pickle
import platform
import subprocess
import sys
import time
from collections.abc import Callable
from datetime import UTC, datetime
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path
from typing import Any

import _torvane_bench_floor as floor
import numpy as np
from common import (
    ALPHA,
    GAMMA,
    bin_values,
    datasketches,
    fastdigest,
    figure,
    kll_k,
    latencies,
    ratio,
    table,
)
from ingest import ingest
from ingest import targets as ingest_targets
from measure import best_of, per_call, timed
from processor import cpu_name

from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog
from torvane.facade import _PythonStreamLog

VALUES = 10**6
CALLS = 100_000
HERE = Path(__file__).resolve().parent
INDEX_FLOOR = "floor: bin index only (C++ loop)"
PURE_BATCH = "pure Python: _PythonStreamLog.add_batch"
PURE_ADD = "pure Python: _PythonStreamLog.add_latency per value"


def machine() -> str:
    cpu = cpu_name()
    compiler = subprocess.run(
        ["c++", "--version"], capture_output=True, text=True, check=False
    ).stdout.splitlines()[:1]
    versions = []
    for name in ("torvane", "numpy", "pybind11", "datasketches", "fastdigest"):
        try:
            versions.append(f"{name} {version(name)}")
        except PackageNotFoundError:
            versions.append(f"{name} (not installed)")
    return (
        "\n".join(
            [
                f"- Date: {datetime.now(UTC):%Y-%m-%d %H:%M} UTC",
                f"- Machine: {cpu}, {len(os.sched_getaffinity(0))} cores, {platform.system()} "
                f"{platform.release()}, load average {os.getloadavg()[0]:.1f} at the start",
                f"- Python {platform.python_version()}, {compiler[0] if compiler else 'compiler unknown'}",
                f"- Versions: {', '.join(versions)}",
            ]
        )
        + "\n"
    )


# ---- 1. batch ingestion ---------------------------------------------------


def batch_ingestion(values: np.ndarray, rounds: int) -> tuple[str, dict[str, float]]:
    n = len(values)
    multiplier = 1.0 / math.log(GAMMA)
    candidates: dict[str, Callable[[], float]] = {
        "floor: sum of the array (C++ loop)": timed(lambda: values, floor.sum_floor, n),
        INDEX_FLOOR: timed(lambda: values, lambda v: floor.bin_index_floor(v, multiplier), n),
        "DDSketch.add_batch": timed(lambda: DDSketch(ALPHA), lambda s: s.add_batch(values), n),
        "StreamLog.add_batch": timed(lambda: StreamLog(ALPHA), lambda s: s.add_batch(values), n),
    }
    if datasketches is not None:
        k = kll_k()
        candidates[f"datasketches kll_doubles_sketch(k={k}).update(array)"] = timed(
            lambda: datasketches.kll_doubles_sketch(k), lambda s: s.update(values), n
        )
    if fastdigest is not None:
        candidates["fastdigest TDigest.batch_update(array)"] = timed(
            fastdigest.TDigest, lambda s: s.batch_update(values), n
        )
    best = best_of(candidates, rounds)
    # The pure-Python backend takes seconds per run; fewer rounds suffice.
    as_list = values.tolist()

    def add_each(add: Callable[[float], None]) -> None:
        for value in as_list:
            add(value)

    best.update(
        best_of(
            {
                PURE_BATCH: timed(
                    lambda: _PythonStreamLog(ALPHA), lambda s: s.add_batch(as_list), n
                ),
                PURE_ADD: timed(lambda: _PythonStreamLog(ALPHA).add_latency, add_each, n),
            },
            max(1, rounds // 3),
        )
    )

    rows = [
        [name, figure(ns, 2), ratio(ns, best[INDEX_FLOOR]), ratio(ns, best["DDSketch.add_batch"])]
        for name, ns in best.items()
    ]
    text = table(
        f"Batch ingestion: {n:,} float64 values, relative accuracy {ALPHA}",
        ["", "ns per value", "x bin-index floor", "x DDSketch.add_batch"],
        rows,
    )
    return text, best


def chart(best: dict[str, float], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(best)[::-1]
    times = [best[name] for name in names]
    colours = [
        "#9e9e9e"
        if name.startswith("floor")
        else "#1f77b4"
        if name.split(".")[0] in ("DDSketch", "StreamLog")
        else "#ff7f0e"
        for name in names
    ]
    fig, ax = plt.subplots(figsize=(9, 3.6), dpi=120)
    bars = ax.barh(names, times, color=colours)
    ax.set_xscale("log")
    ax.set_xlabel("ns per value (log scale; lower is better)")
    fig.suptitle(
        "Batch ingestion of 10^6 latencies: torvane (blue), floors (grey), peers (orange)",
        fontsize=10,
    )
    for bar, ns in zip(bars, times, strict=True):
        ax.text(
            bar.get_width() * 1.08,
            bar.get_y() + bar.get_height() / 2,
            f"{ns:,.1f}",
            va="center",
            fontsize=8,
        )
    ax.set_xlim(right=max(times) * 4)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


# ---- 2. calls from Python -------------------------------------------------


def calls(values: np.ndarray, rounds: int) -> tuple[str, dict[str, float]]:
    rng = np.random.default_rng(7)
    floats = values[:CALLS].tolist()
    names = [f"event-{k % 1000}" for k in range(CALLS)]
    keys = rng.integers(0, 2**63, CALLS, dtype=np.uint64).tolist()
    user_ids = [f"user-{k}" for k in rng.integers(0, 10**9, CALLS)]
    quantiles = rng.random(CALLS).tolist()

    sketch = DDSketch(ALPHA)
    sketch.add_batch(values)
    log = StreamLog(ALPHA)
    log.add_batch(values)
    for name in names[:1000]:
        log.add_event(name)
    small = StreamLog(ALPHA)
    small.add_batch(values[:40])
    empty = floor.EmptyCalls()

    cases: list[tuple[str, Callable[[Any], object], Callable[[Any], object], list[Any]]] = [
        ("DDSketch.add(float)", sketch.add, empty.add, floats),
        ("StreamLog.add_latency(float)", log.add_latency, empty.add, floats),
        ("StreamLog.add_event(str)", log.add_event, empty.add_event, names),
        ("StreamLog.add_event(int)", log.add_event, empty.add_event, keys),
        ("StreamLog.add_unique(int)", log.add_unique, empty.add_unique, keys),
        ("StreamLog.add_unique(str)", log.add_unique, empty.add_unique, user_ids),
        ("StreamLog.event_count(str)", log.event_count, empty.event_count, names),
        (
            f"StreamLog.percentile(float), {bin_count(small)} bins",
            small.percentile,
            empty.percentile,
            quantiles,
        ),
        (
            f"StreamLog.percentile(float), {bin_count(log):,} bins",
            log.percentile,
            empty.percentile,
            quantiles,
        ),
        ("HyperLogLog.add_int(int)", HyperLogLog().add_int, empty.add_int, keys),
        ("CountMinSketch.add_string(str)", CountMinSketch().add_string, empty.add_string, names),
    ]
    candidates = {}
    for name, method, empty_method, arguments in cases:
        candidates[name] = per_call(method, arguments)
        candidates[name + " floor"] = per_call(empty_method, arguments)
    best = best_of(candidates, rounds)
    rows = [
        [
            name,
            figure(best[name]),
            figure(best[name + " floor"]),
            ratio(best[name], best[name + " floor"]),
        ]
        for name, *_ in cases
    ]
    text = table(
        f"Calls from Python: ns per call, {CALLS:,} calls in a loop",
        ["", "ns per call", "empty-method floor", "x floor"],
        rows,
    )
    return text, {name: best[name] / best[name + " floor"] for name, *_ in cases}


# ---- 3. whole objects -----------------------------------------------------


def bin_count(log: StreamLog) -> int:
    latency = log.to_dict()["latency"]
    return len(latency["positive"]) + len(latency["negative"])


def stream_log_with_bins(bins: int) -> StreamLog:
    """A default StreamLog holding one latency in each of `bins` consecutive bins."""
    log = StreamLog(ALPHA)
    log.add_batch(bin_values(0, bins))
    return log


def busy_stream_log() -> StreamLog:
    """A default StreamLog with 1,000 latency bins, 2,000 events and 2,000 identifiers."""
    log = stream_log_with_bins(1000)
    for k in range(2000):
        log.add_event(f"event-{k}")
        log.add_unique(k)
    return log


def whole_objects(values: np.ndarray, rounds: int) -> str:
    a = busy_stream_log()
    b = stream_log_with_bins(1000)
    state = a.to_dict()
    wide = stream_log_with_bins(1024)
    wide.add_batch(bin_values(0, 1024, -1.0))
    uniques = StreamLog(ALPHA, 18)
    for k in range(100_000):
        uniques.add_unique(k)

    def each(work: Callable[[], object], times: int) -> Callable[[], float]:
        return per_call(lambda _: work(), [None] * times)

    candidates: dict[str, Callable[[], float]] = {
        "StreamLog.merge, 1,000 latency bins each": each(lambda: a.merge(b), 200),
        "StreamLog.to_dict": each(a.to_dict, 50),
        "StreamLog.from_dict": each(lambda: StreamLog.from_dict(state), 5),
        "pickle round trip of a StreamLog": each(lambda: pickle.loads(pickle.dumps(a)), 5),
        "StreamLog.unique_count, precision 18": each(uniques.unique_count, 20),
        "StreamLog.percentile(0.999), 2,048 bins": each(lambda: wide.percentile(0.999), 1000),
    }
    peers = {}
    if datasketches is not None:
        kll = datasketches.kll_doubles_sketch(kll_k())
        kll.update(values)
        other = datasketches.kll_doubles_sketch(kll_k())
        other.update(values)
        blob = kll.serialize()
        deserialize = datasketches.kll_doubles_sketch.deserialize
        candidates.update(
            {
                "KLL merge": each(lambda: kll.merge(other), 200),
                "KLL serialize": each(kll.serialize, 200),
                "KLL deserialize": each(lambda: deserialize(blob), 200),
                "KLL serialize + deserialize": each(lambda: deserialize(kll.serialize()), 200),
                "KLL get_quantile(0.999)": each(lambda: kll.get_quantile(0.999), 1000),
            }
        )
        peers = {
            "StreamLog.merge, 1,000 latency bins each": "KLL merge",
            "StreamLog.to_dict": "KLL serialize",
            "StreamLog.from_dict": "KLL deserialize",
            "pickle round trip of a StreamLog": "KLL serialize + deserialize",
            "StreamLog.percentile(0.999), 2,048 bins": "KLL get_quantile(0.999)",
        }
    best = best_of(candidates, rounds)
    rows = []
    for name, ns in best.items():
        if name.startswith("KLL"):
            continue
        peer = peers.get(name)
        rows.append(
            [
                name,
                figure(ns / 1000, 2),
                peer or "-",
                figure(best[peer] / 1000, 2) if peer else "-",
                ratio(ns, best[peer]) if peer else "-",
            ]
        )
    return table("Whole objects: us per operation", ["", "us", "peer", "peer us", "x peer"], rows)


# ---- 4. binary state --------------------------------------------------------


def through_the_dictionary(log: StreamLog) -> StreamLog:
    """How pickling went before the binary state: the dictionary, pickled, and from_dict."""
    return StreamLog.from_dict(pickle.loads(pickle.dumps(log.to_dict())))


def binary_state(values: np.ndarray, rounds: int) -> tuple[str, str, dict[str, float]]:
    """Times and sizes of the binary state, beside the dictionary and the peers."""
    empty = StreamLog()
    busy = busy_stream_log()
    sparse = StreamLog(cms_width=2048, cms_depth=500)
    for name in ("checkout", "login", "search"):
        sparse.add_event(name, 5)
    sketch = DDSketch(ALPHA)
    sketch.add_batch(values)
    uniques = HyperLogLog(10)
    events = CountMinSketch(2048, 5)
    for k in range(2000):
        uniques.add_int(k)
        events.add_string(f"event-{k}")

    def each(work: Callable[[], object], times: int) -> Callable[[], float]:
        return per_call(lambda _: work(), [None] * times)

    def round_trip(obj: Any) -> Callable[[], float]:
        return each(lambda: pickle.loads(pickle.dumps(obj)), 100)

    busy_bytes = busy.to_bytes()
    candidates: dict[str, Callable[[], float]] = {
        "pickle round trip, StreamLog() empty": round_trip(empty),
        "pickle round trip, StreamLog() empty, before": each(
            lambda: through_the_dictionary(empty), 5
        ),
        "pickle round trip, StreamLog() busy": round_trip(busy),
        "pickle round trip, StreamLog() busy, before": each(
            lambda: through_the_dictionary(busy), 5
        ),
        "StreamLog() busy: to_bytes": each(busy.to_bytes, 100),
        "StreamLog() busy: from_bytes": each(lambda: StreamLog.from_bytes(busy_bytes), 100),
        "pickle round trip, DDSketch, 10^6 latencies": round_trip(sketch),
        "pickle round trip, HyperLogLog(10), 2,000 ids": round_trip(uniques),
        "pickle round trip, CountMinSketch(2048, 5), 2,000 names": round_trip(events),
    }
    peer_sizes: dict[str, int] = {}
    peers: dict[str, str] = {}
    if datasketches is not None:
        kll = datasketches.kll_doubles_sketch(kll_k())
        kll.update(values)
        hll = datasketches.hll_sketch(10, datasketches.tgt_hll_type.HLL_8)
        cms = datasketches.count_min_sketch(5, 2048)
        for k in range(2000):
            hll.update(k)
            cms.update(f"event-{k}")
        kll_load = datasketches.kll_doubles_sketch.deserialize
        hll_load = datasketches.hll_sketch.deserialize
        cms_load = datasketches.count_min_sketch.deserialize
        candidates.update(
            {
                "KLL": each(lambda: kll_load(kll.serialize()), 200),
                "HLL_8": each(lambda: hll_load(hll.serialize_compact()), 200),
                "count-min": each(lambda: cms_load(cms.serialize()), 200),
            }
        )
        peers = {
            "pickle round trip, StreamLog() busy": "KLL",
            "pickle round trip, DDSketch, 10^6 latencies": "KLL",
            "pickle round trip, HyperLogLog(10), 2,000 ids": "HLL_8",
            "pickle round trip, CountMinSketch(2048, 5), 2,000 names": "count-min",
        }
        peer_sizes = {
            "KLL": len(kll.serialize()),
            "HLL_8": len(hll.serialize_compact()),
            "count-min": len(cms.serialize()),
        }
    best = best_of(candidates, rounds)

    peer_names = {
        "KLL": f"KLL k={kll_k() if datasketches else '-'} serialize + deserialize",
        "HLL_8": "HLL_8 lg_k=10 serialize_compact + deserialize",
        "count-min": "count_min_sketch(5, 2048) serialize + deserialize",
    }
    rows = []
    for name, ns in best.items():
        if name.endswith(", before") or name in peer_names:
            continue
        before = best.get(name + ", before")
        peer = peers.get(name)
        rows.append(
            [
                name,
                figure(ns / 1000, 2),
                figure(before / 1000, 2) if before else "-",
                ratio(before, ns) if before else "-",
                peer_names[peer] if peer else "-",
                figure(best[peer] / 1000, 2) if peer else "-",
            ]
        )
    times = table(
        "Binary state: us per operation ('busy': 1,000 latency bins, 2,000 events and ids)",
        ["", "us", "before: through the dictionary, us", "x faster", "peer", "peer us"],
        rows,
    )

    def json_size(obj: Any) -> str:
        return (
            figure(len(json.dumps(obj.to_dict(), separators=(",", ":"))), 0)
            if isinstance(obj, StreamLog)
            else "-"
        )

    size_rows = []
    for name, obj, peer in [
        ("StreamLog() empty", empty, None),
        ("StreamLog() busy", busy, None),
        ("StreamLog(cms_width=2048, cms_depth=500), 3 events", sparse, None),
        ("DDSketch, 10^6 latencies", sketch, "KLL"),
        ("HyperLogLog(10), 2,000 ids", uniques, "HLL_8"),
        ("CountMinSketch(2048, 5), 2,000 names", events, "count-min"),
    ]:
        size_rows.append(
            [
                name,
                figure(len(obj.to_bytes()), 0),
                json_size(obj),
                figure(obj.memory_bytes(), 0),
                f"{figure(peer_sizes[peer], 0)} ({peer_names[peer].split(' serialize')[0]})"
                if peer in peer_sizes
                else "-",
            ]
        )
    sizes = table(
        "Binary state: sizes in bytes",
        ["", "to_bytes()", "JSON text of to_dict()", "memory_bytes()", "peer serialized"],
        size_rows,
    )
    speedups = {
        name: best[name + ", before"] / best[name]
        for name in ("pickle round trip, StreamLog() empty", "pickle round trip, StreamLog() busy")
    }
    return times, sizes, speedups


def memory() -> tuple[str, float]:
    """The memory table, from bench/memory.py run in a process of its own."""
    environment = {**os.environ, "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"}
    result = subprocess.run(
        [sys.executable, str(HERE / "memory.py")],
        env=environment,
        capture_output=True,
        text=True,
        check=True,
    )
    report = json.loads(result.stdout)
    return report["table"], report["excess"]


def targets(
    batch: dict[str, float],
    call_ratios: dict[str, float],
    heap_excess: float,
    speedups: dict[str, float],
) -> str:
    index_floor = batch[INDEX_FLOOR]
    rows = []

    def check(name: str, measured: float, met: bool, unit: str = "x") -> None:
        rows.append([name, f"{measured:,.2f}{unit}", "met" if met else "**not met**"])

    for method in ("DDSketch.add_batch", "StreamLog.add_batch"):
        check(
            f"{method} within 2x of the bin-index floor",
            batch[method] / index_floor,
            batch[method] <= 2 * index_floor,
        )
    kll = next((name for name in batch if name.startswith("datasketches")), None)
    if kll:
        check(
            "DDSketch.add_batch at least 2x faster than KLL update",
            batch[kll] / batch["DDSketch.add_batch"],
            batch[kll] >= 2 * batch["DDSketch.add_batch"],
        )
    for pure in (PURE_ADD, PURE_BATCH):
        check(
            f"StreamLog.add_batch at least 100x faster than {pure.removeprefix('pure Python: ')}",
            batch[pure] / batch["StreamLog.add_batch"],
            batch[pure] >= 100 * batch["StreamLog.add_batch"],
        )
    for name, times_floor in call_ratios.items():
        check(f"{name} within 1.3x of its empty-method floor", times_floor, times_floor <= 1.3)
    check(
        "DDSketch heap never above memory_bytes(), 0 to 2,048 bins",
        heap_excess,
        heap_excess <= 0,
        " bytes, worst heap - memory_bytes()",
    )
    for name, speedup in speedups.items():
        check(f"{name} at least 100x faster than through the dictionary", speedup, speedup >= 100)
    return table("Targets", ["", "measured", ""], rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds per table")
    parser.add_argument("--chart", type=Path, default=HERE / "batch_ingestion.png")
    args = parser.parse_args()

    started = time.monotonic()
    values = latencies(VALUES)
    print(machine())
    batch_text, batch = batch_ingestion(values, args.rounds)
    print(batch_text)
    chart(batch, args.chart)
    calls_text, call_ratios = calls(values, args.rounds)
    print(calls_text)
    print(whole_objects(values, args.rounds))
    binary_times, binary_sizes, speedups = binary_state(values, args.rounds)
    print(binary_times)
    print(binary_sizes)
    memory_text, heap_excess = memory()
    print(memory_text)
    print(targets(batch, call_ratios, heap_excess, speedups))
    ingest_text, ingest_checks = ingest(args.rounds)
    print(ingest_text)
    print(table("Bulk ingestion targets", ["", "measured", ""], ingest_targets(ingest_checks)))
    print(f"_{args.rounds} rounds, {time.monotonic() - started:.0f} s; chart: {args.chart.name}._")


if __name__ == "__main__":
    main()
