"""The summaries of `torvane summarize` and `torvane show`: the figures of a log
(count, quantiles, threshold counts, events, distinct) and the reports built from
them, whole or per key, printed in the format asked for."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from torvane import FrequentEvents, StreamLog, _native
from torvane.cli.errors import CliError
from torvane.cli.formats import (
    REPORT_VERSION,
    TOP_EVENTS,
    RelativeError,
    counted,
    quantile_label,
    report_rows,
)
from torvane.cli.options import QUANTILES
from torvane.cli.streams import write_stderr
from torvane.cli.summaries import Summary
from torvane.cli.summarize import Ranking
from torvane.cli.summary_states import KeyedSummaries


def note_ignored(count: int) -> None:
    if count:
        write_stderr(
            f"torvane: ignored {counted(count, 'record')} whose latency is not a finite number\n"
        )


def log_figures(
    log: StreamLog, thresholds: Sequence[float], quantiles: Sequence[float]
) -> dict[str, Any]:
    """The figures of one log: count, min, the quantiles, max, over, events, distinct
    and its standard error."""
    count = log.latency_count()
    minimum, maximum = log.percentile(0.0), log.percentile(1.0)

    def value(q: float) -> float | None:
        # A bin's representative may lie just outside the exact extremes; the true
        # quantile never does, so clamping only brings the answer closer to it.
        return min(max(log.percentile(q), minimum), maximum) if count else None

    figures: dict[str, Any] = {"count": count, "min": value(0.0)}
    figures.update((quantile_label(q), value(q)) for q in quantiles)
    figures["max"] = value(1.0)
    figures["over"] = [
        {"threshold": threshold, "count": log.count_greater_than(threshold)}
        for threshold in thresholds
    ]
    figures["events"] = log.total_events() - count
    figures["distinct"] = log.unique_count()
    figures["distinct_error"] = distinct_error(_native.settings(log)["hll_precision"])
    return figures


def distinct_error(precision: int) -> RelativeError:
    """The relative standard error of a distinct count kept in 2^precision registers."""
    return RelativeError(1.04 / math.sqrt(1 << precision))


def keyed_report(
    saved: KeyedSummaries,
    columns: Columns,
    ignored: int,
    skipped: int | None,
) -> dict[str, Any]:
    """A summary per key, the keys by count (latencies, then events) from the
    largest, and the other log's summary when keys beyond the bound had records;
    with top events asked for, each with its own."""
    rows = [{"key": key, **columns.figures(summary)} for key, summary in saved.keys]
    rows.sort(key=lambda row: (-row["count"], -row["events"], row["key"]))
    report: dict[str, Any] = {
        "version": REPORT_VERSION,
        "by": saved.by,
        "max_keys": saved.max_keys,
        "keys": rows,
        "other": columns.figures(saved.other) if saved.other_records else None,
        "other_records": saved.other_records,
    }
    if ignored:
        report["ignored"] = ignored
    if skipped is not None:
        report["skipped"] = skipped
    return report


@dataclass(frozen=True, slots=True)
class Columns:
    """What a report shows of each summary: threshold counts, quantiles, and the
    top events where names are kept and `top` is not None."""

    over: Sequence[float]
    quantiles: Sequence[float]
    top: int | None = None

    def figures(self, summary: Summary) -> dict[str, Any]:
        row = log_figures(summary.log, self.over, self.quantiles)
        if self.top is not None and summary.names is not None:
            row[TOP_EVENTS] = top_events(summary.names, self.top)
        return row

    def labels(self, summary: Summary) -> list[str]:
        return [label for label, _ in report_rows(self.figures(summary))]


def top_events(names: FrequentEvents, k: int) -> list[dict[str, Any]]:
    """The k most frequent names, each with its estimate, which exceeds its true
    count by at most its bound (the sketch's maximum error)."""
    return [
        {"name": item.name, "estimate": item.upper, "bound": item.upper - item.lower}
        for item in names.top(k)
    ]


def report(
    log: StreamLog,
    thresholds: Sequence[float],
    top: Ranking | None,
    skipped: int | None,
    ignored: int = 0,
    quantiles: Sequence[float] = QUANTILES,
) -> dict[str, Any]:
    report: dict[str, Any] = {"version": REPORT_VERSION}
    report.update(log_figures(log, thresholds, quantiles))
    if top is not None:
        report["top"] = [
            {"event": name, "count": estimate, "within_bound": estimate <= top.error_bound}
            for name, estimate in top.events
        ]
        report["top_error_bound"] = top.error_bound
    if ignored:
        report["ignored"] = ignored
    if skipped is not None:
        report["skipped"] = skipped
    return report


def refuse_thresholds(thresholds: Sequence[float]) -> None:
    # A threshold is printed in JSON, which has no NaN or infinity.
    for threshold in thresholds:
        if not math.isfinite(threshold):
            raise CliError(f"--over: not a finite number: {threshold}")
