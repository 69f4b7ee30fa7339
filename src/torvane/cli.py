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
import csv
import heapq
import io
import json
import math
import os
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any, BinaryIO, NoReturn, Protocol, cast

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

    from torvane._cli_windows import TimeWindows, Windows

import torvane
from torvane import KeyedLogs, StreamLog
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
# A line is read whole before it is parsed; the cap keeps memory bounded when a
# file has no line breaks at all.
_MAX_LINE_BYTES = 1 << 20
# A quoted CSV field may hold line breaks, so a record may take several lines,
# up to this many (and the line cap in bytes): past it, a stray quote costs
# those lines rather than the rest of the file.
_MAX_RECORD_LINES = 100
_PROGRESS_INTERVAL = 0.5
# The clock is read once per this many bytes, not once per line.
_PROGRESS_STRIDE = 1 << 16
_QUANTILES = (0.5, 0.9, 0.95, 0.99, 0.999)
# The "version" key of a summary printed as JSON: raised when a key changes
# meaning or goes away, not when one is added.
_REPORT_VERSION = 1

_COUNTER_BYTES = 8

# The pure-Python reader: the oracle that tests hold the native reader to. The
# native reader hands it each line that it cannot vouch for itself.
_PYTHON_READER = False

_EXIT_ERROR = 2
_EXIT_INTERRUPTED = 130


class CliError(Exception):
    """A failure reported as one line on standard error, with exit status 2."""


class _BadRecord(Exception):
    """Why one input record cannot be used (the caller adds where it is)."""


# ---- reading input ------------------------------------------------------------------


class _Progress:
    """Bytes read and the rate, redrawn on a terminal's standard error now and then.

    Nothing is drawn until the input has taken a whole interval, so short inputs
    never show it, and nothing at all when standard error is not a terminal.
    """

    def __init__(
        self,
        stream: IO[str],
        clock: Callable[[], float] = time.monotonic,
        interval: float = _PROGRESS_INTERVAL,
    ) -> None:
        self._stream = stream
        self._enabled = stream.isatty()
        self._clock = clock
        self._interval = interval
        self._started = clock()
        self._next_draw = self._started + interval
        self._drawn = False
        self.bytes_read = 0
        self._next_look = 0

    def advance(self, count: int) -> None:
        self.bytes_read += count
        if self._enabled and self.bytes_read >= self._next_look:
            self._next_look = self.bytes_read + _PROGRESS_STRIDE
            now = self._clock()
            if now >= self._next_draw:
                self._draw(now)

    def _draw(self, now: float) -> None:
        megabytes = self.bytes_read / 1e6
        rate = megabytes / max(now - self._started, 1e-9)
        self._stream.write(f"\rread {megabytes:,.1f} MB ({rate:,.1f} MB/s)")
        self._stream.flush()
        self._drawn = True
        self._next_draw = now + self._interval

    def finish(self) -> None:
        if self._drawn:
            self._stream.write("\r\x1b[K")  # erase the line, so the summary starts clean
            self._stream.flush()


