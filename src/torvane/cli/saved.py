"""`torvane show`, `merge` and `plot`: what they do with saved states, whole runs,
runs by key and runs of windows alike."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import replace
from typing import Any

from torvane import StreamLog
from torvane.cli.errors import CliError
from torvane.cli.formats import OUTPUT_FORMATS, TOP_EVENTS, refuse_flat
from torvane.cli.merges import MergeRefused, merged
from torvane.cli.options import PlotOptions, ShowOptions
from torvane.cli.pictures import histogram_rows, histogram_text
from torvane.cli.reports import Columns, keyed_report, refuse_thresholds, report, top_events
from torvane.cli.streams import write_stdout
from torvane.cli.summaries import Summary
from torvane.cli.summary_states import KeyedSummaries, SavedSummary, WindowedSummaries
from torvane.cli.times import OUT_OF_RANGE, TimeWindows, has_text
from torvane.cli.windows import WindowPrinter


def show(options: ShowOptions, saved: SavedSummary, path: str) -> None:
    if options.histogram:
        refuse_flat(options.format, "--histogram")
    refuse_thresholds(options.over)
    columns = Columns(options.over, options.quantiles, options.top)
    if isinstance(saved, KeyedSummaries):
        _refuse_histogram(options, path, f"a summary per {saved.by!r}")
        text = OUTPUT_FORMATS[options.format].keyed(
            keyed_report(saved, columns, 0, None), columns.labels(saved.other)
        )
        write_stdout(text)
    elif isinstance(saved, WindowedSummaries):
        _refuse_histogram(options, path, "a summary per window of time")
        _refuse_nameless_windows(saved, path)
        _show_windows(options.format, saved, columns)
    else:
        write_stdout(_summary_text(saved, columns, options.format, options.histogram))


def _refuse_histogram(options: ShowOptions, path: str, holds: str) -> None:
    if options.histogram:
        raise CliError(f"--histogram: {path} holds {holds}; the histogram is of a whole run")


def _refuse_nameless_windows(saved: WindowedSummaries, path: str) -> None:
    # No run has such a window, but a file holds any start; refused before a row is
    # printed.
    for start, _ in saved.windows:
        if not has_text(start):
            raise CliError(f"cannot show {path}: window {start} {OUT_OF_RANGE}")


def _show_windows(form: str, saved: WindowedSummaries, columns: Columns) -> None:
    windows = TimeWindows(saved.time, saved.interval)
    printer = WindowPrinter(form, windows, columns.labels(saved.late))
    for start, summary in saved.windows:
        printer.window(windows.text(start), columns.figures(summary))
    late = columns.figures(saved.late) if saved.late_records else None
    printer.finish(late, saved.late_records, {})


def _summary_text(summary: Summary, columns: Columns, form: str, histogram: bool) -> str:
    figures = report(summary.log, columns.over, None, None, quantiles=columns.quantiles)
    if summary.names is not None and columns.top is not None:
        figures[TOP_EVENTS] = top_events(summary.names, columns.top)
    return whole_text(figures, summary.log, form, histogram)


def whole_text(figures: dict[str, Any], log: StreamLog, form: str, histogram: bool) -> str:
    """A report of a whole log, and its histogram if asked for: drawn after it, or
    held in it by a format that is not read by people."""
    drawn = OUTPUT_FORMATS[form].drawn
    if histogram and not drawn:
        figures["histogram"] = histogram_rows(log)
    text = OUTPUT_FORMATS[form].summary(figures)
    return text + histogram_text(log) if histogram and drawn else text


def merge_all(paths: Sequence[str], states: Sequence[SavedSummary]) -> SavedSummary:
    """The merge of saved states, each named by its path when it refuses."""
    result = states[0]
    for path, state in zip(paths[1:], states[1:]):
        try:
            result = merged(result, state)
        except MergeRefused as refusal:
            raise CliError(f"cannot merge {path}: {refusal}") from None
        except (ValueError, OverflowError) as error:
            raise CliError(f"cannot merge {path}: {error}") from None
    return result


def whole_run(saved: SavedSummary) -> Summary:
    """The summary of the whole run a state holds: every key's, or every window's,
    merged with the other or late one."""
    if isinstance(saved, Summary):
        return saved
    parts = (
        [summary for _, summary in saved.keys] + [saved.other]
        if isinstance(saved, KeyedSummaries)
        else [summary for _, summary in saved.windows] + [saved.late]
    )
    whole = parts[0].copy()
    for part in parts[1:]:
        whole.merge(part)
    return whole


def plotted_events(options: PlotOptions, wholes: Sequence[Summary]) -> PlotOptions:
    """The options with the events to chart: those asked for, or else every name the
    states keep, the most frequent overall first."""
    if options.event:
        return options
    totals: dict[str, int] = {}
    for whole in wholes:
        for item in [] if whole.names is None else whole.names.top():
            totals[item.name] = totals.get(item.name, 0) + item.upper
    ranked = sorted(totals, key=lambda name: (-totals[name], name))
    return replace(options, event=tuple(ranked))
