"""torvane summarize beside DuckDB's and polars' one query for the same figures.

    python bench/summarize.py [--lines N] [--rounds R]

Writes four inputs of N lines (10^6 by default) shaped like the demo's sample
(examples/make_sample.py): the latencies one per line, the requests as CSV, and
the requests as JSON lines and as Parquet; the requests are also summarised per endpoint (JSON
lines) and with three columns of the CSV. Each tool runs as its own process, as
a user would run it, R times in turn; the table keeps each one's fastest wall time and its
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
from dataclasses import dataclass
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
    "parquet": "read_parquet('{path}')",
}
DUCKDB_FIGURES = (
    f"count(latency_ms), min(latency_ms), max(latency_ms), "
    f"approx_quantile(latency_ms, {QUANTILES}), "
    f"count(*) FILTER (WHERE latency_ms > {THRESHOLD})"
)
DUCKDB_NAME_FIGURES = ", approx_count_distinct(user_id), approx_top_k(endpoint, 5)"
DUCKDB_USER_FIGURES = ", approx_count_distinct(user_id)"
DUCKDB_KEY_FIGURES = ", approx_count_distinct(user_id)"
DUCKDB_WINDOW = "time_bucket(INTERVAL '1 minute', to_timestamp(time))"

POLARS_SCAN = {
    "numbers": "pl.scan_csv({path!r}, has_header=False, new_columns=['latency_ms'])",
    "csv": "pl.scan_csv({path!r})",
    "json": "pl.scan_ndjson({path!r})",
    "parquet": "pl.scan_parquet({path!r})",
}
POLARS_FIGURES = f"""
latency = pl.col("latency_ms")
figures = [latency.count().alias("count"), latency.min().alias("min"),
           latency.max().alias("max"),
           *[latency.quantile(q).alias(str(q)) for q in {QUANTILES}],
           (latency > {THRESHOLD}).sum().alias("over")]
