"""What `torvane summarize` reads, and how: the input as records.

The lines of a file (plain or compressed) and the progress shown while they are
read; the records parsed from them (numbers, a CSV column, fields of JSON lines),
each a record or a bad line that says why; the options that say which of these
the input is; and the driving of the native reader, whose every line it stops at
is decided by the same functions as the pure-Python reader's.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import math
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any, BinaryIO, cast

if TYPE_CHECKING:
    from torvane._cli_windows import TimeWindows, Windows
    from torvane.cli import _Summarizer

from torvane import StreamLog
from torvane._native import LineScanner

# A line is read whole before it is parsed; the cap keeps memory bounded when a
# file has no line breaks at all.
_MAX_LINE_BYTES = 1 << 20
# A quoted CSV field may hold line breaks, so a record may take several lines,
# up to this many (and the line cap in bytes): past it, a stray quote costs
# those lines rather than the rest of the file.
_MAX_RECORD_LINES = 100
# The native reader holds a column's position in 64 bits.
_MAX_COLUMN = 2**64 - 1
_PROGRESS_INTERVAL = 0.5
# The clock is read once per this many bytes, not once per line.
_PROGRESS_STRIDE = 1 << 16


class CliError(Exception):
    """A failure reported as one line on standard error, with exit status 2."""


class _BadRecord(Exception):
    """Why one input record cannot be used (the caller adds where it is)."""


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
    decoder = _JSON if time is None else time.decoder

    def parse(text: str) -> _Fields:
        fields = _json_object(text, decoder)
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
        return [int(column.lstrip("0")) - 1 for column in _csv_columns(spec)]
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


_JSON = json.JSONDecoder()


def _json_object(line: str, decoder: json.JSONDecoder = _JSON) -> dict[str, Any]:
    try:
        value = decoder.decode(line)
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


@contextmanager
def _opened(path: str) -> Iterator[BinaryIO]:
    if path == "-":
        # Python has no sys.stdin when the process starts with descriptor 0 closed.
        if sys.stdin is None:
            raise CliError("cannot read <stdin>: standard input is closed")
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
        # Leading zeros are dropped before int(), which refuses thousands of digits.
        digits = column.lstrip("0")
        if not (column.isdecimal() and column.isascii() and digits):
            raise CliError(f"--no-header: {option} is a column number from 1, not {_shown(column)}")
        if len(digits) > len(str(_MAX_COLUMN)) or int(digits) > _MAX_COLUMN:
            raise CliError(
                f"--no-header: {option} is a column number from 1 to 2^64-1, not {_shown(column)}"
            )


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
