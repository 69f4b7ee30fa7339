"""torvane summarize beside DuckDB's and polars' one query for the same figures.

    python bench/summarize.py [--lines N] [--rounds R]

Writes three inputs of N lines (10^6 by default) shaped like the demo's sample
(examples/make_sample.py): the latencies one per line, the requests as CSV, and
the requests as JSON lines. Each tool runs as its own process, as a user would
run it, R times in turn; the table keeps each one's fastest wall time and its
largest peak resident memory, and prints them as Markdown (bench/README.md
holds the last run).
"""

import argparse
import csv
import json
import os
import platform
import subprocess
import sys
import time
from datetime import UTC, datetime
from importlib.metadata import version
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
from make_sample import requests  # noqa: E402
from processor import cpu_name  # noqa: E402

QUANTILES = [0.5, 0.9, 0.95, 0.99, 0.999]
THRESHOLD = 250

# What each input holds and how each tool reads the latency column from it.
DUCKDB_SOURCE = {
    "numbers": "read_csv('{path}', header = false, columns = {{'latency_ms': 'DOUBLE'}})",
    "csv": "read_csv('{path}')",
    "json": "read_json_auto('{path}')",
}
DUCKDB_FIGURES = (
    f"count(latency_ms), min(latency_ms), max(latency_ms), "
    f"approx_quantile(latency_ms, {QUANTILES}), "
    f"count(*) FILTER (WHERE latency_ms > {THRESHOLD})"
)
DUCKDB_JSON_FIGURES = ", approx_count_distinct(user_id), approx_top_k(endpoint, 5)"

POLARS_SCAN = {
    "numbers": "pl.scan_csv({path!r}, has_header=False, new_columns=['latency_ms'])",
    "csv": "pl.scan_csv({path!r})",
    "json": "pl.scan_ndjson({path!r})",
}
POLARS_FIGURES = """
latency = pl.col("latency_ms")
figures = [latency.count().alias("count"), latency.min().alias("min"),
           latency.max().alias("max"),
           *[latency.quantile(q).alias(str(q)) for q in {quantiles}],
           (latency > {threshold}).sum().alias("over")]
queries = [frame.select(figures)]
if {json}:
    queries[0] = frame.select(*figures, pl.col("user_id").approx_n_unique())
    queries.append(frame.group_by("endpoint").len().top_k(5, by="len"))
print(pl.collect_all(queries))
"""

TORVANE_ARGS = {
    "numbers": ["--over", str(THRESHOLD)],
    "csv": ["--column", "latency_ms", "--over", str(THRESHOLD)],
    "json": [
        "--latency",
        "latency_ms",
        "--event",
        "endpoint",
        "--unique",
        "user_id",
        "--over",
        str(THRESHOLD),
        "--top",
        "5",
    ],
}


def write_inputs(directory: Path, lines: int) -> dict[str, Path]:
    paths = {kind: directory / f"requests-{lines}.{kind}" for kind in ("numbers", "csv", "json")}
    if all(path.exists() for path in paths.values()):
        return paths
    directory.mkdir(parents=True, exist_ok=True)
    with (
        paths["numbers"].open("w") as numbers,
        paths["csv"].open("w", newline="") as table,
        paths["json"].open("w") as objects,
    ):
        rows = csv.writer(table, lineterminator="\n")
        rows.writerow(["time", "endpoint", "status", "latency_ms", "user_id"])
        for request in requests(lines):
            numbers.write(f"{request['latency_ms']}\n")
            rows.writerow(request.values())
            objects.write(json.dumps(request) + "\n")
    return paths


def commands(kind: str, path: Path) -> dict[str, list[str]]:
    torvane = str(Path(sys.executable).with_name("torvane"))
    duckdb = (
        f'import duckdb; print(duckdb.sql("SELECT {DUCKDB_FIGURES}'
        f"{DUCKDB_JSON_FIGURES if kind == 'json' else ''} "
        f'FROM {DUCKDB_SOURCE[kind].format(path=path)}").fetchall())'
    )
    polars = (
        "import polars as pl\n"
        f"frame = {POLARS_SCAN[kind].format(path=str(path))}\n"
        + POLARS_FIGURES.format(quantiles=QUANTILES, threshold=THRESHOLD, json=kind == "json")
    )
    return {
        "torvane summarize": [torvane, "summarize", *TORVANE_ARGS[kind], str(path)],
        "DuckDB, one query": [sys.executable, "-c", duckdb],
        "polars, lazy query": [sys.executable, "-c", polars],
    }


def measure(command: list[str]) -> tuple[float, float, int]:
    """Wall seconds, CPU seconds and peak resident bytes of one run."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    error = process.stderr.read().decode() if process.stderr else ""
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {command[:3]}...: {error}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def machine() -> str:
    cpu = cpu_name()
    versions = ", ".join(f"{name} {version(name)}" for name in ("torvane", "duckdb", "polars"))
    return (
        f"- Date: {datetime.now(UTC):%Y-%m-%d %H:%M} UTC\n"
        f"- Machine: {cpu}, {len(os.sched_getaffinity(0))} cores, load average "
        f"{os.getloadavg()[0]:.1f} at the start\n"
        f"- Python {platform.python_version()}; {versions}\n"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10**6)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--inputs", type=Path, default=HERE.parent / "build" / "bench-summarize")
    args = parser.parse_args()
    paths = write_inputs(args.inputs, args.lines)
    print(machine())
    print(
        f"#### Summarising {args.lines:,} lines: fastest of {args.rounds} runs, each a "
        "process of its own\n"
    )
    print(
        "| input | tool | seconds | MB/s | lines/s | peak RSS, MB | CPU seconds "
        "| time / DuckDB's | RSS / DuckDB's |"
    )
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    targets = []
    for kind, path in paths.items():
        size = path.stat().st_size
        runs = commands(kind, path)
        best: dict[str, tuple[float, float, int]] = {}
        for _ in range(args.rounds):
            for name, command in runs.items():
                wall, cpu, rss = measure(command)
                old = best.get(name, (float("inf"), float("inf"), 0))
                best[name] = (min(old[0], wall), min(old[1], cpu), max(old[2], rss))
        duck_wall, _, duck_rss = best["DuckDB, one query"]
        for name, (wall, cpu, rss) in best.items():
            print(
                f"| {kind} ({size / 1e6:,.0f} MB) | {name} | {wall:.3f} | {size / 1e6 / wall:,.0f} "
                f"| {args.lines / wall:,.0f} | {rss / 1e6:,.0f} | {cpu:.3f} "
                f"| {wall / duck_wall:.2f}x | {rss / duck_rss:.2f}x |"
            )
        wall, _, rss = best["torvane summarize"]
        targets.append((kind, wall / duck_wall, rss / duck_rss))
    print("\n|  | time / DuckDB's (target at most 1x) | RSS / DuckDB's (target at most 0.33x) |")
    print("|---|---:|---:|")
    for kind, time_ratio, rss_ratio in targets:
        print(
            f"| {kind} | {time_ratio:.2f}x {'met' if time_ratio <= 1 else '**not met**'} "
            f"| {rss_ratio:.2f}x {'met' if rss_ratio <= 1 / 3 else '**not met**'} |"
        )


if __name__ == "__main__":
    main()
