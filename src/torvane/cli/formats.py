"""How the command line writes a summary: a text table, indented JSON, JSON lines
or CSV, and the figures and names in them.

Every --format value is one entry of OUTPUT_FORMATS: its writer of each kind of
report (whole, per key, per window of time) and the properties the commands ask
about, so that adding a format touches this module alone."""

from __future__ import annotations

import csv
import io
import json
from collections.abc import Callable
from dataclasses import dataclass
from itertools import pairwise
from typing import Any, cast

from torvane.cli.errors import CliError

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
    text = csv_line([label for label, _ in rows]) + csv_figures([], [value for _, value in rows])
    if TOP_EVENTS not in report:
        return text
    return (
        text
        + csv_line(["event", "estimate", "bound"])
        + "".join(
            csv_line([event[field] for field in _EVENT_FIELDS]) for event in report[TOP_EVENTS]
        )
    )


def csv_figures(names: list[str], values: list[Any]) -> str:
    """A CSV row of the cells naming it, then the figures unrounded (an empty field
    where there are no latencies)."""
    return csv_line([*names, *("" if value is None else value for value in values)])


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
        (key, report[key])
        for key in ("events", "distinct", DISTINCT_ERROR, "ignored", "skipped")
        if key in report
    ]
    return rows


def figure_values(figures: dict[str, Any]) -> list[Any]:
    return [value for _, value in report_rows(figures)]


# ---- a report per key ---------------------------------------------------------------

# A key's row: its key (None for the other row), whether it is the other row, and
# its figures.
type KeyRow = tuple[str | None, bool, dict[str, Any]]


def key_rows(report: dict[str, Any]) -> list[KeyRow]:
    """The rows of a report per key, the other row last when keys beyond the bound
    had records."""
    rows: list[KeyRow] = [
        (row["key"], False, {name: value for name, value in row.items() if name != "key"})
        for row in report["keys"]
    ]
    if report["other"] is not None:
        rows.append((None, True, report["other"]))
    return rows


def keyed_jsonl(report: dict[str, Any], labels: list[str]) -> str:
    return "".join(
        jsonl_report({"version": REPORT_VERSION, "key": key, "other": other, **figures})
        for key, other, figures in key_rows(report)
    )


# The top events of each key: a name, its estimate, and how far above the true
# count the estimate may be.
TOP_EVENTS = "top_events"
_EVENT_FIELDS = ("name", "estimate", "bound")


def keyed_csv(report: dict[str, Any], labels: list[str]) -> str:
    """The key rows, then, with top events, a row per key and event under a header
    of their own."""
    rows = key_rows(report)
    text = csv_line(["key", "other", *labels]) + "".join(
        csv_figures([key or "", str(other).lower()], figure_values(figures))
        for key, other, figures in rows
    )
    if not any(TOP_EVENTS in figures for _, _, figures in rows):
        return text
    return (
        text
        + csv_line(["key", "other", "event", "estimate", "bound"])
        + "".join(
            csv_line([key or "", str(other).lower(), *(event[field] for field in _EVENT_FIELDS)])
            for key, other, figures in rows
            for event in figures.get(TOP_EVENTS, [])
        )
    )


def keyed_text(report: dict[str, Any], labels: list[str]) -> str:
    """A table of a row per key, the key left-aligned and the figures right-aligned."""
    rows = key_rows(report)
    # A saved file's field, as its keys, may hold control characters.
    by = printable(report["by"])
    table = [[by, *text_labels(labels)]] + [
        ["(other)" if other else printable(cast(str, key)), *text_cells(report_rows(figures))]
        for key, other, figures in rows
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
            f"(other): {counted(report['other_records'], 'record')} whose {by} came after "
            f"the first {report['max_keys']:,} keys (--max-keys)"
        )
    lines += [f"{key} {report[key]:,}" for key in ("ignored", "skipped") if key in report]
    lines += _keyed_events_text(by, rows)
    return "".join(line + "\n" for line in lines)


