"""The torvane command line: summarise a stream, merge and show saved states.

    torvane summarize [FILE ...]      latencies, events and users, in constant memory
    torvane merge STATE ... -o OUT    one saved state holding several
    torvane show STATE                the summary of a saved state
    torvane plot STATE ... -o FILE    a picture of saved states (.png or .svg)

Every error is one line on standard error and exit status 2; an output file is
written whole or not at all.
"""

from __future__ import annotations

import argparse
import collections
import heapq
import math
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, BinaryIO, NoReturn, Protocol

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

    from torvane._cli_windows import Windows

import torvane
from torvane import KeyedLogs, StreamLog, _cli_input
from torvane._cli_input import CliError as CliError  # callers catch it as cli.CliError
from torvane._cli_input import (
    _BadLine,
    _decompressed_lines,
    _Input,
    _input,
    _Lines,
    _opened,
    _Progress,
    _raw_lines,
    _readinto,
    _Record,
    _record_reader,
    _scan,
)
from torvane._cli_report import (
    _FORMATTERS,
    _QUANTILES,
    _counted,
    _discard,
    _figures,
    _keyed_report,
    _note_ignored,
    _print_keyed_report,
    _print_report,
    _quantile_label,
    _refuse_in_csv,
    _refuse_thresholds,
    _report,
    _report_rows,
    _stand_in_for_closed_streams,
    _write_stderr,
    _write_stdout,
)
from torvane._native import InputError, LineScanner, TopEvents
from torvane._pictures_cli import (
    PictureError,
    add_plot_parser,
    histogram_rows,
    histogram_text,
    write_plot,
)
from torvane._state_file import MAX_COUNTERS, Output, SavedState, Settings, StateFileError
from torvane._state_file import load as load_state

# Records applied per add_batch call: large enough that the per-call copy of the
# latency sketch is noise, small enough that the buffered records stay a few MB.
_CHUNK_RECORDS = 65_536

_COUNTER_BYTES = 8

# The pure-Python reader: the oracle that tests hold the native reader to. The
# native reader hands it each line that it cannot vouch for itself.
_PYTHON_READER = False

_EXIT_ERROR = 2
_EXIT_INTERRUPTED = 130


# ---- summarising --------------------------------------------------------------------


class _TopEvents:
    """The k names that look most frequent, ranked by their Count-Min estimates.

    Count-Min keeps no names, so the names live here: a min-heap of k candidates,
    each with the estimate it had when last looked at. Estimates only grow, so a
    stored one is a lower bound: the root is refreshed until its estimate is
    current, and only then is it known to be the smallest, to compare and evict.
    Ranking by stale estimates would let later noise push out an early heavy name.
    """

    def __init__(self, k: int, estimate: Callable[[str], int]) -> None:
        self._k = k
        self._estimate = estimate
        self._heap: list[tuple[int, str]] = []
        self._names: set[str] = set()

    def offer(self, name: str) -> None:
        if name in self._names:
            return
        estimate = self._estimate(name)
        if len(self._heap) < self._k:
            self._names.add(name)
            heapq.heappush(self._heap, (estimate, name))
        elif estimate > self._smallest():
            _, evicted = heapq.heapreplace(self._heap, (estimate, name))
            self._names.remove(evicted)
            self._names.add(name)

    def _smallest(self) -> int:
        while True:
            stored, name = self._heap[0]
            current = self._estimate(name)
            if current == stored:
                return current
            heapq.heapreplace(self._heap, (current, name))

    def ranked(self) -> list[tuple[str, int]]:
        counts = [(name, self._estimate(name)) for name in self._names]
        return sorted(counts, key=lambda pair: (-pair[1], pair[0]))


@dataclass(frozen=True, slots=True)
class _Ranking:
    """The top events and the Count-Min error bound e*N/width: an estimate exceeds
    its true count by more with probability at most e^-depth, so an estimate
    within the bound may be all noise."""

    events: list[tuple[str, int]]
    error_bound: int


