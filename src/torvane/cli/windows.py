"""`torvane summarize --interval DURATION --time FIELD`: a summary per window of time.

Windows are aligned to the clock: a line at time t falls in the window that starts
at t - (t mod interval) since the Unix epoch. One window is open, the newest seen;
a line of a later one closes it (its row is printed then, so that an endless
stream shows its windows as they end), and a line of a window already closed goes
to one late log, reported once at the end. Memory: the open log and the late log.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

from torvane import StreamLog
from torvane._native import LineScanner
from torvane.cli.formats import (
    REPORT_VERSION,
    counted,
    csv_line,
    jsonl_report,
    report_rows,
    text_figure,
)
from torvane.cli.options import SummarizeOptions
from torvane.cli.reports import log_figures, note_ignored
from torvane.cli.streams import write_stderr, write_stdout
from torvane.cli.summarize import Summarizer, new_log
from torvane.cli.times import TimeWindows

# Text columns are as wide as this at least, so that rows printed as their
# windows close line up without knowing the rows to come.
_FIGURE_WIDTH = 8


# ---- the windows --------------------------------------------------------------------


class Windows:
    """The log of the open window and the late log, for the summarizer to route
    each record to by the text of its window's start."""

    def __init__(self, options: SummarizeOptions, windows: TimeWindows) -> None:
        self._options = options
        self._windows = windows
        # Records of windows already closed: `other`, as the summarizer calls it.
        self.other = new_log(options)
        labels = [label for label, _ in report_rows(self._figures(self.other))]
        self._rows = _ROWS[options.format](windows, labels)
        self._open: tuple[str, StreamLog] | None = None

    def _add(self, key: str, add: Callable[[StreamLog], object]) -> StreamLog:
        """Runs `add` on the log of the window that starts at `key` (or on the
        late log) and returns that log; a record that is refused opens no window."""
        if self._open is not None and key <= self._open[0]:
            log = self._open[1] if key == self._open[0] else self.other
            add(log)
            return log
        log = new_log(self._options)
        add(log)
        self._close()
        self._open = (key, log)
        return log

    def follow(self, scanner: LineScanner) -> None:
        """Tells the native reader which window is open: it routes the records of
        that window and of closed ones, and stops at a later one, for `_add`."""
        if self._open is not None:
            key, log = self._open
            scanner.open_window(self._windows.start(key), log)

    def finish(self, summarizer: Summarizer, skipped: int | None) -> None:
        self._close()
        late = self._figures(self.other) if summarizer.other_records else None
        totals = {"ignored": summarizer.ignored} if summarizer.ignored else {}
        if skipped is not None:
            totals["skipped"] = skipped
        self._rows.finish(late, summarizer.other_records, totals)

    def _close(self) -> None:
        if self._open is not None:
            self._rows.window(self._open[0], self._figures(self._open[1]))

    def _figures(self, log: StreamLog) -> dict[str, Any]:
        return log_figures(log, self._options.over, self._options.quantiles)


def _late_note(records: int) -> str:
    return f"{counted(records, 'record')} came after their window had closed"


def _values(figures: dict[str, Any]) -> list[Any]:
    return [value for _, value in report_rows(figures)]


class _Rows:
    """Prints a row as each window closes, the heading before the first, and the
    late row and the run's totals at the end."""

    # Rows that stand alone (JSON lines, CSV) have no place for the run's totals,
    # which belong to no row: those go to standard error.
    totals_apart = True

    def __init__(self, windows: TimeWindows, labels: list[str]) -> None:
        self._windows = windows
        self._labels = labels
        self._started = False

    def window(self, key: str, figures: dict[str, Any]) -> None:
        write_stdout(self._begin() + self.row(key, figures))

    def finish(
        self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]
    ) -> None:
        write_stdout(self._begin() + self.end(late, late_records, totals))
        if self.totals_apart:
            if late_records:
                write_stderr(f"torvane: {_late_note(late_records)} (the late row)\n")
            note_ignored(totals.get("ignored", 0))

    def _begin(self) -> str:
        started, self._started = self._started, True
        return "" if started else self.heading()

    def heading(self) -> str:
        return ""

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        raise NotImplementedError

    def end(self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]) -> str:
        return "" if late is None else self.row(None, late)


class _Table(_Rows):
    totals_apart = False

    def __init__(self, windows: TimeWindows, labels: list[str]) -> None:
        super().__init__(windows, labels)
        self._widths = [windows.width, *(max(len(label), _FIGURE_WIDTH) for label in labels)]

    def heading(self) -> str:
        return self._line(["window", *self._labels])

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        return self._line(["late" if key is None else key, *map(text_figure, _values(figures))])

    def end(self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]) -> str:
        text = "" if late is None else self.row(None, late) + f"late: {_late_note(late_records)}\n"
        return text + "".join(f"{key} {count:,}\n" for key, count in totals.items())

    def _line(self, cells: list[str]) -> str:
        first, *rest = self._widths
        aligned = [cells[0].ljust(first), *(cell.rjust(w) for cell, w in zip(cells[1:], rest))]
        return "  ".join(aligned).rstrip() + "\n"


class _JsonLines(_Rows):
    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        return jsonl_report(
            {
                "version": REPORT_VERSION,
                "window": key,
                "interval": self._windows.seconds,
                "late": key is None,
                **figures,
            }
        )


class _Csv(_Rows):
    def heading(self) -> str:
        return csv_line(["window", "late", *self._labels])

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        values = ("" if value is None else value for value in _values(figures))
        return csv_line([key or "", str(key is None).lower(), *values])


class _Json(_Rows):
    """One indented object, printed in pieces: the same text as json.dumps of the
    whole, without holding every window's row until the end."""

    totals_apart = False

    def __init__(self, windows: TimeWindows, labels: list[str]) -> None:
        super().__init__(windows, labels)
        self._rows = 0

    def heading(self) -> str:
        head: dict[str, Any] = {
            "version": REPORT_VERSION,
            "interval": self._windows.seconds,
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


_ROWS: dict[str, Callable[[TimeWindows, list[str]], _Rows]] = {
    "text": _Table,
    "jsonl": _JsonLines,
    "csv": _Csv,
    "json": _Json,
}
