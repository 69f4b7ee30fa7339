"""Summarizing a stream: records fed to a StreamLog, to the log of each record's
key or to that of its window, and the drivers of both readers: the pure-Python
one, and the native one, whose every line it stops at is decided by the same
functions as the pure-Python reader's."""

from __future__ import annotations

import heapq
import math
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import BinaryIO, Protocol

from torvane import FrequentEvents, KeyedLogs, StreamLog
from torvane._native import InputError, LineScanner, TopEvents
from torvane.cli import inputs
from torvane.cli.errors import CliError
from torvane.cli.formats import counted
from torvane.cli.inputs import (
    Lines,
    Progress,
    counted_readinto,
    decompressed_lines,
    live_lines,
    opened,
    raw_lines,
    taken_lines,
)
from torvane.cli.options import SummarizeOptions
from torvane.cli.records import (
    BadLine,
    Input,
    Record,
    csv_fields,
    csv_positions,
    csv_record,
    csv_roles,
    csv_rows,
    line_parser,
    line_record,
    record_reader,
)
from torvane.cli.summaries import Summary, names_capacity

# Records applied per add_batch call: large enough that the per-call copy of the
# latency sketch is noise, small enough that the buffered records stay a few MB.
CHUNK_RECORDS = 65_536

_COUNTER_BYTES = 8

# The pure-Python reader: the oracle that tests hold the native reader to. The
# native reader hands it each line that it cannot vouch for itself.
PYTHON_READER = False


class PythonTopEvents:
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
class Ranking:
    """The top events and the Count-Min error bound e*N/width: an estimate exceeds
    its true count by more with probability at most e^-depth, so an estimate
    within the bound may be all noise."""

    events: list[tuple[str, int]]
    error_bound: int


class Router(Protocol):
    """The summaries of a run by key: one per key (or per window of time), and the
    other that takes the records no key's summary does."""

    @property
    def other(self) -> Summary: ...

    def _add(self, key: str, add: Callable[[Summary], object]) -> Summary: ...


class WindowRouter(Router, Protocol):
    """The logs of a run by window of time: the native reader follows the open one."""

    def follow(self, scanner: LineScanner) -> None: ...


class Summarizer:
    """Feeds records to a StreamLog, or to the log of each record's key, a chunk at
    a time, one source after another."""

    def __init__(
        self,
        summary: Summary,
        top: PythonTopEvents | None,
        skip_bad: bool,
        keyed: Router | None = None,
        chunk_records: int | None = None,
    ) -> None:
        self.summary = summary
        self.log = summary.log
        self.keyed = keyed
        self._chunk_records = CHUNK_RECORDS if chunk_records is None else chunk_records
        # Records whose key found no log of its own, under --max-keys.
        self.other_records = 0
        self._top = top
        self._skip_bad = skip_bad
        self._pending: list[Record] = []
        self.skipped = 0
        self.ignored = 0
        # (source, line, message) of the earliest bad line: a refused latency is
        # found when its chunk is applied, after later lines have been parsed.
        self._first_skipped: tuple[str, int, str] | None = None

    def feed(self, records: Iterator[Record | BadLine], source: str) -> None:
        for record in records:
            if isinstance(record, BadLine):
                self.reject(source, record.line, record.reason, record.lines)
                continue
            if record.latency is not None and not math.isfinite(record.latency):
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
        for record in pending:
            latency = None if batch_taken else record.latency
            try:
                self._add_record(latency, record.event, record.unique, record.key)
            except (ValueError, OverflowError) as error:
                self.reject(source, record.line, str(error), record.lines)

    def _add_batch(self, pending: list[Record]) -> bool:
        latencies = [record.latency for record in pending if record.latency is not None]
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

        def add(summary: Summary) -> None:
            if latency is not None:
                summary.add_latency(latency)
            if event is not None:
                summary.add_event(event)
                if self._top is not None:
                    self._top.offer(event)
            if unique is not None:
                summary.add_unique(unique)

        if self.keyed is None or key is None:
            add(self.summary)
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
        bad_lines = counted(self.skipped, "bad line")
        return f"skipped {bad_lines}, the first at {self._first_skipped[2]}"