class _Router(Protocol):
    """The logs of a run by key: a log per key (or per window of time), and the
    other log that takes the records no key's log does."""

    @property
    def other(self) -> StreamLog: ...

    def _add(self, key: str, add: Callable[[StreamLog], object]) -> StreamLog: ...


class _Summarizer:
    """Feeds records to a StreamLog, or to the log of each record's key, a chunk at
    a time, one source after another."""

    def __init__(
        self,
        log: StreamLog,
        top: _TopEvents | None,
        skip_bad: bool,
        keyed: _Router | None = None,
        chunk_records: int | None = None,
    ) -> None:
        self.log = log
        self.keyed = keyed
        self._chunk_records = _CHUNK_RECORDS if chunk_records is None else chunk_records
        # Records whose key found no log of its own, under --max-keys.
        self.other_records = 0
        self._top = top
        self._skip_bad = skip_bad
        self._pending: list[_Record] = []
        self.skipped = 0
        self.ignored = 0
        # (source, line, message) of the earliest bad line: a refused latency is
        # found when its chunk is applied, after later lines have been parsed.
        self._first_skipped: tuple[str, int, str] | None = None

    def feed(self, records: Iterator[_Record | _BadLine], source: str) -> None:
        for record in records:
            if isinstance(record, _BadLine):
                self.reject(source, record.line, record.reason, record.lines)
                continue
            if record[2] is not None and not math.isfinite(record[2]):
                # The log would drop the latency alone and keep the event and
                # user; leaving out the whole line means no line half counts.
                self.ignored += 1
                continue
            self._pending.append(record)
            if len(self._pending) == self._chunk_records:
                self._flush(source)
        self._flush(source)

    def _flush(self, source: str) -> None:
        pending, self._pending = self._pending, []
        # Records of many keys go one at a time, each to the log of its key.
        batch_taken = self.keyed is None and self._add_batch(pending)
        for line, lines, latency, event, unique, key in pending:
            try:
                self._add_record(None if batch_taken else latency, event, unique, key)
            except (ValueError, OverflowError) as error:
                self.reject(source, line, str(error), lines)

    def _add_batch(self, pending: list[_Record]) -> bool:
        latencies = [record[2] for record in pending if record[2] is not None]
        try:
            self.log.add_batch(latencies)
        except (ValueError, OverflowError):
            # The refused batch changed nothing; one value at a time finds the
            # line at fault and keeps the others.
            return False
        return True

    def _add_record(
        self, latency: float | None, event: str | None, unique: str | None, key: str | None
    ) -> None:
        """Adds a record to its log; a refused latency adds nothing of it, nor
        spends a key on it."""

        def add(log: StreamLog) -> None:
            if latency is not None:
                log.add_latency(latency)
            if event is not None:
                log.add_event(event)
                if self._top is not None:
                    self._top.offer(event)
            if unique is not None:
                log.add_unique(unique)

        if self.keyed is None or key is None:
            add(self.log)
        elif self.keyed._add(key, add) is self.keyed.other:
            self.other_records += 1

    def reject(self, source: str, line: int, reason: str, lines: int = 1) -> None:
        message = f"{source}:{line}: {reason}"
        if not self._skip_bad:
            raise CliError(message)
        self.skipped += lines
        first = self._first_skipped
        if first is None or (first[0] == source and line < first[1]):
            self._first_skipped = (source, line, message)

    def skipped_report(self) -> str | None:
        if self._first_skipped is None:
            return None
        bad_lines = _counted(self.skipped, "bad line")
        return f"skipped {bad_lines}, the first at {self._first_skipped[2]}"


