"""Bulk ingestion of events and identifiers: columns in one call, beside a Python
loop of single adds and beside the peer's per-call update of the same items.

Run on its own with `bench/.venv/bin/python bench/ingest.py` once `make bench` has
built the virtualenv; run.py runs it too.
"""

import argparse

import numpy as np
from common import datasketches, figure, ratio, table
from measure import best_of, timed

from torvane import StreamLog

ITEMS = 10**6
# Request logs: a few hundred endpoints, user ids from a large population.
ENDPOINTS = 300
USERS = 10**7
LG_K = 10
CMS_WIDTH, CMS_DEPTH = 2048, 5


def columns(n: int, seed: int = 12) -> dict[str, tuple[object, list[object]]]:
    """Each input as a column for the bulk call and as a Python list for the loops."""
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    ids = rng.integers(0, USERS, n, dtype=np.int64)
    names = [f"/api/v1/resource-{k}" for k in rng.zipf(1.3, n) % ENDPOINTS]
    return {
        "int64 NumPy array": (ids, ids.tolist()),
        "Arrow string column": (pa.array(names, pa.string()), names),
    }


def each(method, items: list[object]) -> None:
    for item in items:
        method(item)


def ingest(rounds: int) -> tuple[str, list[tuple[str, float, float | None, float]]]:
    rows = []
    checks = []
    for label, (column, items) in columns(ITEMS).items():
        n = len(items)
        candidates = {
            "add_events": timed(StreamLog, lambda log: log.add_events(column), n),
            "add_event loop": timed(StreamLog, lambda log: each(log.add_event, items), n),
            "add_uniques": timed(StreamLog, lambda log: log.add_uniques(column), n),
            "add_unique loop": timed(StreamLog, lambda log: each(log.add_unique, items), n),
        }
        if datasketches is not None:
            candidates["count_min_sketch.update"] = timed(
                lambda: datasketches.count_min_sketch(CMS_DEPTH, CMS_WIDTH),
                lambda s: each(s.update, items),
                n,
            )
            candidates["hll_sketch.update"] = timed(
                lambda: datasketches.hll_sketch(LG_K), lambda s: each(s.update, items), n
            )
        best = best_of(candidates, rounds)
        for bulk, single, peer in (
            ("add_events", "add_event loop", "count_min_sketch.update"),
            ("add_uniques", "add_unique loop", "hll_sketch.update"),
        ):
            peer_ns = best.get(peer)
            rows.append(
                [
                    f"StreamLog.{bulk}, {label}",
                    figure(best[bulk], 2),
                    figure(best[single]),
                    ratio(best[single], best[bulk]),
                    f"{peer}: {figure(peer_ns)}" if peer_ns else "not installed",
                    ratio(peer_ns, best[bulk]) if peer_ns else "",
                ]
            )
            checks.append((f"StreamLog.{bulk}, {label}", best[bulk], peer_ns, best[single]))
    text = table(
        f"Bulk ingestion: {ITEMS:,} items, ns per item",
        [
            "",
            "bulk",
            "Python loop of single adds",
            "loop / bulk",
            "peer per-call update",
            "peer / bulk",
        ],
        rows,
    )
    return text, checks


def targets(checks: list[tuple[str, float, float | None, float]]) -> list[list[str]]:
    rows = []
    for name, bulk, peer, single in checks:
        if peer is not None:
            rows.append(
                [
                    f"{name} at least 5x faster than the peer's per-call update",
                    ratio(peer, bulk),
                    "met" if peer >= 5 * bulk else "**not met**",
                ]
            )
        rows.append(
            [
                f"{name} at least 10x faster than a loop of single adds",
                ratio(single, bulk),
                "met" if single >= 10 * bulk else "**not met**",
            ]
        )
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    text, checks = ingest(args.rounds)
    print(text)
    print(table("Bulk ingestion targets", ["", "measured", ""], targets(checks)))


if __name__ == "__main__":
    main()
