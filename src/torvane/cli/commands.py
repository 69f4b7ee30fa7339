"""The commands of the command line, and its entry point."""

from __future__ import annotations

import collections
import os
import sys
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import NoReturn

from torvane import KeyedLogs
from torvane._json_state import MAX_COUNTERS
from torvane._native import TopEvents
from torvane.cli.columnar import columnar_reading
from torvane.cli.errors import CliError
from torvane.cli.follow import live_run, read_live
from torvane.cli.formats import OUTPUT_FORMATS, refuse_flat
from torvane.cli.options import (
    MergeOptions,
    Options,
    PlotOptions,
    Settings,
    ShowOptions,
    SummarizeOptions,
    parse,
)
from torvane.cli.pictures import PictureError, write_plot
from torvane.cli.records import Input, input_of
from torvane.cli.reports import Columns, keyed_report, note_ignored, refuse_thresholds, report
from torvane.cli.saved import merge_all, plotted_events, show, whole_run, whole_text
from torvane.cli.state_files import Output, SavedState, StateFileError
from torvane.cli.state_files import load as load_state
from torvane.cli.streams import discard, stand_in_for_closed_streams, write_stderr, write_stdout
from torvane.cli.summaries import Summary
from torvane.cli.summarize import (
    PythonTopEvents,
    Ranking,
    Summarizer,
    error_bound,
    native_reading,
    new_keyed_logs,
    new_summary,
    python_reading,
    read_files,
    reads_in_python,
)
from torvane.cli.summary_states import KeyedSummaries, SavedSummary
from torvane.cli.windows import Windows

_EXIT_ERROR = 2
_EXIT_INTERRUPTED = 130


def _summarize(options: SummarizeOptions) -> None:
    spec = _refuse_summary_options(options)
    live = live_run(options)
    summary = new_summary(options)
    log = summary.log
    keyed = None if spec.by is None else new_keyed_logs(options)
    windows = None if spec.time is None else Windows(options, spec.time)
    # A growing input is read by the Python reader, which applies each record as
    # it reads it, so that a report taken between two reads holds them all.
    python_reader = live is not None or reads_in_python(spec)
    top: PythonTopEvents | TopEvents | None = None
    # The top events of each key are those its names sketch keeps.
    if options.top is not None and keyed is None:
        top = (
            PythonTopEvents(options.top, log.event_count)
            if python_reader
            else TopEvents(options.top, log)
        )
    summarizer = (
        Summarizer(
            summary,
            top if isinstance(top, PythonTopEvents) else None,
            options.skip_bad,
            keyed,
            chunk_records=None if live is None else 1,
        )
        if windows is None
        # A window's row is printed when it closes: the records go one at a time.
        else Summarizer(summary, None, options.skip_bad, windows, chunk_records=1)
    )
    output = None if options.save is None else _output(options.save)
    jobs = options.jobs or len(os.sched_getaffinity(0))
    reading = (
        python_reading(spec, summarizer, live=windows is not None or live is not None)
        if python_reader
        else native_reading(
            spec, summarizer, top if isinstance(top, TopEvents) else None, keyed, windows, jobs
        )
    )
    if live is None:
        read_files(options.files, columnar_reading(options, spec, summarizer, reading))
    else:
        read_live(live, reading, lambda: _summary_text(options, summarizer, top, keyed), windows)
    if (skipped_report := summarizer.skipped_report()) is not None:
        write_stderr(f"torvane: {skipped_report}\n")
    save_failure = (
        None
        if output is None
        else _save_failure(output, _run_state(options, summarizer, keyed, windows))
    )
    # The summary of a whole stream is not thrown away with a failed save.
    _print_summary(options, summarizer, top, keyed, windows)
    if save_failure is not None:
        raise CliError(str(save_failure))


def _refuse_summary_options(options: SummarizeOptions) -> Input:
    """What to read, once the options that cannot go together are refused."""
    if options.top is not None and options.event is None:
        raise CliError("--top needs --event: the top events are counted by name")
    if options.top is not None and options.by is None:
        refuse_flat(options.format, "--top")
    if options.histogram:
        refuse_flat(options.format, "--histogram")
    refuse_thresholds(options.over)
    spec = input_of(options)
    for option, given in (("--by", spec.by), ("--interval", spec.time)):
        if options.histogram and given is not None:
            raise CliError(f"--histogram cannot be combined with {option}")
    if options.save is not None and options.save.endswith(".json"):
        for option, given in (("--by", spec.by), ("--interval", spec.time)):
            if given is not None:
                raise CliError(
                    f"--save: a run with {option} is saved in binary: "
                    "name a file that does not end in .json"
                )
    # Everything that can refuse the run does so before the input, which may not
    # be readable twice, is read.
    if options.save is not None and options.cms_width * options.cms_depth > MAX_COUNTERS:
        raise CliError(
            f"--save: a saved state holds at most {MAX_COUNTERS:,} event counters, "
            f"not --cms-width × --cms-depth = {options.cms_width * options.cms_depth:,}"
        )
    return spec


def _run_state(
    options: SummarizeOptions,
    summarizer: Summarizer,
    keyed: KeyedLogs[Summary] | None,
    windows: Windows | None,
) -> SavedSummary:
    if windows is not None:
        return windows.state(summarizer.other_records)
    if keyed is not None:
        return _keyed_state(options, keyed, summarizer.other_records)
    return summarizer.summary