def _summarize(args: argparse.Namespace) -> None:
    spec = _refuse_summary_options(args)
    log = _new_log(args)
    keyed = None if spec.by is None else _new_keyed_logs(args)
    windows = None if spec.time is None else spec.time.router(args)
    python_reader = _reads_in_python(spec)
    top: _TopEvents | TopEvents | None = None
    if args.top is not None:
        top = _TopEvents(args.top, log.event_count) if python_reader else TopEvents(args.top, log)
    summarizer = (
        _Summarizer(log, top if isinstance(top, _TopEvents) else None, args.skip_bad, keyed)
        if windows is None
        # A window's row is printed when it closes: the records go one at a time.
        else _Summarizer(log, None, args.skip_bad, windows, chunk_records=1)
    )
    output = None if args.save is None else _output(args.save)
    jobs = args.jobs or len(os.sched_getaffinity(0))
    _read_files(
        args.files,
        _python_reading(spec, summarizer, windows)
        if python_reader
        else _native_reading(
            spec, summarizer, top if isinstance(top, TopEvents) else None, keyed, windows, jobs
        ),
    )
    if (skipped_report := summarizer.skipped_report()) is not None:
        _write_stderr(f"torvane: {skipped_report}\n")
    save_failure = None if output is None else _save_failure(output, summarizer.log)
    # The summary of a whole stream is not thrown away with a failed save.
    _print_summary(args, summarizer, top, keyed, windows)
    if save_failure is not None:
        raise CliError(str(save_failure))


def _refuse_summary_options(args: argparse.Namespace) -> _Input:
    """What to read, once the options that cannot go together are refused."""
    if args.top is not None and args.event is None:
        raise CliError("--top needs --event: the top events are counted by name")
    if args.top is not None:
        _refuse_in_csv(args.format, "--top")
    _refuse_thresholds(args.over)
    spec = _input(args)
    if spec.by is not None:
        for option in ("top", "save"):
            if getattr(args, option) is not None:
                raise CliError(f"--{option} cannot be combined with --by")
    # Everything that can refuse the run does so before the input, which may not
    # be readable twice, is read.
    if args.save is not None and args.cms_width * args.cms_depth > MAX_COUNTERS:
        raise CliError(
            f"--save: a saved state holds at most {MAX_COUNTERS:,} event counters, "
            f"not --cms-width × --cms-depth = {args.cms_width * args.cms_depth:,}"
        )
    return spec


def _reads_in_python(spec: _Input) -> bool:
    # The native reader splits CSV at an ASCII delimiter only, and counts time
    # in 64-bit microseconds.
    return (
        _PYTHON_READER
        or not spec.delimiter.isascii()
        or (spec.time is not None and spec.time.interval >= 1 << 63)
    )


# Reads one source (a stream and its name in messages) into the summary.
type _Reading = Callable[[BinaryIO, str, _Progress], None]


def _python_reading(spec: _Input, summarizer: _Summarizer, windows: Windows | None) -> _Reading:
    def read(stream: BinaryIO, source: str, progress: _Progress) -> None:
        raw = _raw_lines if _PYTHON_READER else _decompressed_lines
        lines = _Lines((windows.lines if windows else raw)(stream, progress))
        summarizer.feed(_record_reader(spec)(lines, source), source)

    return read


def _native_reading(
    spec: _Input,
    summarizer: _Summarizer,
    top: TopEvents | None,
    keyed: KeyedLogs[StreamLog] | None,
    windows: Windows | None,
    jobs: int,
) -> _Reading:
    def read(stream: BinaryIO, source: str, progress: _Progress) -> None:
        scanner = LineScanner(
            summarizer.log if summarizer.keyed is None else summarizer.keyed.other,
            top,
            _readinto(stream, progress),
            spec.format,
            spec.latency,
            spec.event,
            spec.unique,
            spec.by,
            keyed=keyed,
            delimiter=spec.delimiter,
            # The Python reader's cap, looked up when the run starts as that reader does.
            max_line_bytes=_cli_input._MAX_LINE_BYTES,
            jobs=jobs,
            time=None if spec.time is None else spec.time.name,
            interval=None if spec.time is None else spec.time.interval,
        )
        _scan(summarizer, scanner, spec, source, windows)

    return read


def _read_files(paths: list[str], read: _Reading) -> None:
    progress = _Progress(sys.stderr)
    try:
        for path in paths or ["-"]:
            source = "<stdin>" if path == "-" else path
            with _opened(path) as stream:
                try:
                    read(stream, source, progress)
                except BrokenPipeError:  # from the rows that windows print as they close
                    raise
                except OSError as error:
                    raise CliError(f"cannot read {source}: {error.strerror}") from None
                except InputError as error:
                    raise CliError(f"cannot read {source}: {error}") from None
    finally:
        progress.finish()


