"""What `torvane summarize` reads: the input as records.

The records parsed from lines (numbers, a CSV column, fields of JSON lines), each
a record or a bad line that says why, and the options that say which of these the
input is.
"""

from __future__ import annotations

import csv
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import cast

from torvane.cli import inputs
from torvane.cli.errors import BadRecord, CliError
from torvane.cli.fields import JSON, json_name, json_number, json_object, shown, text_number
from torvane.cli.inputs import Lines
from torvane.cli.options import SummarizeOptions
from torvane.cli.times import TimeWindows, time_windows

# A quoted CSV field may hold line breaks, so a record may take several lines,
# up to this many (and the line cap in bytes): past it, a stray quote costs
# those lines rather than the rest of the file.
_MAX_RECORD_LINES = 100
# The native reader holds a column's position in 64 bits.
_MAX_COLUMN = 2**64 - 1


# A record's latency, event name, user and key (--by), each None when the input
# has no such field.
type Fields = tuple[float | None, str | None, str | None, str | None]


# Not frozen: a frozen dataclass's __init__ costs the Python reader a third of its
# speed, and nothing keeps a record past the line that made it.
@dataclass(slots=True)
class Record:
    """The fields of one record, from its first line on (a CSV record may take
    several lines)."""

    line: int
    lines: int
    latency: float | None
    event: str | None
    unique: str | None
    key: str | None


@dataclass(frozen=True, slots=True)
class BadLine:
    line: int
    reason: str
    lines: int = 1


type RecordReader = Callable[[Lines, str], Iterator[Record | BadLine]]


def _parsed[T](
    number: int, parse: Callable[[T], Fields], text: T, lines: int = 1
) -> Record | BadLine:
    try:
        return Record(number, lines, *parse(text))
    except BadRecord as bad:
        return BadLine(number, str(bad), lines)


def line_record(
    parse: Callable[[str], Fields], number: int, line: str, problem: str | None
) -> Record | BadLine | None:
    """The record of one line; a blank line is none."""
    if problem:
        return BadLine(number, problem)
    if text := line.strip():
        return _parsed(number, parse, text)
    return None


def _line_records(parse: Callable[[str], Fields]) -> RecordReader:
    """A reader of one record per line."""

    def read(lines: Lines, source: str) -> Iterator[Record | BadLine]:
        for number, line in enumerate(lines, start=1):
            if (record := line_record(parse, number, line, lines.take_problem())) is not None:
                yield record

    return read


def _number_fields(text: str) -> Fields:
    return text_number(text), None, None, None


def _json_fields(
    latency: str | None,
    event: str | None,
    unique: str | None,
    by: str | None,
    time: TimeWindows | None = None,
) -> Callable[[str], Fields]:
    decoder = JSON if time is None else time.decoder

    def parse(text: str) -> Fields:
        fields = json_object(text, decoder)
        return (
            None if latency is None else json_number(fields, latency),
            None if event is None else json_name(fields, event),
            None if unique is None else json_name(fields, unique),
            time.json_window(fields) if time else (None if by is None else json_name(fields, by)),
        )

    return parse


def _csv_header(
    records: Iterator[tuple[int, int, list[str]] | BadLine], source: str, columns: list[str]
) -> list[int] | None:
    """The positions of the columns in the header; None when there is no header."""
    header = next(records, None)
    if header is None:
        return None
    if isinstance(header, BadLine):
        raise CliError(f"{source}:{header.line}: cannot read the CSV header: {header.reason}")
    _, _, names = header
    for column in columns:
        if column not in names:
            raise CliError(
                f"{source}: no column {column!r} in the header "
                f"(columns: {', '.join(map(repr, names))})"
            )
    return [names.index(column) for column in columns]


def csv_fields(spec: Input, positions: list[int]) -> Callable[[list[str]], Fields]:
    named = dict(zip(csv_roles(spec), zip(_csv_columns(spec), positions)))

    def field(row: list[str], role: str) -> str | None:
        if role not in named:
            return None
        column, position = named[role]
        if position >= len(row):
            raise BadRecord(f"missing field {column!r}")
        return row[position]

    def parse(row: list[str]) -> Fields:
        latency = text_number(cast(str, field(row, "--column")).strip())
        key = field(row, "--by")
        if spec.time is not None:
            key = spec.time.text_window(cast(str, field(row, "--time")))
        return latency, field(row, "--event"), field(row, "--unique"), key

    return parse


