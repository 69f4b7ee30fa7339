"""How `torvane summarize` and `torvane show` print a summary.

The figures of a log (count, quantiles, threshold counts, events, distinct) and
the reports built from them, whole or per key; their formats (a text table,
JSON, JSON lines, CSV); and the writing of standard output, whose failure is
one line on standard error like every other.
"""

from __future__ import annotations

import argparse
import csv
import errno
import io
import json
import math
import os
import sys
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, TextIO, cast

from torvane import KeyedLogs, StreamLog
from torvane._cli_input import CliError

if TYPE_CHECKING:
    from torvane.cli import _Ranking, _Summarizer

_QUANTILES = (0.5, 0.9, 0.95, 0.99, 0.999)
# The "version" key of a summary printed as JSON: raised when a key changes
# meaning or goes away, not when one is added.
_REPORT_VERSION = 1


def _note_ignored(count: int) -> None:
    if count:
        _write_stderr(
            f"torvane: ignored {_counted(count, 'record')} whose latency is not a finite number\n"
        )


def _counted(count: int, noun: str) -> str:
    """'1 record', '2,000 records'."""
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {noun}s"


def _figures(log: StreamLog, thresholds: list[float], quantiles: Sequence[float]) -> dict[str, Any]:
    """The figures of one log: count, min, the quantiles, max, over, events, distinct."""
    count = log.latency_count()
    minimum, maximum = log.percentile(0.0), log.percentile(1.0)

    def value(q: float) -> float | None:
        # A bin's representative may lie just outside the exact extremes; the true
        # quantile never does, so clamping only brings the answer closer to it.
        return min(max(log.percentile(q), minimum), maximum) if count else None

    figures: dict[str, Any] = {"count": count, "min": value(0.0)}
    figures.update((_quantile_label(q), value(q)) for q in quantiles)
    figures["max"] = value(1.0)
    figures["over"] = [
        {"threshold": threshold, "count": log.count_greater_than(threshold)}
        for threshold in thresholds
    ]
    figures["events"] = log.total_events() - count
    figures["distinct"] = log.unique_count()
    return figures


def _keyed_report(
    keyed: KeyedLogs[StreamLog],
    summarizer: _Summarizer,
    args: argparse.Namespace,
    skipped: int | None,
) -> dict[str, Any]:
    """A summary per key, the keys by count (latencies, then events) from the
    largest, and the other log's summary when keys beyond the bound had records."""

    def figures(log: StreamLog) -> dict[str, Any]:
        return _figures(log, args.over, args.quantiles)

    rows = [{"key": key, **figures(log)} for key, log in keyed.items()]
    rows.sort(key=lambda row: (-row["count"], -row["events"], row["key"]))
    report: dict[str, Any] = {
        "version": _REPORT_VERSION,
        "by": args.by,
        "max_keys": keyed.max_keys,
        "keys": rows,
        "other": figures(keyed.other) if summarizer.other_records else None,
        "other_records": summarizer.other_records,
    }
    if summarizer.ignored:
        report["ignored"] = summarizer.ignored
    if skipped is not None:
        report["skipped"] = skipped
    return report


def _report(
    log: StreamLog,
    thresholds: list[float],
    top: _Ranking | None,
    skipped: int | None,
    ignored: int = 0,
    quantiles: Sequence[float] = _QUANTILES,
) -> dict[str, Any]:
    report: dict[str, Any] = {"version": _REPORT_VERSION}
    report.update(_figures(log, thresholds, quantiles))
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


def _print_report(report: dict[str, Any], form: str) -> None:
    _write_stdout(_FORMATTERS[form](report))


def _json_report(report: dict[str, Any]) -> str:
    return json.dumps(report, indent=2) + "\n"


def _jsonl_report(report: dict[str, Any]) -> str:
    return json.dumps(report, separators=(",", ":")) + "\n"


def _csv_report(report: dict[str, Any]) -> str:
    """A header of the text report's labels over one row of the figures, unrounded
    (an empty field where there are no latencies)."""
    rows = _report_rows(report)
    return _csv_line([label for label, _ in rows]) + _csv_line(
        ["" if value is None else value for _, value in rows]
    )


def _csv_line(cells: list[Any]) -> str:
    """One CSV row ending in a line feed."""
    out = io.StringIO()
    # The writer quotes a field that holds a character of its line terminator:
    # with both, a lone carriage return is quoted too, as CSV readers need.
    csv.writer(out, lineterminator="\r\n").writerow(cells)
    return out.getvalue().removesuffix("\r\n") + "\n"


def _report_rows(report: dict[str, Any]) -> list[tuple[str, Any]]:
    """The figures of a report as (label, value), in the order the text shows them."""
    keys = list(report)
    rows: list[tuple[str, Any]] = [("count", report["count"])]
    rows += [(label, report[label]) for label in keys[keys.index("min") : keys.index("max") + 1]]
    rows += [(f"over {over['threshold']:g}", over["count"]) for over in report["over"]]
    rows += [
        (key, report[key]) for key in ("events", "distinct", "ignored", "skipped") if key in report
    ]
    return rows


