"""How the command line writes a summary: a text table, indented JSON, JSON lines
or CSV, and the figures and names in them."""

from __future__ import annotations

import csv
import io
import json
from collections.abc import Callable
from typing import Any, cast

# The "version" key of a summary printed as JSON: raised when a key changes
# meaning or goes away, not when one is added.
REPORT_VERSION = 1


def counted(count: int, noun: str) -> str:
    """'1 record', '2,000 records'."""
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {noun}s"


def quantile_label(q: float) -> str:
    return f"p{q * 100:g}"


def json_report(report: dict[str, Any]) -> str:
    return json.dumps(report, indent=2) + "\n"


def jsonl_report(report: dict[str, Any]) -> str:
    return json.dumps(report, separators=(",", ":")) + "\n"


def csv_report(report: dict[str, Any]) -> str:
    """A header of the text report's labels over one row of the figures, unrounded
    (an empty field where there are no latencies)."""
    rows = report_rows(report)
    return csv_line([label for label, _ in rows]) + csv_line(
        ["" if value is None else value for _, value in rows]
    )


def csv_line(cells: list[Any]) -> str:
    """One CSV row ending in a line feed."""
    out = io.StringIO()
    # The writer quotes a field that holds a character of its line terminator:
    # with both, a lone carriage return is quoted too, as CSV readers need.
    csv.writer(out, lineterminator="\r\n").writerow(cells)
    return out.getvalue().removesuffix("\r\n") + "\n"


def report_rows(report: dict[str, Any]) -> list[tuple[str, Any]]:
    """The figures of a report as (label, value), in the order the text shows them."""
    keys = list(report)
    rows: list[tuple[str, Any]] = [("count", report["count"])]
    rows += [(label, report[label]) for label in keys[keys.index("min") : keys.index("max") + 1]]
    rows += [(f"over {over['threshold']:g}", over["count"]) for over in report["over"]]
    rows += [
        (key, report[key]) for key in ("events", "distinct", "ignored", "skipped") if key in report
    ]
    return rows


def keyed_text(
    report: dict[str, Any],
    rows: list[tuple[str | None, bool, dict[str, Any]]],
    values: list[list[Any]],
    labels: list[str],
) -> str:
    """A table of a row per key, the key left-aligned and the figures right-aligned."""
    table = [[report["by"], *labels]] + [
        ["(other)" if other else printable(cast(str, key)), *map(text_figure, figures)]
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
            f"(other): {counted(report['other_records'], 'record')} whose {report['by']} came after "
            f"the first {report['max_keys']:,} keys (--max-keys)"
        )
    lines += [f"{key} {report[key]:,}" for key in ("ignored", "skipped") if key in report]
    return "".join(line + "\n" for line in lines)


def text_figure(value: Any) -> str:
    return f"{value:,}" if isinstance(value, int) else _figure(value)


def _text_report(report: dict[str, Any]) -> str:
    rows = [(label, text_figure(value)) for label, value in report_rows(report)]
    width = max(len(label) for label, _ in rows) + 2
    lines = [f"{label:<{width}}{text}" for label, text in rows]
    if "top" in report:
        lines.append(
            f"top {len(report['top'])} events (Count-Min estimates, never below the true count):"
        )
        names = [printable(entry["event"]) for entry in report["top"]]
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


FORMATTERS: dict[str, Callable[[dict[str, Any]], str]] = {
    "text": _text_report,
    "json": json_report,
    "jsonl": jsonl_report,
    "csv": csv_report,
}


def _figure(value: float | None) -> str:
    return "-" if value is None else f"{value:.6g}"


def printable(name: str) -> str:
    # Names come from the input: control characters (a terminal escape sequence,
    # say) are shown escaped instead of being sent to the terminal.
    return name if name.isprintable() else repr(name)