def scan(
    summarizer: Summarizer,
    scanner: LineScanner,
    spec: Input,
    source: str,
    windows: WindowRouter | None = None,
) -> None:
    """Applies the scanner's records; every line it stops at is decided here, by
    the same functions as the pure-Python reader's, so both read alike. In a run
    of windows, the records decided here are routed as that reader routes them,
    and the scanner follows the window they leave open."""
    if windows is not None:
        windows.follow(scanner)
    parse_row = None
    if spec.format == "csv":
        rows = csv_rows(Lines(taken_lines(scanner)), delimiter=spec.delimiter)
        if (positions := csv_positions(spec, rows, source)) is None:
            return
        at = dict(zip(csv_roles(spec), positions))
        scanner.read_columns(
            at["--column"], at.get("--event"), at.get("--unique"), at.get("--by"), at.get("--time")
        )
        parse_row = csv_fields(spec, positions)
    parse_line = line_parser(spec)
    while (stop := scanner.run()) is not None:
        number, refusal = stop
        if refusal is not None:
            summarizer.reject(source, number, refusal)
            continue
        lines = Lines(taken_lines(scanner), number)
        if parse_row is not None:
            row = next(csv_rows(lines, number, spec.delimiter), None)
            record = None if row is None else csv_record(parse_row, row)
        else:
            line = next(iter(lines), "")
            record = line_record(parse_line, number, line, lines.take_problem())
        if record is None:
            continue
        if windows is not None:
            summarizer.feed(iter([record]), source)
            windows.follow(scanner)
            continue
        if isinstance(record, BadLine):
            summarizer.reject(source, record.line, record.reason, record.lines)
            continue
        try:
            scanner.apply(record.latency, record.event, record.unique, record.key)
        except (ValueError, OverflowError) as error:
            summarizer.reject(source, number, str(error), record.lines)
    summarizer.ignored += scanner.ignored
    summarizer.other_records += scanner.other_records


def reads_in_python(spec: Input) -> bool:
    # The native reader splits CSV at an ASCII delimiter only, and counts time
    # in 64-bit microseconds.
    return (
        PYTHON_READER
        or not spec.delimiter.isascii()
        or (spec.time is not None and spec.time.interval >= 1 << 63)
    )


# Reads one source (a stream and its name in messages) into the summary.
type Reading = Callable[[BinaryIO, str, Progress], None]


def python_reading(spec: Input, summarizer: Summarizer, live: bool) -> Reading:
    def read(stream: BinaryIO, source: str, progress: Progress) -> None:
        raw = raw_lines if PYTHON_READER else decompressed_lines
        lines = Lines((live_lines if live else raw)(stream, progress))
        summarizer.feed(record_reader(spec)(lines, source), source)

    return read


def native_reading(
    spec: Input,
    summarizer: Summarizer,
    top: TopEvents | None,
    keyed: KeyedLogs[Summary] | None,
    windows: WindowRouter | None,
    jobs: int,
) -> Reading:
    def read(stream: BinaryIO, source: str, progress: Progress) -> None:
        own = summarizer.summary if summarizer.keyed is None else summarizer.keyed.other
        scanner = LineScanner(
            own.log,
            top,
            counted_readinto(stream, progress),
            spec.format,
            spec.latency,
            spec.event,
            spec.unique,
            spec.by,
            keyed=keyed,
            names=own.names,
            delimiter=spec.delimiter,
            # The Python reader's cap, looked up when the run starts as that reader does.
            max_line_bytes=inputs.MAX_LINE_BYTES,
            jobs=jobs,
            time=None if spec.time is None else spec.time.name,
            interval=None if spec.time is None else spec.time.interval,
        )
        scan(summarizer, scanner, spec, source, windows)

    return read


def read_files(paths: Sequence[str], read: Reading) -> None:
    progress = Progress(sys.stderr)
    try:
        for path in paths or ["-"]:
            with opened(path) as stream:
                read_source(read, stream, source_name(path), progress)
    finally:
        progress.finish()


def source_name(path: str) -> str:
    return "<stdin>" if path == "-" else path


def read_source(read: Reading, stream: BinaryIO, source: str, progress: Progress) -> None:
    try:
        read(stream, source, progress)
    except BrokenPipeError:  # from the rows that windows print as they close
        raise
    except OSError as error:
        raise CliError(f"cannot read {source}: {error.strerror}") from None
    except InputError as error:
        raise CliError(f"cannot read {source}: {error}") from None


def error_bound(log: StreamLog, width: int) -> int:
    events = log.total_events() - log.latency_count()
    return math.floor(math.e * events / width)


def keeps_names(options: SummarizeOptions) -> bool:
    """Whether each summary keeps its event names: for a saved state, and for the
    top events of each key (the whole run's are ranked in its Count-Min table)."""
    return options.event is not None and (
        options.save is not None or (options.by is not None and options.top is not None)
    )


def new_keyed_logs(options: SummarizeOptions) -> KeyedLogs[Summary]:
    settings = (
        options.relative_accuracy,
        options.hll_precision,
        options.cms_width,
        options.cms_depth,
    )
    return KeyedLogs(
        options.max_keys, factory=lambda: Summary(StreamLog(*settings), new_names(options))
    )


def new_summary(options: SummarizeOptions) -> Summary:
    return Summary(new_log(options), new_names(options))


def new_names(options: SummarizeOptions) -> FrequentEvents | None:
    return FrequentEvents(names_capacity(options.top)) if keeps_names(options) else None


def new_log(options: SummarizeOptions) -> StreamLog:
    counters = options.cms_width * options.cms_depth
    # An event table the allocator grants but the machine cannot hold would be
    # killed while it is being zeroed, not refused.
    if counters * _COUNTER_BYTES > _physical_memory():
        raise CliError(
            f"invalid sketch settings: {counters:,} event counters "
            f"(--cms-width × --cms-depth) need more memory than this machine has"
        )
    try:
        return StreamLog(
            options.relative_accuracy, options.hll_precision, options.cms_width, options.cms_depth
        )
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
