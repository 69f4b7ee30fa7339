"""The most frequent names of a Zipf-like stream: FrequentEvents beside Apache
DataSketches' frequent-items sketch, when that is installed.

Both take the same million names; the figures are printed, never asserted: update
cost in ns per name (one add per name, and for FrequentEvents also one add_batch of
the whole list and of an Arrow column) and the heap bytes the filled sketch holds.
Run it in the bench environment: bench/.venv/bin/python bench/frequent.py
"""

import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np
from common import datasketches, figure, table
from measure import heap_in_use, quiet_gc

from torvane import FrequentEvents

NAMES = 10**6
# Counters of each: FrequentEvents keeps at most `capacity` names; the DataSketches
# sketch 2^lg_max_map_size slots, of which it uses up to three quarters.
CAPACITY = 768
LG_MAX_MAP_SIZE = 10


def zipf_names(n: int, seed: int = 3) -> list[str]:
    ranks = np.random.default_rng(seed).zipf(1.2, n)
    return [f"GET /api/item/{rank}" for rank in ranks.tolist()]


def measured(build: Callable[[], Any], feed: Callable[[Any], object]) -> tuple[float, int]:
    """ns per name of feed(sketch), and the heap the filled sketch holds."""
    with quiet_gc():
        before = heap_in_use()
        sketch = build()
        start = time.perf_counter_ns()
        feed(sketch)
        elapsed = time.perf_counter_ns() - start
        held = heap_in_use() - before
    return elapsed / NAMES, held


def each(add: Callable[[Any, str], object], names: list[str]) -> Callable[[Any], None]:
    def feed(sketch: Any) -> None:
        for name in names:
            add(sketch, name)

    return feed


def main() -> None:
    names = zipf_names(NAMES)
    rows: dict[str, tuple[float, int]] = {
        "FrequentEvents.add per name": measured(
            lambda: FrequentEvents(CAPACITY), each(FrequentEvents.add, names)
        ),
        "FrequentEvents.add_batch(list)": measured(
            lambda: FrequentEvents(CAPACITY), lambda s: s.add_batch(names)
        ),
    }
    try:
        import pyarrow as pa
    except ImportError:
        pass
    else:
        column = pa.array(names)
        rows["FrequentEvents.add_batch(Arrow)"] = measured(
            lambda: FrequentEvents(CAPACITY), lambda s: s.add_batch(column)
        )
    if datasketches is not None:
        rows["datasketches frequent_strings_sketch.update"] = measured(
            lambda: datasketches.frequent_strings_sketch(LG_MAX_MAP_SIZE),
            each(lambda s, name: s.update(name), names),
        )
    else:
        print("datasketches is not installed: its row is left out", file=sys.stderr)
    print(
        table(
            f"The most frequent of {NAMES:,} Zipf-like names (capacity {CAPACITY})",
            ["sketch, call", "ns per name", "heap bytes"],
            [[name, figure(ns), f"{held:,}"] for name, (ns, held) in rows.items()],
        )
    )


if __name__ == "__main__":
    main()