def _save_failure(output: Output, log: StreamLog) -> StateFileError | None:
    try:
        output.write(log)
    except StateFileError as error:
        return error
    return None


def _print_summary(
    args: argparse.Namespace,
    summarizer: _Summarizer,
    top: _TopEvents | TopEvents | None,
    keyed: KeyedLogs[StreamLog] | None,
    windows: Windows | None,
) -> None:
    log = summarizer.log
    ranked = None if top is None else _Ranking(top.ranked(), _error_bound(log, args.cms_width))
    skipped = summarizer.skipped if args.skip_bad else None
    if keyed is not None:
        labels = [
            label for label, _ in _report_rows(_figures(keyed.other, args.over, args.quantiles))
        ]
        _print_keyed_report(_keyed_report(keyed, summarizer, args, skipped), args.format, labels)
        if args.format in ("jsonl", "csv"):
            # Their rows are per key, and the run's totals belong to none of them.
            _note_ignored(summarizer.ignored)
    elif windows is not None:
        windows.finish(summarizer, skipped)
    else:
        _print_report(
            _report(log, args.over, ranked, skipped, summarizer.ignored, args.quantiles),
            args.format,
        )


def _error_bound(log: StreamLog, width: int) -> int:
    events = log.total_events() - log.latency_count()
    return math.floor(math.e * events / width)


def _new_keyed_logs(args: argparse.Namespace) -> KeyedLogs[StreamLog]:
    settings = (args.relative_accuracy, args.hll_precision, args.cms_width, args.cms_depth)
    return KeyedLogs(args.max_keys, factory=lambda: StreamLog(*settings))


def _new_log(args: argparse.Namespace) -> StreamLog:
    counters = args.cms_width * args.cms_depth
    # An event table the allocator grants but the machine cannot hold would be
    # killed while it is being zeroed, not refused.
    if counters * _COUNTER_BYTES > _physical_memory():
        raise CliError(
            f"invalid sketch settings: {counters:,} event counters "
            f"(--cms-width × --cms-depth) need more memory than this machine has"
        )
    try:
        return StreamLog(args.relative_accuracy, args.hll_precision, args.cms_width, args.cms_depth)
    except (ValueError, OverflowError) as error:
        raise CliError(f"invalid sketch settings: {error}") from None
    except TypeError:  # the module's integer conversions refuse what does not fit
        raise CliError("invalid sketch settings: a value is too large") from None
    except MemoryError:
        raise CliError(
            f"invalid sketch settings: not enough memory for {counters:,} "
            "event counters (--cms-width × --cms-depth)"
        ) from None


def _physical_memory() -> int:
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):  # not known here: the allocator decides
        return sys.maxsize


# ---- saved states -------------------------------------------------------------------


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


def _merge(args: argparse.Namespace) -> None:
    output = _output(args.output)
    if not args.allow_duplicates:
        _refuse_repeated_files(args.states)
    first, *others = args.states
    merged = _load(first)
    for number, path in enumerate(others, start=1):
        part = _load(path)
        if part.settings != merged.settings:
            _refuse_mismatch(args.states, [merged.settings] * number + [part.settings])
        try:
            merged.log.merge(part.log)
        except (ValueError, OverflowError) as error:
            raise CliError(f"cannot merge {path}: {error}") from None
    with _state_files():
        output.write(merged.log)


def _refuse_repeated_files(paths: list[str]) -> None:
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


def _refuse_mismatch(paths: list[str], known: list[Settings]) -> NoReturn:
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


def _show(args: argparse.Namespace) -> None:
    if args.histogram:
        _refuse_in_csv(args.format, "--histogram")
    _refuse_thresholds(args.over)
    log = _load(args.state).log
    report = _report(log, args.over, None, None, quantiles=args.quantiles)
    if args.histogram and args.format != "text":
        report["histogram"] = histogram_rows(log)
    _print_report(report, args.format)
    if args.histogram and args.format == "text":
        _write_stdout(histogram_text(log))