def _print_keyed_report(report: dict[str, Any], form: str, labels: list[str]) -> None:
    if form == "json":
        _write_stdout(_json_report(report))
        return
    rows = [(row["key"], False, _without_key(row)) for row in report["keys"]]
    if report["other"] is not None:
        rows.append((None, True, report["other"]))
    if form == "jsonl":
        _write_stdout(
            "".join(
                _jsonl_report({"version": _REPORT_VERSION, "key": key, "other": other, **figures})
                for key, other, figures in rows
            )
        )
        return
    values = [[value for _, value in _report_rows(figures)] for _, _, figures in rows]
    if form == "csv":
        lines = [_csv_line(["key", "other", *labels])]
        lines += [
            _csv_line([key or "", str(other).lower(), *("" if v is None else v for v in figures)])
            for (key, other, _), figures in zip(rows, values)
        ]
        _write_stdout("".join(lines))
        return
    _write_stdout(_keyed_text(report, rows, values, labels))


def _without_key(row: dict[str, Any]) -> dict[str, Any]:
    return {name: value for name, value in row.items() if name != "key"}


def _keyed_text(
    report: dict[str, Any],
    rows: list[tuple[str | None, bool, dict[str, Any]]],
    values: list[list[Any]],
    labels: list[str],
) -> str:
    """A table of a row per key, the key left-aligned and the figures right-aligned."""
    table = [[report["by"], *labels]] + [
        ["(other)" if other else _printable(cast(str, key)), *map(_text_figure, figures)]
        for (key, other, _), figures in zip(rows, values)
    ]
    widths = [max(len(row[column]) for row in table) for column in range(len(table[0]))]
    lines = [
        "  ".join(
            [row[0].ljust(widths[0])]
            + [cell.rjust(width) for cell, width in zip(row[1:], widths[1:])]
        ).rstrip()
        for row in table
    ]
    if report["other"] is not None:
        lines.append(
            f"(other): {_counted(report['other_records'], 'record')} whose {report['by']} came after "
            f"the first {report['max_keys']:,} keys (--max-keys)"
        )
    lines += [f"{key} {report[key]:,}" for key in ("ignored", "skipped") if key in report]
    return "".join(line + "\n" for line in lines)


def _text_figure(value: Any) -> str:
    return f"{value:,}" if isinstance(value, int) else _figure(value)


def _refuse_in_csv(form: str, option: str) -> None:
    if form == "csv":
        raise CliError(
            f"{option} cannot be printed as CSV, which holds one row of figures: "
            "use --format text, json or jsonl"
        )


def _refuse_thresholds(thresholds: list[float]) -> None:
    # A threshold is printed in JSON, which has no NaN or infinity.
    for threshold in thresholds:
        if not math.isfinite(threshold):
            raise CliError(f"--over: not a finite number: {threshold}")


def _text_report(report: dict[str, Any]) -> str:
    rows = [(label, _text_figure(value)) for label, value in _report_rows(report)]
    width = max(len(label) for label, _ in rows) + 2
    lines = [f"{label:<{width}}{text}" for label, text in rows]
    if "top" in report:
        lines.append(
            f"top {len(report['top'])} events (Count-Min estimates, never below the true count):"
        )
        names = [_printable(entry["event"]) for entry in report["top"]]
        name_width = max(map(len, names), default=0) + 2
        for name, entry in zip(names, report["top"]):
            mark = "  ?" if entry["within_bound"] else ""
            lines.append(f"  {name:<{name_width}}{entry['count']:,}{mark}")
        noise = any(entry["within_bound"] for entry in report["top"])
        lines.append(
            f"error bound {report['top_error_bound']:,} (e*N/width)"
            + ("; ? marks an estimate within it, which may be noise" if noise else "")
        )
    return "".join(line + "\n" for line in lines)


_FORMATTERS: dict[str, Callable[[dict[str, Any]], str]] = {
    "text": _text_report,
    "json": _json_report,
    "jsonl": _jsonl_report,
    "csv": _csv_report,
}


class _ClosedStdout(io.TextIOBase):
    """Standard output of a process started with descriptor 1 closed, where Python
    leaves sys.stdout None: writing fails as a write to a closed descriptor does."""

    def write(self, text: str) -> int:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))


def _stand_in_for_closed_streams() -> None:
    """Gives a closed standard output a stream whose writes fail, and a closed
    standard error the null device, since nobody could read a message there."""
    if sys.stdout is None:
        sys.stdout = _ClosedStdout()
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w")  # noqa: SIM115 - open until the process ends


def _write_stdout(text: str) -> None:
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        _discard(sys.stdout)
        raise CliError(f"cannot write standard output: {error.strerror}") from None


def _write_stderr(text: str) -> None:
    """A message on standard error. One that cannot be written (a full disk, a
    reader gone) is lost, as on a closed standard error, and the run goes on."""
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except OSError:
        _discard(sys.stderr)


def _discard(stream: TextIO) -> None:
    """Points a standard stream at the null device, so that the flush at exit
    neither fails again nor complains about what is still buffered."""
    if isinstance(stream, _ClosedStdout):
        return  # it holds nothing, and descriptor 1 may be a file opened since
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, stream.fileno())
    os.close(null)


def _figure(value: float | None) -> str:
    return "-" if value is None else f"{value:.6g}"


def _printable(name: str) -> str:
    # Names come from the input: control characters (a terminal escape sequence,
    # say) are shown escaped instead of being sent to the terminal.
    return name if name.isprintable() else repr(name)


def _quantile_label(q: float) -> str:
    return f"p{q * 100:g}"