def _keyed_events_text(by: str, rows: list[KeyRow]) -> list[str]:
    """The top events under each key, each estimate with its bound."""
    listed = [
        (key, other, figures[TOP_EVENTS]) for key, other, figures in rows if TOP_EVENTS in figures
    ]
    if not listed:
        return []
    lines = ["", f"top events of each {by} ({_BOUND_MEANING}):"]
    for key, other, events in listed:
        lines.append("(other)" if other else printable(cast(str, key)))
        lines += _events_lines(events)
    return lines


_BOUND_MEANING = "an estimate exceeds the true count by at most its bound"


def _events_lines(events: list[dict[str, Any]]) -> list[str]:
    names = [printable(event["name"]) for event in events]
    estimates = [f"{event['estimate']:,}" for event in events]
    name_width = max(map(len, names), default=0)
    estimate_width = max(map(len, estimates), default=0)
    return [
        f"  {name:<{name_width}}  {estimate:>{estimate_width}}  bound {event['bound']:,}"
        for name, estimate, event in zip(names, estimates, events)
    ]


DISTINCT_ERROR = "distinct_error"


class RelativeError(float):
    """A relative standard error: a fraction in JSON and CSV, a percentage in text."""

    def text(self) -> str:
        return f"±{100 * self:.3g}%"


def text_figure(value: Any) -> str:
    return f"{value:,}" if isinstance(value, int) else _figure(value)


def text_labels(labels: list[str]) -> list[str]:
    """The labels of a report's figures as text shows them: a standard error is
    shown beside its figure, not under a label of its own."""
    return [label for label in labels if label != DISTINCT_ERROR]


def text_cells(rows: list[tuple[str, Any]]) -> list[str]:
    """The figures of a report as text, each standard error beside its figure."""
    cells: list[str] = []
    for _, value in rows:
        if isinstance(value, RelativeError):
            cells[-1] += f" {value.text()}"
        else:
            cells.append(text_figure(value))
    return cells


def _text_report(report: dict[str, Any]) -> str:
    rows = list(
        zip(
            text_labels([label for label, _ in report_rows(report)]),
            text_cells(report_rows(report)),
        )
    )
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
    if TOP_EVENTS in report:
        lines.append(f"top {len(report[TOP_EVENTS])} events ({_BOUND_MEANING}):")
        lines += _events_lines(report[TOP_EVENTS])
    return "".join(line + "\n" for line in lines)


def _figure(value: float | None) -> str:
    return "-" if value is None else f"{value:.6g}"


def printable(name: str) -> str:
    # Names come from the input: control characters (a terminal escape sequence,
    # say) are shown escaped instead of being sent to the terminal.
    return name if name.isprintable() else repr(name)


# ---- a report per window of time ----------------------------------------------------

# Text columns are as wide as this at least, so that rows printed as their
# windows close line up without knowing the rows to come.
_FIGURE_WIDTH = 8
# Room for a standard error beside its figure, " ±3.25%" at most.
_ERROR_WIDTH = 8


def late_note(records: int) -> str:
    return f"{counted(records, 'record')} came after their window had closed"


class WindowRows:
    """The text of a report per window in pieces: the heading before the first row,
    a row as each window closes, and the late row and the run's totals at the end.
    A window is named by the text of its start, at most `key_width` characters long."""

    def __init__(self, key_width: int, interval: float, labels: list[str]) -> None:
        self._interval = interval
        self._labels = labels

    def heading(self) -> str:
        return ""

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        raise NotImplementedError

    def end(self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]) -> str:
        return "" if late is None else self.row(None, late)