"""
POLARS_QUERIES = {
    "latency": "[frame.select(figures)]",
    "users": '[frame.select(*figures, pl.col("user_id").approx_n_unique())]',
    "names": '[frame.select(*figures, pl.col("user_id").approx_n_unique()), '
    'frame.group_by("endpoint").len().top_k(5, by="len")]',
    "key": '[frame.group_by("endpoint").agg(*figures, pl.col("user_id").approx_n_unique())]',
    "window": "[frame.group_by("
    'pl.from_epoch((pl.col("time") * 1e6).cast(pl.Int64), time_unit="us").dt.truncate("1m")'
    ').agg(*figures, pl.col("user_id").approx_n_unique()).sort("time")]',
}

NAMES = ["--event", "endpoint", "--unique", "user_id", "--top", "5"]


@dataclass(frozen=True)
class Case:
    """A row of each tool: the input read, torvane's arguments, and what the
    peers compute beside the latency figures ("latency", "names": distinct users
    and top endpoints, "key": the figures and distinct users per endpoint,
    "window": the same per minute of the time field)."""

    input: str
    torvane: list[str]
    figures: str = "latency"
    # Whether the targets, set for the plain summaries, apply.
    target: bool = True


CASES = {
    "numbers": Case("numbers", []),
    "csv": Case("csv", ["--column", "latency_ms"]),
    "json": Case("json", ["--latency", "latency_ms", *NAMES], "names"),
    "json --by endpoint": Case(
        "json",
        ["--latency", "latency_ms", "--unique", "user_id", "--by", "endpoint"],
        "key",
        target=False,
    ),
    "csv, three columns": Case("csv", ["--column", "latency_ms", *NAMES], "names", target=False),
    "json --interval 1m": Case(
        "json",
        ["--latency", "latency_ms", "--unique", "user_id", "--time", "time", "--interval", "1m"],
        "window",
        target=False,
    ),
    # Parquet is read a record batch at a time; --top is not taken there yet.
    "parquet": Case(
        "parquet",
        ["--latency", "latency_ms", "--event", "endpoint", "--unique", "user_id"],
        "users",
        target=False,
    ),
}


def write_inputs(directory: Path, lines: int) -> dict[str, Path]:
    kinds = ("numbers", "csv", "json", "parquet")
    paths = {kind: directory / f"requests-{lines}.{kind}" for kind in kinds}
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
    subprocess.run(
        [sys.executable, "-c", WRITE_PARQUET, paths["json"], paths["parquet"]], check=True
    )
    return paths


# Run as a child, so that this process stays small: a child's peak RSS counts its
# parent's at the fork.
WRITE_PARQUET = """
import sys
import pyarrow.json
import pyarrow.parquet
table = pyarrow.json.read_json(sys.argv[1])
pyarrow.parquet.write_table(table, sys.argv[2], row_group_size=1_000_000)
"""


def commands(case: Case, path: Path) -> dict[str, list[str]]:
    torvane = str(Path(sys.executable).with_name("torvane"))
    source = DUCKDB_SOURCE[case.input].format(path=path)
    query = {
        "latency": f"SELECT {DUCKDB_FIGURES} FROM {source}",
        "names": f"SELECT {DUCKDB_FIGURES}{DUCKDB_NAME_FIGURES} FROM {source}",
        "users": f"SELECT {DUCKDB_FIGURES}{DUCKDB_USER_FIGURES} FROM {source}",
        "key": f"SELECT endpoint, {DUCKDB_FIGURES}{DUCKDB_KEY_FIGURES} FROM {source} "
        "GROUP BY endpoint",
        "window": f"SELECT {DUCKDB_WINDOW} AS w, {DUCKDB_FIGURES}{DUCKDB_KEY_FIGURES} "
        f"FROM {source} GROUP BY w ORDER BY w",
    }[case.figures]
    duckdb = f'import duckdb; print(duckdb.sql("{query}").fetchall())'
    polars = (
        "import polars as pl\n"
        f"frame = {POLARS_SCAN[case.input].format(path=str(path))}\n"
        + POLARS_FIGURES
        + f"print(pl.collect_all({POLARS_QUERIES[case.figures]}))\n"
    )
    arguments = [*case.torvane, "--over", str(THRESHOLD)]
    return {
        "torvane summarize": [torvane, "summarize", *arguments, str(path)],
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
    for name, case in CASES.items():
        path = paths[case.input]
        size = path.stat().st_size
        runs = commands(case, path)
        best: dict[str, tuple[float, float, int]] = {}
        for _ in range(args.rounds):
            for tool, command in runs.items():
                wall, cpu, rss = measure(command)
                old = best.get(tool, (float("inf"), float("inf"), 0))
                best[tool] = (min(old[0], wall), min(old[1], cpu), max(old[2], rss))
        duck_wall, _, duck_rss = best["DuckDB, one query"]
        for tool, (wall, cpu, rss) in best.items():
            print(
                f"| {name} ({size / 1e6:,.0f} MB) | {tool} | {wall:.3f} | {size / 1e6 / wall:,.0f} "
                f"| {args.lines / wall:,.0f} | {rss / 1e6:,.0f} | {cpu:.3f} "
                f"| {wall / duck_wall:.2f}x | {rss / duck_rss:.2f}x |"
            )
        wall, _, rss = best["torvane summarize"]
        if case.target:
            targets.append((name, wall / duck_wall, rss / duck_rss))
    print("\n|  | time / DuckDB's (target at most 1x) | RSS / DuckDB's (target at most 0.33x) |")
    print("|---|---:|---:|")
    for kind, time_ratio, rss_ratio in targets:
        print(
            f"| {kind} | {time_ratio:.2f}x {'met' if time_ratio <= 1 else '**not met**'} "
            f"| {rss_ratio:.2f}x {'met' if rss_ratio <= 1 / 3 else '**not met**'} |"
        )


if __name__ == "__main__":
    main()