def _plot(args: argparse.Namespace) -> None:
    logs = [(path, _load(path).log) for path in args.states]
    try:
        write_plot(logs, args)
    except (PictureError, StateFileError) as error:
        raise CliError(str(error)) from None


# ---- arguments ----------------------------------------------------------------------


def _delimiter(text: str) -> str:
    if len(text) != 1 or text in '"\r\n':
        raise argparse.ArgumentTypeError(
            f"not one character other than a quote or a line break: {text!r}"
        )
    return text


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return value


class _ArgumentParser(argparse.ArgumentParser):
    def _print_message(self, message: str, file: SupportsWrite[str] | None = None) -> None:
        # argparse hides a failed write, so that --help > /dev/full would succeed.
        if message and file is sys.stdout:
            _write_stdout(message)
        else:
            super()._print_message(message, file)


class _ShowVersion(argparse.Action):
    """argparse's version action, with the version looked up only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str) -> None:
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="show program's version number and exit",
        )

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> NoReturn:
        _write_stdout(f"torvane {torvane.__version__}\n")
        parser.exit()


def _parser() -> argparse.ArgumentParser:
    parser = _ArgumentParser(
        prog="torvane",
        description="Constant-memory streaming analytics: percentiles, threshold counts, "
        "distinct counts and top events of a stream of any size.",
    )
    parser.add_argument("--version", action=_ShowVersion)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    summarize = commands.add_parser(
        "summarize",
        help="summarise a stream of latencies, events and users",
        description="Read numbers (one per line), a CSV column (--column) or fields of "
        "JSON lines (--latency, --event, --unique) from the files, or from "
        "standard input, and print count, min, p50, p90, p95, p99, p99.9, "
        "max, threshold counts, the distinct count and the top events: once, per "
        "key (--by) or per window of time (--interval). "
        "Memory stays constant whatever the size of the input.",
        epilog="Percentiles are within the relative accuracy of the true value; counts "
        "over a threshold and top-event counts are estimates that never "
        "undercount; the distinct count has a standard error of 1.04/sqrt(2^P).",
    )
    summarize.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="input files, plain or compressed with gzip or zstd ('-' or none: standard input)",
    )
    inputs = summarize.add_argument_group("input format")
    inputs.add_argument(
        "--column",
        metavar="NAME",
        help="read CSV; NAME is the latency column (its number from 1 with --no-header)",
    )
    inputs.add_argument(
        "--delimiter",
        type=_delimiter,
        default=",",
        metavar="C",
        help="CSV: the character between fields (default ','; a tab: $'\\t')",
    )
    inputs.add_argument(
        "--no-header",
        dest="header",
        action="store_false",
        help="CSV: there is no header row, and --column (and --by, --time) are column "
        "numbers from 1",
    )
    inputs.add_argument(
        "--latency",
        metavar="FIELD",
        help="JSON lines: the latency field (a dot between the keys of a "
        "nested one: http.duration_ms)",
    )
    inputs.add_argument(
        "--event", metavar="FIELD", help="the JSON field or CSV column naming the event"
    )
    inputs.add_argument(
        "--unique",
        metavar="FIELD",
        help="the JSON field or CSV column whose distinct values are counted",
    )
    inputs.add_argument(
        "--skip-bad",
        action="store_true",
        help="count and report bad lines instead of stopping at the first",
    )
    inputs.add_argument(
        "--jobs",
        type=_positive_int,
        metavar="N",
        help="threads parsing the input (default: every core; at most 64); "
        "the answers do not depend on it",
    )
    outputs = summarize.add_argument_group("output")
    outputs.add_argument(
        "--by",
        metavar="FIELD",
        help="a summary per value of FIELD (a JSON field, or a CSV column), in a table "
        "sorted by count",
    )
    outputs.add_argument(
        "--max-keys",
        type=_positive_int,
        default=100,
        metavar="N",
        help="with --by: the first N keys get a summary each, and the records of "
        "later ones share one other row (default 100), so memory stays bounded",
    )
    from torvane import _cli_windows

    _cli_windows.add_options(inputs, outputs)
    _add_report_options(outputs)
    outputs.add_argument(
        "--top",
        type=_positive_int,
        metavar="K",
        help="the K most frequent events (Count-Min estimates, which never "
        "undercount, over a bounded set of K candidate names)",
    )
    outputs.add_argument(
        "--save",
        metavar="FILE",
        help="also write the saved state (for merge and show): binary, or "
        "JSON when FILE ends in .json",
    )
    sketches = summarize.add_argument_group("sketch settings (states merge only when equal)")
    sketches.add_argument(
        "--relative-accuracy",
        type=float,
        default=0.01,
        metavar="A",
        help="relative accuracy of the percentiles (default 0.01)",
    )
    sketches.add_argument(
        "--hll-precision",
        type=_positive_int,
        default=10,
        metavar="P",
        help="2^P registers for the distinct count (default 10)",
    )
    sketches.add_argument(
        "--cms-width",
        type=_positive_int,
        default=2048,
        metavar="W",
        help="Count-Min counters per row (default 2048)",
    )
    sketches.add_argument(
        "--cms-depth", type=_positive_int, default=5, metavar="D", help="Count-Min rows (default 5)"
    )
    summarize.set_defaults(run=_summarize)

    merge = commands.add_parser(
        "merge",
        help="merge saved states into one",
        description="Merge saved states (from summarize --save) "
        "into one; they must have equal sketch settings.",
    )
    merge.add_argument("states", nargs="+", metavar="STATE")
    merge.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="where to write the merged state: binary, or JSON when OUT ends in .json",
    )
    merge.add_argument(
        "--allow-duplicates",
        action="store_true",
        help="merge a file given more than once (its counts add up again)",
    )
    merge.set_defaults(run=_merge)

    show = commands.add_parser(
        "show", help="summarise a saved state", description="Print the summary of a saved state."
    )
    show.add_argument("state", metavar="STATE")
    _add_report_options(show)
    show.add_argument(
        "--histogram", action="store_true", help="also draw the latency distribution with text bars"
    )
    show.set_defaults(run=_show)
    add_plot_parser(commands).set_defaults(run=_plot)
    return parser


def _quantiles(text: str) -> list[float]:
    try:
        values = [float(part) for part in text.split(",")]
    except ValueError:
        values = []
    labels = {_quantile_label(q) for q in values}
    if not values or not all(0.0 <= q <= 1.0 for q in values) or len(labels) < len(values):
        raise argparse.ArgumentTypeError(f"not a list of distinct quantiles from 0 to 1: {text!r}")
    return values


def _add_report_options(group: argparse._ActionsContainer) -> None:
    group.add_argument(
        "--quantiles",
        type=_quantiles,
        default=list(_QUANTILES),
        metavar="Q,...",
        help="the quantiles to report, from 0 to 1 (default "
        f"{','.join(map(str, _QUANTILES))}); each is shown as pQ*100",
    )
    group.add_argument(
        "--over",
        type=float,
        action="append",
        default=[],
        metavar="X",
        help="also count the latencies above X (repeatable)",
    )
    forms = group.add_mutually_exclusive_group()
    forms.add_argument(
        "--format",
        choices=list(_FORMATTERS),
        default="text",
        help="how to print the summary: a table (text, the default), indented JSON, "
        "JSON on one line (jsonl), or CSV (a header and one row of figures)",
    )
    forms.add_argument(
        "--json", action="store_const", dest="format", const="json", help="--format json"
    )


def main(argv: Sequence[str] | None = None) -> int:
    _stand_in_for_closed_streams()
    try:
        args = _parser().parse_args(argv)
        args.run(args)
    except CliError as error:
        _write_stderr(f"torvane: {error}\n")
        return _EXIT_ERROR
    except KeyboardInterrupt:
        return _EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`| head`): nothing to say, and nobody to say it to.
        _discard(sys.stdout)
        return 1
    return 0
