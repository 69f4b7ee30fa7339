"""The memory table: heap bytes per object, measured, beside memory_bytes().

run.py starts this script in a process of its own with glibc's per-thread
cache turned off (GLIBC_TUNABLES=glibc.malloc.tcache_count=0): a chunk parked
in that cache still counts as in use, which would hide single allocations and
releases. It prints the table and the worst excess as JSON.
"""

import json
from functools import partial
from typing import Any

import _torvane_bench_floor as floor
from common import (
    ALPHA,
    bin_values,
    datasketches,
    fastdigest,
    figure,
    kll_k,
    latencies,
    ratio,
    table,
)
from measure import heap_in_use, heap_per_object, quiet_gc

from torvane import DDSketch, StreamLog

PEER_VALUES = 10**6
STORE_CAPACITY = 1024  # bins per sign


def grown_sketch(bins: int) -> DDSketch:
    """A DDSketch grown one add at a time (the growth that leaves the most
    spare room) to `bins` bins, half of them negative."""
    sketch = DDSketch(ALPHA)
    for value in interleaved_bins(bins):
        sketch.add(value)
    return sketch


def interleaved_bins(bins: int) -> list[float]:
    """One value in each of `bins` bins, alternately positive and negative."""
    positive = bin_values(0, (bins + 1) // 2).tolist()
    negative = bin_values(0, bins // 2, -1.0).tolist()
    return [v for pair in zip(positive, negative, strict=False) for v in pair] + positive[
        len(negative) :
    ]


def worst_excess(count: int = 100) -> float:
    """The largest heap minus memory_bytes() per sketch, over `count` sketches
    grown in step, one add at a time, through every bin count from 0 to 2,048,
    then emptied by reset()."""
    values = interleaved_bins(2 * STORE_CAPACITY)
    sketches: list[Any] = [None] * count
    with quiet_gc():
        before = heap_in_use()
        for k in range(count):
            sketches[k] = DDSketch(ALPHA)

        def excess() -> float:
            return (heap_in_use() - before) / count - sketches[0].memory_bytes()

        worst = excess()
        for value in values:
            for sketch in sketches:
                sketch.add(value)
            worst = max(worst, excess())
        for sketch in sketches:
            sketch.reset()
        return max(worst, excess())


def rows_and_excess() -> tuple[list[list[str]], float]:
    rows = []
    for bins in (0, 100, 1024, 2048):
        heap = heap_per_object(partial(grown_sketch, bins), 1000 if bins <= 100 else 100)
        reported = grown_sketch(bins).memory_bytes()
        rows.append(
            [
                f"DDSketch, {bins:,} bins",
                figure(heap, 0),
                figure(reported, 0),
                ratio(heap, reported),
            ]
        )
    excess = worst_excess()
    rows.append(
        [
            "DDSketch, worst over 0 to 2,048 bins and after reset()",
            f"{excess:+,.0f} beyond memory_bytes()",
            "-",
            "-",
        ]
    )
    log_heap = heap_per_object(StreamLog, 200)
    log_bytes = StreamLog(ALPHA).memory_bytes()
    rows.append(
        [
            "StreamLog(), default",
            figure(log_heap, 0),
            figure(log_bytes, 0),
            ratio(log_heap, log_bytes),
        ]
    )
    rows.append(
        [
            "floor: an empty bound object (1-byte C++ object, pybind11's record)",
            figure(heap_per_object(floor.EmptyCalls, 1000), 0),
            "-",
            "-",
        ]
    )
    values = latencies(PEER_VALUES)
    if datasketches is not None:
        k = kll_k()

        def kll() -> Any:
            sketch = datasketches.kll_doubles_sketch(k)
            sketch.update(values)
            return sketch

        rows.append(
            [
                f"peer: KLL k={k}, {PEER_VALUES:,} values",
                figure(heap_per_object(kll, 20), 0),
                f"({len(kll().serialize()):,} serialized)",
                "-",
            ]
        )
    if fastdigest is not None:

        def digest() -> Any:
            sketch = fastdigest.TDigest()
            sketch.batch_update(values)
            return sketch

        rows.append(
            [
                f"peer: t-digest, {digest().max_centroids} centroids, {PEER_VALUES:,} values",
                figure(heap_per_object(digest, 20), 0),
                f"({len(digest().to_bytes()):,} serialized)",
                "-",
            ]
        )
    return rows, excess


def main() -> None:
    rows, excess = rows_and_excess()
    text = table(
        "Memory: heap bytes per object, measured, beside memory_bytes()",
        ["", "heap bytes", "memory_bytes()", "heap / memory_bytes()"],
        rows,
    )
    print(json.dumps({"table": text, "excess": excess}))


if __name__ == "__main__":
    main()
