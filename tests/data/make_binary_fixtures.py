"""Writes the binary-state fixtures of format version 1 into this folder.

Like the dictionary fixtures (make_fixtures.py), these are never regenerated: they
are the promise that a binary state written by this version keeps loading, writes
back to the same bytes and answers exactly as it did, in every later version. Only
missing fixtures are written; a later format version adds files of its own.

Each fixture is two files: NAME.tvb, the bytes to_bytes() returned, and
NAME.answers.json, a list of [method, arguments, result] that the object restored
from them gave.

Run from the repository root, with the package installed:
    .venv/bin/python tests/data/make_binary_fixtures.py
"""

import json
import random
from pathlib import Path

from make_fixtures import MAX_FINITE, empty, fill_stores, finest, saturated, typical
from make_fixtures import answers as stream_log_answers

from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog

HERE = Path(__file__).parent

QUANTILES = [0.0, 0.001, 0.01, 0.25, 0.5, 0.75, 0.99, 0.999, 1.0]
ITEMS = ["checkout", "login", "search", "never seen", ""]
KEYS = [0, 7, 12345, 2**63, 2**64 - 1]


def answers(obj):
    """What every class answers, by its own methods."""
    if isinstance(obj, StreamLog):
        return stream_log_answers(obj)
    if isinstance(obj, DDSketch):
        queries = [("quantile", [q]) for q in QUANTILES]
        queries += [(name, []) for name in ("min", "max", "count", "memory_bytes")]
    elif isinstance(obj, HyperLogLog):
        queries = [(name, []) for name in ("estimate", "precision", "memory_bytes")]
    else:
        queries = [("estimate_string", [item]) for item in ITEMS]
        queries += [("estimate_int", [key]) for key in KEYS]
        queries += [(name, []) for name in ("total_count", "width", "depth", "memory_bytes")]
    return [[name, args, getattr(obj, name)(*args)] for name, args in queries]


# ---- the objects -----------------------------------------------------------------------


def wide_and_sparse():
    """More than 1,000,000 event counters, more than a state dictionary holds, with
    rows of (column, counter) pairs."""
    rng = random.Random(4)
    log = StreamLog(relative_accuracy=0.02, hll_precision=14, cms_width=2048, cms_depth=500)
    log.add_batch([rng.expovariate(0.01) for _ in range(5_000)])
    for name in ("checkout", "login", "search"):
        log.add_event(name, rng.randint(1, 100))
    for _ in range(2_000):
        log.add_unique(rng.getrandbits(64))
    return log


def narrow_and_dense():
    """Rows written counter by counter, and latencies of both signs."""
    rng = random.Random(5)
    log = StreamLog(relative_accuracy=0.05, hll_precision=4, cms_width=16, cms_depth=3)
    log.add_batch([rng.gauss(0.0, 50.0) for _ in range(3_000)])
    for _ in range(500):
        log.add_event(rng.getrandbits(64), rng.randint(1, 9))
    log.add_unique("one")
    return log


def ddsketch_typical():
    rng = random.Random(6)
    sketch = DDSketch()
    sketch.add_batch([rng.lognormvariate(2.0, 1.5) for _ in range(10_000)] + [0.0, -0.0, -7.5])
    return sketch


def ddsketch_extremes():
    sketch = DDSketch(relative_accuracy=0.999999)
    sketch.add_batch([MAX_FINITE, -MAX_FINITE, 5e-300, -5e-300])
    return sketch


def ddsketch_full():
    gamma = (1 + 0.01) / (1 - 0.01)
    sketch = DDSketch()
    fill_stores(sketch, gamma)
    return sketch


def hyperloglog(precision, items):
    rng = random.Random(precision)
    sketch = HyperLogLog(precision)
    for _ in range(items):
        sketch.add_int(rng.getrandbits(64))
    sketch.add_string("checkout")
    return sketch


def count_min_sketch():
    rng = random.Random(8)
    sketch = CountMinSketch(width=300, depth=4)
    for name in ITEMS[:3]:
        sketch.add_string(name, rng.randint(1, 1000))
    for _ in range(200):
        sketch.add_int(rng.getrandbits(64), rng.randint(1, 5))
    return sketch


FIXTURES = {
    "bin1_stream_log_empty": empty,
    "bin1_stream_log_typical": typical,
    "bin1_stream_log_finest": finest,
    "bin1_stream_log_saturated": saturated,
    "bin1_stream_log_wide_and_sparse": wide_and_sparse,
    "bin1_stream_log_narrow_and_dense": narrow_and_dense,
    "bin1_ddsketch_empty": DDSketch,
    "bin1_ddsketch_typical": ddsketch_typical,
    "bin1_ddsketch_extremes": ddsketch_extremes,
    "bin1_ddsketch_full": ddsketch_full,
    "bin1_hyperloglog_empty": lambda: HyperLogLog(4),
    "bin1_hyperloglog_typical": lambda: hyperloglog(14, 20_000),
    "bin1_count_min_sketch_empty": CountMinSketch,
    "bin1_count_min_sketch_typical": count_min_sketch,
}


def main():
    for name, make in FIXTURES.items():
        path = HERE / f"{name}.tvb"
        if path.exists():
            print(f"kept    {name}")
            continue
        obj = make()
        path.write_bytes(obj.to_bytes())
        (HERE / f"{name}.answers.json").write_text(
            json.dumps(answers(obj), separators=(",", ":")) + "\n"
        )
        print(f"written {name}")


if __name__ == "__main__":
    main()