def _decoded(line: bytes, at_start: bool) -> str:
    """A line as text; the first line of an input may start with a byte order mark."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as error:
        raise _BadRecord(
            f"not valid UTF-8 (byte {error.start + 1} is 0x{line[error.start]:02x})"
        ) from None
    return text.removeprefix("\ufeff") if at_start else text


def _raw_lines(stream: BinaryIO, progress: _Progress) -> Iterator[bytes | None]:
    """The lines of a stream as bytes, None for a line longer than the cap.

    An overlong line is reported before the rest of it is read, so that a run
    that stops at it ends even when the line never does.
    """
    limit = _MAX_LINE_BYTES

    def read() -> bytes:
        line = stream.readline(limit)
        progress.advance(len(line))
        return line

    while line := read():
        if len(line) == limit and not line.endswith(b"\n"):
            rest = read()
            if rest:
                yield None
                if not rest.endswith(b"\n"):
                    while (part := read()) and not part.endswith(b"\n"):
                        pass
                continue
        yield line


class _Lines:
    """Lines as text, from `first` on, counting the bytes read.

    A line that is longer than the cap or is not UTF-8 yields an empty string,
    leaving a problem that the reader of the line takes and reports.
    """

    def __init__(self, raw: Iterator[bytes | None], first: int = 1) -> None:
        self._raw = raw
        self._first = first
        self._problem: str | None = None
        self.bytes_read = 0

    def __iter__(self) -> Iterator[str]:
        for number, line in enumerate(self._raw, start=self._first):
            if line is None:
                self.bytes_read += _MAX_LINE_BYTES + 1
                self._problem = _too_long()
                yield ""
                continue
            self.bytes_read += len(line)
            try:
                yield _decoded(line, number == 1)
            except _BadRecord as bad:
                self._problem = str(bad)
                yield ""

    def take_problem(self) -> str | None:
        problem, self._problem = self._problem, None
        return problem


def _too_long() -> str:
    return f"line is longer than {_MAX_LINE_BYTES:,} bytes"


# A record: its first line and the number of lines it takes (a CSV record may
# take several), then its latency, event name, user and key (--by), each None
# when the input has no such field.
type _Record = tuple[int, int, float | None, str | None, str | None, str | None]
type _Fields = tuple[float | None, str | None, str | None, str | None]


@dataclass(frozen=True, slots=True)
class _BadLine:
    line: int
    reason: str
    lines: int = 1


type _RecordReader = Callable[[_Lines, str], Iterator[_Record | _BadLine]]


def _shown(text: str) -> str:
    """A piece of input inside a message: quoted, escaped and cut short."""
    return repr(text if len(text) <= 40 else text[:40] + "...")


def _number(text: str) -> float:
    # Held to ASCII without underscores, float() reads the decimal numbers of JSON
    # and C (with inf and nan) and no more; unheld, it also takes "1_000" and the
    # digits of every script.
    if text.isascii() and "_" not in text:
        try:
            return float(text)
        except ValueError:
            pass
    raise _BadRecord(f"not a number: {_shown(text)}")


def _parsed[T](
    number: int, parse: Callable[[T], _Fields], text: T, lines: int = 1
) -> _Record | _BadLine:
    try:
        return (number, lines, *parse(text))
    except _BadRecord as bad:
        return _BadLine(number, str(bad), lines)


def _line_record(
    parse: Callable[[str], _Fields], number: int, line: str, problem: str | None
) -> _Record | _BadLine | None:
    """The record of one line; a blank line is none."""
    if problem:
        return _BadLine(number, problem)
    if text := line.strip():
        return _parsed(number, parse, text)
    return None


def _line_records(parse: Callable[[str], _Fields]) -> _RecordReader:
    """A reader of one record per line."""

    def read(lines: _Lines, source: str) -> Iterator[_Record | _BadLine]:
        for number, line in enumerate(lines, start=1):
            if (record := _line_record(parse, number, line, lines.take_problem())) is not None:
                yield record

    return read


def _number_fields(text: str) -> _Fields:
    return _number(text), None, None, None


def _json_fields(
    latency: str | None,
    event: str | None,
    unique: str | None,
    by: str | None,
    time: TimeWindows | None = None,
) -> Callable[[str], _Fields]:
    def parse(text: str) -> _Fields:
        fields = _json_object(text)
        return (
            None if latency is None else _json_number(fields, latency),
            None if event is None else _json_name(fields, event),
            None if unique is None else _json_name(fields, unique),
            time.json_window(fields) if time else (None if by is None else _json_name(fields, by)),
        )

    return parse


def _csv_header(
    records: Iterator[tuple[int, int, list[str]] | _BadLine], source: str, columns: list[str]
) -> list[int] | None:
    """The positions of the columns in the header; None when there is no header."""
    header = next(records, None)
    if header is None:
        return None
    if isinstance(header, _BadLine):
        raise CliError(f"{source}:{header.line}: cannot read the CSV header: {header.reason}")
    _, _, names = header
    for column in columns:
        if column not in names:
            raise CliError(
                f"{source}: no column {column!r} in the header "
                f"(columns: {', '.join(map(repr, names))})"
            )
    return [names.index(column) for column in columns]


def _csv_fields(spec: _Input, positions: list[int]) -> Callable[[list[str]], _Fields]:
    named = dict(zip(_csv_roles(spec), zip(_csv_columns(spec), positions)))

    def field(row: list[str], role: str) -> str | None:
        if role not in named:
            return None
        column, position = named[role]
        if position >= len(row):
            raise _BadRecord(f"missing field {column!r}")
        return row[position]

    def parse(row: list[str]) -> _Fields:
        latency = _number(cast(str, field(row, "--column")).strip())
        key = field(row, "--by")
        if spec.time is not None:
            key = spec.time.text_window(cast(str, field(row, "--time")))
        return latency, field(row, "--event"), field(row, "--unique"), key

    return parse


def _csv_record(
    parse: Callable[[list[str]], _Fields], row: tuple[int, int, list[str]] | _BadLine
) -> _Record | _BadLine | None:
    """The record of one CSV row; an empty row is none."""
    if isinstance(row, _BadLine):
        return row
    first, lines, fields = row
    return _parsed(first, parse, fields, lines) if fields else None


def _csv_positions(
    spec: _Input, rows: Iterator[tuple[int, int, list[str]] | _BadLine], source: str
) -> list[int] | None:
    """The positions of the columns: by number, or by name from the header (None
    when there is no header)."""
    if not spec.header:
        return [int(column) - 1 for column in _csv_columns(spec)]
    return _csv_header(rows, source, _csv_columns(spec))


def _csv_roles(spec: _Input) -> list[str]:
    """The options that name the columns to read, in the order of _csv_columns."""
    named = zip(("--event", "--unique", "--by", "--time"), _named_columns(spec))
    return ["--column", *(option for option, column in named if column is not None)]


def _csv_columns(spec: _Input) -> list[str]:
    return [spec.column, *(c for c in _named_columns(spec) if c is not None)]


def _named_columns(spec: _Input) -> tuple[str | None, ...]:
    return spec.event, spec.unique, spec.by, None if spec.time is None else spec.time.name


def _csv_records(spec: _Input) -> _RecordReader:
    def read(lines: _Lines, source: str) -> Iterator[_Record | _BadLine]:
        rows = _csv_rows(lines, delimiter=spec.delimiter)
        if (positions := _csv_positions(spec, rows, source)) is None:
            return
        parse = _csv_fields(spec, positions)
        for row in rows:
            if (record := _csv_record(parse, row)) is not None:
                yield record

    return read


class _RecordTooLong(Exception):
    pass


class _CsvLines:
    """The lines of a CSV input as the csv reader takes them, counting the lines
    of each record and cutting off a record that grows past the bounds."""

    def __init__(self, lines: _Lines, first: int) -> None:
        self._lines = lines
        self._iterator = iter(lines)
        self.number = first - 1
        self._record_lines = 0
        self._record_offset = 0

    def start_record(self) -> int:
        """Starts a record; returns the number of its first line."""
        self._record_lines = 0
        self._record_offset = self._lines.bytes_read
        return self.number + 1

    def __iter__(self) -> Iterator[str]:
        return self

    def __next__(self) -> str:
        if self._record_lines == _MAX_RECORD_LINES:
            raise _RecordTooLong(f"a quoted field is still open after {_MAX_RECORD_LINES} lines")
        if self._lines.bytes_read - self._record_offset > _MAX_LINE_BYTES:
            raise _RecordTooLong(f"a record is longer than {_MAX_LINE_BYTES:,} bytes")
        line = next(self._iterator)
        self.number += 1
        self._record_lines += 1
        return line


def _csv_rows(
    lines: _Lines, first: int = 1, delimiter: str = ","
) -> Iterator[tuple[int, int, list[str]] | _BadLine]:
    """Each CSV record as its first line, the number of lines it takes and its
    fields, or as a bad line that names where it started and what it took."""
    physical = _CsvLines(lines, first)
    rows = csv.reader(physical, delimiter=delimiter)
    while True:
        start = physical.start_record()
        reason: str | None = None
        try:
            row = next(rows)
        except StopIteration:
            return
        except (csv.Error, _RecordTooLong) as error:
            reason = f"malformed CSV: {error}"
        # A line the reader could not use stands for the record it lies in.
        reason = lines.take_problem() or reason
        taken = physical.number - start + 1
        yield (start, taken, row) if reason is None else _BadLine(start, reason, taken)


def _json_object(line: str) -> dict[str, Any]:
    try:
        value = json.loads(line)
    except (ValueError, RecursionError) as error:
        raise _BadRecord(f"malformed JSON: {error}") from None
    if not isinstance(value, dict):
        raise _BadRecord("not a JSON object")
    return value


def _json_field(fields: dict[str, Any], name: str) -> Any:
    # A dot separates the keys of a nested field: http.duration_ms.
    value: Any = fields
    for key in name.split("."):
        if not isinstance(value, dict) or key not in value:
            raise _BadRecord(f"missing field {name!r}")
        value = value[key]
    return value


def _json_number(fields: dict[str, Any], name: str) -> float:
    value = _json_field(fields, name)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _BadRecord(f"field {name!r} is not a number: {_shown(json.dumps(value))}")
    try:
        return float(value)
    except OverflowError:  # an integer beyond the float range: as 1e999 reads
        return math.inf if value > 0 else -math.inf


def _json_name(fields: dict[str, Any], name: str) -> str:
    # An integer counts by its decimal text, so 42 and "42" are one user.
    value = _json_field(fields, name)
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    if not isinstance(value, str):
        raise _BadRecord(
            f"field {name!r} is not a string or an integer: {_shown(json.dumps(value))}"
        )
    # A JSON escape can give a lone surrogate, which has no UTF-8 form to hash:
    # the log would refuse it after the line's latency had been taken.
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise _BadRecord(f"field {name!r} holds a lone surrogate: {_shown(value)}") from None
    return value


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


@contextmanager
def _opened(path: str) -> Iterator[BinaryIO]:
    if path == "-":
        yield sys.stdin.buffer
        return
    try:
        file = open(path, "rb")
    except OSError as error:
        raise CliError(f"cannot read {path}: {error.strerror}") from None
    with file:
        yield file


@dataclass(frozen=True, slots=True)
class _Input:
    """What summarize reads: numbers, a CSV column, or fields of JSON lines."""

    format: str
    column: str = ""
    latency: str | None = None
    event: str | None = None
    unique: str | None = None
    by: str | None = None
    delimiter: str = ","
    header: bool = True
    time: TimeWindows | None = None


def _input(args: argparse.Namespace) -> _Input:
    json_fields = (args.latency, args.event, args.unique)
    time = _time_windows(args)
    if args.column is not None:
        if args.latency is not None:
            raise CliError(
                "--column (the latency column of CSV input) cannot be combined with "
                "--latency (the latency field of JSON lines)"
            )
        spec = _Input(
            "csv",
            args.column,
            event=args.event,
            unique=args.unique,
            by=args.by,
            delimiter=args.delimiter,
            header=args.header,
            time=time,
        )
        if not spec.header:
            _refuse_column_names(spec)
        return spec
    if args.delimiter != "," or not args.header:
        raise CliError("--delimiter and --no-header need CSV input (--column)")
    if any(field is not None for field in json_fields):
        return _Input("json", "", *json_fields, by=args.by, time=time)
    if args.by is not None:
        raise CliError("--by needs JSON lines or CSV input: the key is a field or a column")
    if time is not None:
        raise CliError("--time needs JSON lines or CSV input: the time is a field or a column")
    return _Input("numbers")


def _time_windows(args: argparse.Namespace) -> TimeWindows | None:
    from torvane import _cli_windows

    return _cli_windows.time_windows(args)


def _refuse_column_names(spec: _Input) -> None:
    for option, column in zip(_csv_roles(spec), _csv_columns(spec)):
        if not (column.isdecimal() and column.isascii() and int(column) >= 1):
            raise CliError(f"--no-header: {option} is a column number from 1, not {column!r}")


def _line_parser(spec: _Input) -> Callable[[str], _Fields]:
    return (
        _json_fields(spec.latency, spec.event, spec.unique, spec.by, spec.time)
        if spec.format == "json"
        else _number_fields
    )


def _record_reader(spec: _Input) -> _RecordReader:
    return _csv_records(spec) if spec.format == "csv" else _line_records(_line_parser(spec))


def _taken(scanner: LineScanner) -> Iterator[bytes | None]:
    """The lines the scanner hands back, None for an overlong one."""
    while (taken := scanner.take_line()) is not None:
        line, too_long = taken
        yield None if too_long else line


def _decompressed_lines(stream: BinaryIO, progress: _Progress) -> Iterator[bytes | None]:
    """The lines of a stream, plain or compressed, as the native reader takes them
    from its input; a scanner that is never run applies nothing to its log."""
    scanner = LineScanner(
        StreamLog(),
        None,
        _readinto(stream, progress),
        "numbers",
        None,
        None,
        None,
        max_line_bytes=_MAX_LINE_BYTES,
        jobs=1,
    )
    return _taken(scanner)


def _scan(
    summarizer: _Summarizer,
    scanner: LineScanner,
    spec: _Input,
    source: str,
    windows: Windows | None = None,
) -> None:
    """Applies the scanner's records; every line it stops at is decided here, by
    the same functions as the pure-Python reader's, so both read alike. In a run
    of windows, the records decided here are routed as that reader routes them,
    and the scanner follows the window they leave open."""
    if windows is not None:
        windows.follow(scanner)
    parse_row = None
    if spec.format == "csv":
        rows = _csv_rows(_Lines(_taken(scanner)), delimiter=spec.delimiter)
        if (positions := _csv_positions(spec, rows, source)) is None:
            return
        at = dict(zip(_csv_roles(spec), positions))
        scanner.read_columns(
            at["--column"], at.get("--event"), at.get("--unique"), at.get("--by"), at.get("--time")
        )
        parse_row = _csv_fields(spec, positions)
    parse_line = _line_parser(spec)
    while (stop := scanner.run()) is not None:
        number, refusal = stop
        if refusal is not None:
            summarizer.reject(source, number, refusal)
            continue
        lines = _Lines(_taken(scanner), number)
        if parse_row is not None:
            row = next(_csv_rows(lines, number, spec.delimiter), None)
            record = None if row is None else _csv_record(parse_row, row)
        else:
            line = next(iter(lines), "")
            record = _line_record(parse_line, number, line, lines.take_problem())
        if record is None:
            continue
        if windows is not None:
            summarizer.feed(iter([record]), source)
            windows.follow(scanner)
            continue
        if isinstance(record, _BadLine):
            summarizer.reject(source, record.line, record.reason, record.lines)
            continue
        _, taken, latency, event, unique, key = record
        try:
            scanner.apply(latency, event, unique, key)
        except (ValueError, OverflowError) as error:
            summarizer.reject(source, number, str(error), taken)
    summarizer.ignored += scanner.ignored
    summarizer.other_records += scanner.other_records


def _readinto(stream: BinaryIO, progress: _Progress) -> Callable[[memoryview], int]:
    readinto1 = cast(io.BufferedIOBase, stream).readinto1

    def readinto(buffer: memoryview) -> int:
        count = readinto1(buffer)
        progress.advance(count)
        return count

    return readinto


def _summarize(args: argparse.Namespace) -> None:
    if args.top is not None and args.event is None:
        raise CliError("--top needs --event: the top events are counted by name")
    if args.top is not None:
        _refuse_in_csv(args.format, "--top")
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
    log = _new_log(args)
    keyed = None if spec.by is None else _new_keyed_logs(args)
    windows = None if spec.time is None else spec.time.router(args)
    # The native reader splits CSV at an ASCII delimiter only, and counts time
    # in 64-bit microseconds.
    python_reader = (
        _PYTHON_READER
        or not spec.delimiter.isascii()
        or (spec.time is not None and spec.time.interval >= 1 << 63)
    )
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
    progress = _Progress(sys.stderr)
    try:
        for path in args.files or ["-"]:
            source = "<stdin>" if path == "-" else path
            with _opened(path) as stream:
                try:
                    if python_reader:
                        read = _raw_lines if _PYTHON_READER else _decompressed_lines
                        lines = _Lines((windows.lines if windows else read)(stream, progress))
                        summarizer.feed(_record_reader(spec)(lines, source), source)
                    else:
                        scanner = LineScanner(
                            log if summarizer.keyed is None else summarizer.keyed.other,
                            top if isinstance(top, TopEvents) else None,
                            _readinto(stream, progress),
                            spec.format,
                            spec.latency,
                            spec.event,
                            spec.unique,
                            spec.by,
                            keyed=keyed,
                            delimiter=spec.delimiter,
                            max_line_bytes=_MAX_LINE_BYTES,
                            jobs=jobs,
                            time=None if spec.time is None else spec.time.name,
                            interval=None if spec.time is None else spec.time.interval,
                        )
                        _scan(summarizer, scanner, spec, source, windows)
                except BrokenPipeError:  # from the rows that windows print as they close
                    raise
                except OSError as error:
                    raise CliError(f"cannot read {source}: {error.strerror}") from None
                except InputError as error:
                    raise CliError(f"cannot read {source}: {error}") from None
    finally:
        progress.finish()
    if (skipped_report := summarizer.skipped_report()) is not None:
        print(f"torvane: {skipped_report}", file=sys.stderr)
    save_failure = None
    if output is not None:
        try:
            output.write(summarizer.log)
        except StateFileError as error:
            save_failure = error
    ranked = None if top is None else _Ranking(top.ranked(), _error_bound(log, args.cms_width))
    skipped = summarizer.skipped if args.skip_bad else None
    # The summary of a whole stream is not thrown away with a failed save.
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
            _report(summarizer.log, args.over, ranked, skipped, summarizer.ignored, args.quantiles),
            args.format,
        )
    if save_failure is not None:
        raise CliError(str(save_failure))


def _note_ignored(count: int) -> None:
    if count:
        print(
            f"torvane: ignored {_counted(count, 'record')} whose latency is not a finite number",
            file=sys.stderr,
        )


def _counted(count: int, noun: str) -> str:
    """'1 record', '2,000 records'."""
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {noun}s"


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
    except PictureError as error:
        raise CliError(str(error)) from None


# ---- reporting ----------------------------------------------------------------------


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
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(label for label, _ in rows)
    writer.writerow("" if value is None else value for _, value in rows)
    return out.getvalue()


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
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(["key", "other", *labels])
        for (key, other, _), figures in zip(rows, values):
            writer.writerow(
                [key or "", str(other).lower(), *("" if v is None else v for v in figures)]
            )
        _write_stdout(out.getvalue())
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


def _write_stdout(text: str) -> None:
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        _discard_stdout()
        raise CliError(f"cannot write standard output: {error.strerror}") from None


def _discard_stdout() -> None:
    """Points standard output at the null device, so that the flush at exit
    neither fails again nor complains about what is still buffered."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, sys.stdout.fileno())
    os.close(null)


def _figure(value: float | None) -> str:
    return "-" if value is None else f"{value:.6g}"


def _printable(name: str) -> str:
    # Names come from the input: control characters (a terminal escape sequence,
    # say) are shown escaped instead of being sent to the terminal.
    return name if name.isprintable() else repr(name)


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


def _quantile_label(q: float) -> str:
    return f"p{q * 100:g}"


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
    try:
        args = _parser().parse_args(argv)
        args.run(args)
    except CliError as error:
        print(f"torvane: {error}", file=sys.stderr)
        return _EXIT_ERROR
    except KeyboardInterrupt:
        return _EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`| head`): nothing to say, and nobody to say it to.
        _discard_stdout()
        return 1
    return 0