class _WindowTable(WindowRows):
    def __init__(self, key_width: int, interval: float, labels: list[str]) -> None:
        super().__init__(key_width, interval, labels)
        shown = text_labels(labels)
        qualified = {label for label, after in pairwise(labels) if after == DISTINCT_ERROR}
        self._widths = [
            key_width,
            *(
                max(len(label), _FIGURE_WIDTH) + (_ERROR_WIDTH if label in qualified else 0)
                for label in shown
            ),
        ]
        self._labels = shown

    def heading(self) -> str:
        return self._line(["window", *self._labels])

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        return self._line(["late" if key is None else key, *text_cells(report_rows(figures))])

    def end(self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]) -> str:
        text = "" if late is None else self.row(None, late) + f"late: {late_note(late_records)}\n"
        return text + "".join(f"{key} {count:,}\n" for key, count in totals.items())

    def _line(self, cells: list[str]) -> str:
        first, *rest = self._widths
        aligned = [cells[0].ljust(first), *(cell.rjust(w) for cell, w in zip(cells[1:], rest))]
        return "  ".join(aligned).rstrip() + "\n"


class _WindowJsonLines(WindowRows):
    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        return jsonl_report(
            {
                "version": REPORT_VERSION,
                "window": key,
                "interval": self._interval,
                "late": key is None,
                **figures,
            }
        )


class _WindowCsv(WindowRows):
    def heading(self) -> str:
        return csv_line(["window", "late", *self._labels])

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        return csv_figures([key or "", str(key is None).lower()], figure_values(figures))


class _WindowJson(WindowRows):
    """One indented object, printed in pieces: the same text as json.dumps of the
    whole, without holding every window's row until the end."""

    def __init__(self, key_width: int, interval: float, labels: list[str]) -> None:
        super().__init__(key_width, interval, labels)
        self._rows = 0

    def heading(self) -> str:
        head: dict[str, Any] = {
            "version": REPORT_VERSION,
            "interval": self._interval,
            "windows": [],
        }
        return json.dumps(head, indent=2).removesuffix("]\n}")

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        self._rows += 1
        text = json.dumps({"window": key, **figures}, indent=2).replace("\n", "\n    ")
        return (",\n    " if self._rows > 1 else "\n    ") + text

    def end(self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]) -> str:
        tail = {"late": late, "late_records": late_records, **totals}
        closing = "\n  ]" if self._rows else "]"
        return closing + "," + json.dumps(tail, indent=2).removeprefix("{") + "\n"


# ---- the formats --------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class OutputFormat:
    """How one --format value prints each kind of report, and what it can hold."""

    # How --help names it.
    description: str
    summary: Callable[[dict[str, Any]], str]
    # A report per key, with the labels of its figures.
    keyed: Callable[[dict[str, Any], list[str]], str]
    windows: Callable[[int, float, list[str]], WindowRows]
    # One flat row of figures: no list of top events or histogram rows fits in it.
    flat: bool = False
    # Each row stands alone, with no place for the run's totals, which belong to no
    # row: those go to standard error.
    rows_apart: bool = False
    # Read by people: a histogram is drawn in text bars after the summary rather than
    # held in it.
    drawn: bool = False


OUTPUT_FORMATS: dict[str, OutputFormat] = {
    "text": OutputFormat(
        "a table (text, the default)", _text_report, keyed_text, _WindowTable, drawn=True
    ),
    "json": OutputFormat(
        "indented JSON", json_report, lambda report, _: json_report(report), _WindowJson
    ),
    "jsonl": OutputFormat(
        "JSON on one line (jsonl)", jsonl_report, keyed_jsonl, _WindowJsonLines, rows_apart=True
    ),
    "csv": OutputFormat(
        "CSV (a header and one row of figures)",
        csv_report,
        keyed_csv,
        _WindowCsv,
        flat=True,
        rows_apart=True,
    ),
}


def formats_help() -> str:
    *first, last = (form.description for form in OUTPUT_FORMATS.values())
    return f"how to print the summary: {', '.join(first)}, or {last}"


def refuse_flat(form: str, option: str) -> None:
    """Refuses an option whose list of rows a flat format cannot hold."""
    if OUTPUT_FORMATS[form].flat:
        fitting = [name for name, other in OUTPUT_FORMATS.items() if not other.flat]
        raise CliError(
            f"{option} cannot be printed as {form.upper()}, which holds one row of figures: "
            f"use --format {', '.join(fitting[:-1])} or {fitting[-1]}"
        )
