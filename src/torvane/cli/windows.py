"""`torvane summarize --interval DURATION --time FIELD`: a summary per window of time.

Windows are aligned to the clock: a line at time t falls in the window that starts
at t - (t mod interval) since the Unix epoch. One window is open, the newest seen;
a line of a later one closes it (its row is printed then, so that an endless
stream shows its windows as they end), as does the clock on a growing input, and a
line of a window already closed goes to one late log, reported once at the end.
Memory: the open log and the late log; with --save, every window's summary too.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from torvane._native import LineScanner
from torvane.cli.formats import OUTPUT_FORMATS, late_note, report_rows
from torvane.cli.options import SummarizeOptions
from torvane.cli.reports import log_figures, note_ignored
from torvane.cli.streams import write_stderr, write_stdout
from torvane.cli.summaries import Summary
from torvane.cli.summarize import Summarizer, new_summary
from torvane.cli.summary_states import WindowedSummaries
from torvane.cli.times import TimeWindows

# ---- the windows --------------------------------------------------------------------


class Windows:
    """The log of the open window and the late log, for the summarizer to route
    each record to by the text of its window's start."""

    def __init__(self, options: SummarizeOptions, windows: TimeWindows) -> None:
        self._options = options
        self._windows = windows
        # The summaries of the windows closed, kept for the saved state.
        self._kept: list[tuple[int, Summary]] | None = None if options.save is None else []
        # Records of windows already closed: `other`, as the summarizer calls it.
        self.other = new_summary(options)
        labels = [label for label, _ in report_rows(self._figures(self.other))]
        self._rows = WindowPrinter(options.format, windows, labels)
        self._open: tuple[str, Summary] | None = None
        # The newest window closed by the clock: its records and older ones are late.
        self._closed: str | None = None

    def _add(self, key: str, add: Callable[[Summary], object]) -> Summary:
        """Runs `add` on the summary of the window that starts at `key` (or on the
        late one) and returns it; a record that is refused opens no window."""
        if self._closed is not None and key <= self._closed:
            add(self.other)
            return self.other
        if self._open is not None and key <= self._open[0]:
            log = self._open[1] if key == self._open[0] else self.other
            add(log)
            return log
        log = new_summary(self._options)
        add(log)
        self._close()
        self._open = (key, log)
        return log

    def follow(self, scanner: LineScanner) -> None:
        """Tells the native reader which window is open: it routes the records of
        that window and of closed ones, and stops at a later one, for `_add`."""
        if self._open is not None:
            key, summary = self._open
            scanner.open_window(self._windows.start(key), summary.log, names=summary.names)

    def close_due(self, now: int, grace: int) -> None:
        """Closes the open window once the clock, `now` microseconds since the epoch,
        is `grace` past its end: a growing input shows it with no later line."""
        if self._open is None:
            return
        key = self._open[0]
        if self._windows.start(key) + self._windows.interval + grace <= now:
            self._close()
            self._closed = key

    def finish(self, summarizer: Summarizer, skipped: int | None) -> None:
        self._close()
        late = self._figures(self.other) if summarizer.other_records else None
        totals = {"ignored": summarizer.ignored} if summarizer.ignored else {}
        if skipped is not None:
            totals["skipped"] = skipped
        self._rows.finish(late, summarizer.other_records, totals)

    def state(self, late_records: int) -> WindowedSummaries:
        """The summaries of every window, once the open one is closed, as saved."""
        self._close()
        assert self._kept is not None, "windows are kept for a run that saves them"
        return WindowedSummaries(
            self._windows.name, self._windows.interval, self._kept, self.other, late_records
        )

    def _close(self) -> None:
        if self._open is None:
            return
        key, summary = self._open
        self._rows.window(key, self._figures(summary))
        if self._kept is not None:
            self._kept.append((self._windows.start(key), summary))
        self._open = None

    def _figures(self, summary: Summary) -> dict[str, Any]:
        return log_figures(summary.log, self._options.over, self._options.quantiles)


class WindowPrinter:
    """Prints a row as each window closes, the heading before the first, and the
    late row and the run's totals at the end."""

    def __init__(self, form: str, windows: TimeWindows, labels: list[str]) -> None:
        self._rows_apart = OUTPUT_FORMATS[form].rows_apart
        self._rows = OUTPUT_FORMATS[form].windows(windows.width, windows.seconds, labels)
        self._started = False

    def window(self, key: str, figures: dict[str, Any]) -> None:
        write_stdout(self._begin() + self._rows.row(key, figures))

    def finish(
        self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]
    ) -> None:
        write_stdout(self._begin() + self._rows.end(late, late_records, totals))
        if self._rows_apart:
            if late_records:
                write_stderr(f"torvane: {late_note(late_records)} (the late row)\n")
            note_ignored(totals.get("ignored", 0))

    def _begin(self) -> str:
        started, self._started = self._started, True
        return "" if started else self._rows.heading()