def _keyed_state(
    options: SummarizeOptions, keyed: KeyedLogs[Summary], other_records: int
) -> KeyedSummaries:
    assert options.by is not None
    return KeyedSummaries(options.by, keyed.max_keys, keyed.items(), keyed.other, other_records)


def _save_failure(output: Output, state: SavedSummary) -> StateFileError | None:
    try:
        output.write(state)
    except StateFileError as error:
        return error
    return None


def _print_summary(
    options: SummarizeOptions,
    summarizer: Summarizer,
    top: PythonTopEvents | TopEvents | None,
    keyed: KeyedLogs[Summary] | None,
    windows: Windows | None,
) -> None:
    if windows is not None:
        windows.finish(summarizer, summarizer.skipped if options.skip_bad else None)
        return
    write_stdout(_summary_text(options, summarizer, top, keyed))
    if keyed is not None and OUTPUT_FORMATS[options.format].rows_apart:
        # Their rows are per key, and the run's totals belong to none of them.
        note_ignored(summarizer.ignored)


def _summary_text(
    options: SummarizeOptions,
    summarizer: Summarizer,
    top: PythonTopEvents | TopEvents | None,
    keyed: KeyedLogs[Summary] | None,
) -> str:
    """The report of a run without windows, whole or per key, in its format."""
    log = summarizer.log
    skipped = summarizer.skipped if options.skip_bad else None
    form = OUTPUT_FORMATS[options.format]
    if keyed is not None:
        columns = Columns(options.over, options.quantiles, options.top)
        saved = _keyed_state(options, keyed, summarizer.other_records)
        return form.keyed(
            keyed_report(saved, columns, summarizer.ignored, skipped), columns.labels(keyed.other)
        )
    ranked = None if top is None else Ranking(top.ranked(), error_bound(log, options.cms_width))
    summary = report(log, options.over, ranked, skipped, summarizer.ignored, options.quantiles)
    return whole_text(summary, log, options.format, options.histogram)


@contextmanager
def _state_files() -> Iterator[None]:
    try:
        yield
    except StateFileError as error:
        raise CliError(str(error)) from None


def _load(path: str) -> SavedState:
    with _state_files():
        return load_state(path)


def _output(path: str) -> Output:
    with _state_files():
        return Output(path)


def _merge(options: MergeOptions) -> None:
    output = _output(options.output)
    if not options.allow_duplicates:
        _refuse_repeated_files(options.states)
    first, *others = options.states
    loaded = [_load(first)]
    for number, path in enumerate(others, start=1):
        part = _load(path)
        if part.settings != loaded[0].settings:
            _refuse_mismatch(options.states, [loaded[0].settings] * number + [part.settings])
        loaded.append(part)
    merged = merge_all(options.states, [saved.state for saved in loaded])
    with _state_files():
        output.write(merged)


def _refuse_repeated_files(paths: Sequence[str]) -> None:
    seen: dict[tuple[int, int], str] = {}
    for path in paths:
        try:
            status = os.stat(path)
        except OSError as error:
            raise CliError(f"cannot read {path}: {error.strerror}") from None
        identity = (status.st_dev, status.st_ino)
        if identity in seen:
            raise CliError(
                f"cannot merge {path}: the same file as {seen[identity]}, whose "
                "counts it would add again (--allow-duplicates merges it anyway)"
            )
        seen[identity] = path


def _refuse_mismatch(paths: Sequence[str], known: list[Settings]) -> NoReturn:
    """Names the file whose settings differ from the most common ones (the first
    file's on a tie), reading the settings of the files not read yet."""
    settings = known + [_load(path).settings for path in paths[len(known) :]]
    usual = collections.Counter(settings).most_common(1)[0][0]
    odd = next(number for number, found in enumerate(settings) if found != usual)
    agreeing = settings.index(usual)
    raise CliError(
        f"cannot merge {paths[odd]}: its sketch settings differ from those of "
        f"{paths[agreeing]}: {'; '.join(settings[odd].differences(usual))}"
    )


def _show(options: ShowOptions) -> None:
    show(options, _load(options.state).state, options.state)


def _plot(options: PlotOptions) -> None:
    wholes = [whole_run(_load(path).state) for path in options.states]
    logs = [(path, whole.log) for path, whole in zip(options.states, wholes)]
    try:
        write_plot(logs, plotted_events(options, wholes))
    except (PictureError, StateFileError) as error:
        raise CliError(str(error)) from None


def _run(options: Options) -> None:
    match options:
        case SummarizeOptions():
            _summarize(options)
        case MergeOptions():
            _merge(options)
        case ShowOptions():
            _show(options)
        case PlotOptions():
            _plot(options)


def main(argv: Sequence[str] | None = None) -> int:
    stand_in_for_closed_streams()
    try:
        _run(parse(argv))
    except CliError as error:
        write_stderr(f"torvane: {error}\n")
        return _EXIT_ERROR
    except KeyboardInterrupt:
        return _EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`| head`): nothing to say, and nobody to say it to.
        discard(sys.stdout)
        return 1
    return 0