def csv_record(
    parse: Callable[[list[str]], Fields], row: tuple[int, int, list[str]] | BadLine
) -> Record | BadLine | None:
    """The record of one CSV row; an empty row is none."""
    if isinstance(row, BadLine):
        return row
    first, lines, fields = row
    return _parsed(first, parse, fields, lines) if fields else None


def csv_positions(
    spec: Input, rows: Iterator[tuple[int, int, list[str]] | BadLine], source: str
) -> list[int] | None:
    """The positions of the columns: by number, or by name from the header (None
    when there is no header)."""
    if not spec.header:
        return [int(column.lstrip("0")) - 1 for column in _csv_columns(spec)]
    return _csv_header(rows, source, _csv_columns(spec))


def csv_roles(spec: Input) -> list[str]:
    """The options that name the columns to read, in the order of _csv_columns."""
    named = zip(("--event", "--unique", "--by", "--time"), _named_columns(spec))
    return ["--column", *(option for option, column in named if column is not None)]


def _csv_columns(spec: Input) -> list[str]:
    return [spec.column, *(c for c in _named_columns(spec) if c is not None)]


def _named_columns(spec: Input) -> tuple[str | None, ...]:
    return spec.event, spec.unique, spec.by, None if spec.time is None else spec.time.name


def _csv_records(spec: Input) -> RecordReader:
    def read(lines: Lines, source: str) -> Iterator[Record | BadLine]:
        rows = csv_rows(lines, delimiter=spec.delimiter)
        if (positions := csv_positions(spec, rows, source)) is None:
            return
        parse = csv_fields(spec, positions)
        for row in rows:
            if (record := csv_record(parse, row)) is not None:
                yield record

    return read


class _RecordTooLong(Exception):
    pass


class _CsvLines:
    """The lines of a CSV input as the csv reader takes them, counting the lines
    of each record and cutting off a record that grows past the bounds."""

    def __init__(self, lines: Lines, first: int) -> None:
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
        if self._lines.bytes_read - self._record_offset > inputs.MAX_LINE_BYTES:
            raise _RecordTooLong(f"a record is longer than {inputs.MAX_LINE_BYTES:,} bytes")
        line = next(self._iterator)
        self.number += 1
        self._record_lines += 1
        return line


def csv_rows(
    lines: Lines, first: int = 1, delimiter: str = ","
) -> Iterator[tuple[int, int, list[str]] | BadLine]:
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
        yield (start, taken, row) if reason is None else BadLine(start, reason, taken)


@dataclass(frozen=True, slots=True)
class Input:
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


def input_of(options: SummarizeOptions) -> Input:
    json_fields = (options.latency, options.event, options.unique)
    time = time_windows(options)
    if options.column is not None:
        if options.latency is not None:
            raise CliError(
                "--column (the latency column of CSV input) cannot be combined with "
                "--latency (the latency field of JSON lines)"
            )
        spec = Input(
            "csv",
            options.column,
            event=options.event,
            unique=options.unique,
            by=options.by,
            delimiter=options.delimiter,
            header=options.header,
            time=time,
        )
        if not spec.header:
            _refuse_column_names(spec)
        return spec
    if options.delimiter != "," or not options.header:
        raise CliError("--delimiter and --no-header need CSV input (--column)")
    if any(field is not None for field in json_fields):
        return Input("json", "", *json_fields, by=options.by, time=time)
    if options.by is not None:
        raise CliError("--by needs JSON lines or CSV input: the key is a field or a column")
    if time is not None:
        raise CliError("--time needs JSON lines or CSV input: the time is a field or a column")
    return Input("numbers")


def _refuse_column_names(spec: Input) -> None:
    for option, column in zip(csv_roles(spec), _csv_columns(spec)):
        # Leading zeros are dropped before int(), which refuses thousands of digits.
        digits = column.lstrip("0")
        if not (column.isdecimal() and column.isascii() and digits):
            raise CliError(f"--no-header: {option} is a column number from 1, not {shown(column)}")
        if len(digits) > len(str(_MAX_COLUMN)) or int(digits) > _MAX_COLUMN:
            raise CliError(
                f"--no-header: {option} is a column number from 1 to 2^64-1, not {shown(column)}"
            )


def line_parser(spec: Input) -> Callable[[str], Fields]:
    return (
        _json_fields(spec.latency, spec.event, spec.unique, spec.by, spec.time)
        if spec.format == "json"
        else _number_fields
    )


def record_reader(spec: Input) -> RecordReader:
    return _csv_records(spec) if spec.format == "csv" else _line_records(line_parser(spec))
