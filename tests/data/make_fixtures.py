"""Writes the saved-state fixtures of format version 1 into this folder.

The fixtures are never regenerated. They are the promise that states saved by
this version keep loading, and keep answering exactly as they did when they
were saved, in every later version. So this script writes only the fixtures
that do not exist yet; a later format version adds fixtures of its own under new
names and leaves these files alone.

Each fixture is one JSON file (gzip-compressed when large) holding the saved
state and, beside it, the answers that the StreamLog restored from it gave: a
list of [method, arguments, result].

Run from the repository root, with the package installed:
    .venv/bin/python tests/data/make_fixtures.py
"""

import gzip
import json
import random
from pathlib import Path

from torvane import StreamLog

HERE = Path(__file__).parent
I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1
MAX_FINITE = 1.7976931348623157e308

QUANTILES = [-1.0, 0.0, 1e-6, 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 1.0, 2.0]
THRESHOLDS = [-MAX_FINITE, -1e6, -1.0, -0.0, 0.0, 1e-9, 0.5, 1.0, 10.0, 100.0, 1e6, MAX_FINITE]
EVENTS = ["checkout", "login", "search", "never seen", "", 0, 7, 12345, 2**63, U64_MAX]


def answers(log):
    queries = [("percentile", [q]) for q in QUANTILES]
    queries += [(name, []) for name in ("p50", "p95", "p99", "p999")]
    queries += [("count_greater_than", [x]) for x in THRESHOLDS]
    queries += [("event_count", [event]) for event in EVENTS]
    queries += [
        (name, [])
        for name in (
            "unique_count",
            "total_events",
            "latency_count",
            "memory_bytes",
            "memory_kb",
            "stats",
            "memory_breakdown",
            "__repr__",
        )
    ]
    return [[name, args, getattr(log, name)(*args)] for name, args in queries]


# ---- the logs ------------------------------------------------------------------------


def empty():
    return StreamLog()


def typical():
    """A day of one service with the default configuration."""
    rng = random.Random(1)
    log = StreamLog()
    log.add_batch([rng.lognormvariate(3.0, 0.8) for _ in range(20_000)])
    log.add_batch([0.0] * 25)
    for name, weight in (("checkout", 3), ("login", 40), ("search", 120)):
        for _ in range(weight):
            log.add_event(name, rng.randint(1, 5))
    for _ in range(300):
        log.add_event(rng.getrandbits(64))
    for _ in range(5_000):
        log.add_unique(f"user-{rng.randint(0, 3_000)}")
    return log


def fill_stores(log, gamma, factor=1.0):
    """One value in each of 1,024 bins of either sign: both stores full."""
    log.add_batch([factor * gamma ** (i - 0.5) for i in range(-400, 624)])
    log.add_batch([-factor * gamma ** (i - 0.5) for i in range(-600, 424)])


def largest():
    """Every bound a saved state may reach: 1,000,000 counters, precision 18 and
    1,024 bins in each latency store."""
    rng = random.Random(2)
    log = StreamLog(relative_accuracy=0.01, hll_precision=18, cms_width=1000, cms_depth=1000)
    fill_stores(log, 1.01 / 0.99)
    log.add_latency(0.0)
    # Few events and identifiers: the table and registers are mostly zeros, which
    # keeps the compressed file small.
    for name in ("checkout", "login", "search", 12345):
        log.add_event(name, rng.randint(1, 1000))
    for _ in range(20):
        log.add_event(rng.getrandbits(64), rng.randint(1, 1000))
    for _ in range(20_000):
        log.add_unique(rng.getrandbits(64))
    return log


def finest():
    """The finest accuracy, whose full stores span a factor of 1.002 each, with
    the smallest sketches beside it."""
    log = StreamLog(relative_accuracy=1e-6, hll_precision=4, cms_width=1, cms_depth=1)
    fill_stores(log, (1 + 1e-6) / (1 - 1e-6), factor=250.0)
    log.add_event("checkout", 5)
    log.add_unique("one")
    return log


def saturated():
    """Counters at their ceilings: the running total at 2^64 - 1, the event total
    and the zero count at 2^63 - 1, every register at its highest rank, and the
    largest finite latencies of either sign. No run of the API gets here in a
    lifetime, so the state is written out and restored."""
    log = StreamLog(relative_accuracy=0.5, hll_precision=4, cms_width=1, cms_depth=1)
    log.add_batch([MAX_FINITE, -MAX_FINITE])
    log.add_event("checkout", I64_MAX)
    state = log.to_dict()
    state["latency"]["zero_count"] = I64_MAX - 1
    state["latency"]["count"] = I64_MAX + 1
    state["uniques"]["registers"] = [65 - 4] * 16
    state["total"] = U64_MAX
    return StreamLog.from_dict(state)


FIXTURES = {
    "v1_empty.json": empty,
    "v1_typical.json": typical,
    "v1_largest.json.gz": largest,
    "v1_finest.json": finest,
    "v1_saturated.json": saturated,
}


def write(path, log):
    fixture = {"state": log.to_dict(), "answers": answers(log)}
    text = json.dumps(fixture, separators=(",", ":")) + "\n"
    if path.suffix == ".gz":
        # mtime 0 keeps the file's bytes independent of when it was written.
        path.write_bytes(gzip.compress(text.encode(), mtime=0))
    else:
        path.write_text(text)


def main():
    for name, make in FIXTURES.items():
        path = HERE / name
        if path.exists():
            print(f"kept    {name}")
            continue
        write(path, make())
        print(f"written {name}")


if __name__ == "__main__":
    main()
