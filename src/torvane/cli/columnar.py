"""Parquet and Arrow IPC input of `torvane summarize`: record batches of a bounded
number of rows, holding only the fields asked for, each added to the log a column
at a time.

A row reads as the JSON line of its values would. The rows that line would be
refused for are those with a null in a field read (a null, or a null struct on
the way to it) and every row of a field whose type is not what the line's field
would need; they are counted as a whole, and the message of the first is that
of its JSON line, read by the JSON-lines reader itself.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from dataclasses import dataclass
from decimal import Decimal
from typing import Any, BinaryIO

from torvane.cli.errors import BadRecord, CliError
from torvane.cli.inputs import Progress
from torvane.cli.options import SummarizeOptions
from torvane.cli.records import Input, Record, line_parser
from torvane.cli.summarize import Reading, Summarizer

PARQUET_MAGIC = b"PAR1"
ARROW_FILE_MAGIC = b"ARROW1"
# An Arrow IPC stream starts with the continuation marker of its schema message.
ARROW_STREAM_MAGIC = b"\xff\xff\xff\xff"
_KINDS = {PARQUET_MAGIC: "Parquet", ARROW_FILE_MAGIC: "Arrow", ARROW_STREAM_MAGIC: "Arrow stream"}
_HEAD_BYTES = max(map(len, _KINDS))

# Rows taken from the file per batch: the memory of a batch's columns and of the
# masks made from them stays a few MB, whatever the file holds.
BATCH_ROWS = 65_536
# Parquet pages are read through a buffer of this size, not a whole column
# chunk at a time, so that a file of huge row groups is read in bounded memory.
_PARQUET_BUFFER_BYTES = 1 << 20

# The options this input cannot honour yet; each is refused by name.
_REFUSED = (
    ("by", "--by"),
    ("time", "--time"),
    ("interval", "--interval"),
    ("top", "--top"),
)


def head_kind(stream: BinaryIO) -> str | None:
    """Parquet, Arrow or Arrow stream, told by the first bytes, which are left unread;
    None for any other input."""
    if stream.seekable():
        start = stream.tell()
        head = stream.read(_HEAD_BYTES)
        stream.seek(start)
    else:
        peek = getattr(stream, "peek", None)
        head = b"" if peek is None else peek(_HEAD_BYTES)
    return next((kind for magic, kind in _KINDS.items() if head.startswith(magic)), None)


def columnar_reading(
    options: SummarizeOptions, spec: Input, summarizer: Summarizer, lines: Reading
) -> Reading:
    """Reads Parquet and Arrow input by record batches, and any other by `lines`."""

    def read(stream: BinaryIO, source: str, progress: Progress) -> None:
        kind = head_kind(stream)
        if kind is None:
            lines(stream, source, progress)
            return
        fields = _fields(options, spec, source, kind)
        arrow = _Arrow.imported(source)
        try:
            _Batches(arrow, fields, summarizer, source).read(
                _batches(arrow, stream, source, kind, fields, jobs=options.jobs), progress, stream
            )
        except arrow.pa.ArrowException as error:
            raise CliError(f"cannot read {source} ({kind}): {_first_line(error)}") from None
        except OSError as error:
            # pyarrow raises a file cut short as an OSError with no errno, whose
            # strerror the system's errors are told by is None.
            if error.errno is not None:
                raise
            raise CliError(f"cannot read {source} ({kind}): {_first_line(error)}") from None

    return read


def _first_line(error: Exception) -> str:
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


def _fields(options: SummarizeOptions, spec: Input, source: str, kind: str) -> dict[str, str]:
    """The field read for each role, once the options this input cannot take are refused."""
    for name, option in _REFUSED:
        if getattr(options, name) is not None:
            raise CliError(f"{source}: {option} cannot be used on {kind} input yet")
    if spec.format == "csv" and (options.delimiter != "," or not options.header):
        raise CliError(f"{source}: --delimiter and --no-header read CSV, not {kind} input")
    latency = spec.column if spec.format == "csv" else spec.latency
    named = {"latency": latency, "event": spec.event, "unique": spec.unique}
    fields = {role: name for role, name in named.items() if name is not None}
    if not fields:
        raise CliError(
            f"{source}: {kind} input needs its fields named: --latency, --event or --unique"
        )
    return fields


@dataclass(frozen=True, slots=True)
class _Arrow:
    """pyarrow and its modules, imported when the first Parquet or Arrow input is met."""

    pa: Any
    pc: Any
    ipc: Any
    parquet: Any

    @classmethod
    def imported(cls, source: str) -> _Arrow:
        try:
            import pyarrow  # type: ignore[import-untyped]
            import pyarrow.compute  # type: ignore[import-untyped]
            import pyarrow.ipc  # type: ignore[import-untyped]
            import pyarrow.parquet  # type: ignore[import-untyped]
        except ImportError:
            raise CliError(
                f"reading {source} needs pyarrow: pip install 'torvane[parquet]'"
            ) from None
        return cls(pyarrow, pyarrow.compute, pyarrow.ipc, pyarrow.parquet)


def _batches(
    arrow: _Arrow,
    stream: BinaryIO,
    source: str,
    kind: str,
    fields: dict[str, str],
    jobs: int | None,
) -> tuple[Any, Iterator[Any]]:
    """The schema of the input, and its record batches."""
    if kind != "Arrow stream" and not stream.seekable():
        raise CliError(
            f"cannot read {source}: {kind} input is read from a file, not from a pipe "
            "(an Arrow stream can be)"
        )
    if kind == "Parquet":
        file = arrow.parquet.ParquetFile(
            stream, buffer_size=_PARQUET_BUFFER_BYTES, pre_buffer=False
        )
        schema = file.schema_arrow
        _check_fields(arrow, schema, fields, source)
        batches = file.iter_batches(
            batch_size=BATCH_ROWS,
            columns=list(dict.fromkeys(fields.values())),
            use_threads=jobs != 1,
        )
        return schema, batches
    reader = arrow.ipc.open_file(stream) if kind == "Arrow" else arrow.ipc.open_stream(stream)
    _check_fields(arrow, reader.schema, fields, source)
    return reader.schema, _sliced(_ipc_batches(reader, kind))


def _ipc_batches(reader: Any, kind: str) -> Iterator[Any]:
    if kind == "Arrow":
        return (reader.get_batch(number) for number in range(reader.num_record_batches))
    return iter(reader)


def _sliced(batches: Iterator[Any]) -> Iterator[Any]:
    """Batches of at most BATCH_ROWS rows, however large the writer made them."""
    for batch in batches:
        for start in range(0, batch.num_rows, BATCH_ROWS):
            yield batch.slice(start, BATCH_ROWS)


def _check_fields(arrow: _Arrow, schema: Any, fields: dict[str, str], source: str) -> None:
    """Refuses a field the input does not have, or whose values no JSON line has."""
    for name in fields.values():
        kind = _field_type(arrow, schema, name)
        if kind is None:
            names = ", ".join(map(repr, _paths(arrow, schema)))
            raise CliError(f"{source}: no field {name!r} (fields: {names})")
        if not _json_like(arrow, kind):
            raise CliError(
                f"{source}: field {name!r} holds {kind}, which JSON has no form for "
                "(numbers, text, booleans, lists and structs are read)"
            )


def _field_type(arrow: _Arrow, schema: Any, name: str) -> Any:
    """The type of a field by its dotted path, None when there is no such field;
    of equal names, the last, as in a JSON object."""
    fields = list(schema)
    found = None
    for key in name.split("."):
        matching = [field for field in fields if field.name == key]
        if not matching:
            return None
        found = matching[-1].type
        fields = list(found) if arrow.pa.types.is_struct(found) else []
    return found


def _paths(arrow: _Arrow, fields: Any, prefix: str = "") -> list[str]:
    paths = []
    for field in fields:
        path = prefix + field.name
        if arrow.pa.types.is_struct(field.type):
            paths.extend(_paths(arrow, field.type, path + "."))
        else:
            paths.append(path)
    return paths


def _json_like(arrow: _Arrow, kind: Any) -> bool:
    types = arrow.pa.types
    if types.is_dictionary(kind):
        return _json_like(arrow, kind.value_type)
    return (
        types.is_null(kind)
        or types.is_boolean(kind)
        or types.is_integer(kind)
        or types.is_floating(kind)
        or types.is_decimal(kind)
        or _is_text(arrow, kind)
        or types.is_struct(kind)
        or types.is_map(kind)
        or types.is_list(kind)
        or types.is_large_list(kind)
        or types.is_fixed_size_list(kind)
        or types.is_list_view(kind)
        or types.is_large_list_view(kind)
    )


def _readable_type(arrow: _Arrow, role: str, kind: Any) -> bool:
    """Whether the values of a field of this type read as JSON's would be taken:
    numbers for the latency, strings and integers for names."""
    types = arrow.pa.types
    if types.is_dictionary(kind):
        return _readable_type(arrow, role, kind.value_type)
    if role == "latency":
        return bool(types.is_integer(kind) or types.is_floating(kind) or types.is_decimal(kind))
    return bool(types.is_integer(kind)) or _is_text(arrow, kind)


def _is_text(arrow: _Arrow, kind: Any) -> bool:
    types = arrow.pa.types
    return bool(types.is_string(kind) or types.is_large_string(kind) or types.is_string_view(kind))


class _Batches:
    """Adds record batches to the summary, counting the rows as lines are counted."""

    def __init__(
        self, arrow: _Arrow, fields: dict[str, str], summarizer: Summarizer, source: str
    ) -> None:
        self._arrow = arrow
        self._fields = fields
        self._summarizer = summarizer
        self._source = source
        # The JSON-lines reader of these fields, which says why a row is refused.
        latency, event, unique = map(fields.get, _ROLES)
        self._parse_line = line_parser(Input("json", "", latency, event, unique))
        self._rows = 0

    def read(self, input: tuple[Any, Iterator[Any]], progress: Progress, stream: BinaryIO) -> None:
        _, batches = input
        position = _position(stream)
        for batch in batches:
            self._add(batch)
            self._rows += batch.num_rows
            if (now := _position(stream)) > position:
                progress.advance(now - position)
                position = now

    def _add(self, batch: Any) -> None:
        if batch.num_rows == 0:
            return
        columns = {role: _leaf(batch, name) for role, name in self._fields.items()}
        pc = self._arrow.pc
        if not all(_readable_type(self._arrow, role, c.type) for role, c in columns.items()):
            self._reject(batch, 0, batch.num_rows)
            return
        columns = {role: self._plain(role, column) for role, column in columns.items()}
        keep = None
        nulls = [pc.is_null(column) for column in columns.values() if column.null_count]
        if nulls:
            bad = nulls[0]
            for more in nulls[1:]:
                bad = pc.or_(bad, more)
            self._reject(batch, pc.index(bad, True).as_py(), pc.sum(bad).as_py())
            keep = pc.invert(bad)
        if "latency" in columns:
            finite = pc.is_finite(columns["latency"])
            kept = finite if keep is None else pc.and_kleene(keep, finite)
            self._summarizer.ignored += _count(pc, keep, batch.num_rows) - _count(pc, kept, 0)
            keep = kept
        self._add_rows(columns, keep)

    def _plain(self, role: str, column: Any) -> Any:
        """A field's column as the log takes it: latencies as doubles, names as
        text (an integer by its decimal digits, as a JSON line's)."""
        pa, pc = self._arrow.pa, self._arrow.pc
        if pa.types.is_dictionary(column.type) and (
            role == "latency"
            or column.dictionary.null_count
            or not _is_text(self._arrow, column.type.value_type)
        ):
            column = column.dictionary_decode()
        if role == "latency":
            if pa.types.is_decimal(column.type):
                # Through the digits, so that each value rounds as JSON's does.
                column = pc.cast(column, pa.string())
            return pc.cast(column, pa.float64(), safe=False)
        if pa.types.is_integer(column.type):
            return pc.cast(column, pa.string())
        return column

    def _add_rows(self, columns: dict[str, Any], keep: Any) -> None:
        pc = self._arrow.pc
        if keep is not None and not pc.all(keep).as_py():
            columns = {role: column.filter(keep) for role, column in columns.items()}
        log = self._summarizer.log
        if "latency" in columns:
            try:
                log.add_batch(columns["latency"])
            except (ValueError, OverflowError):
                # The refused batch changed nothing: row by row finds the rows at fault.
                self._add_one_by_one(columns, keep)
                return
        try:
            if "event" in columns:
                log.add_events(columns["event"])
                if (names := self._summarizer.summary.names) is not None:
                    names.add_batch(columns["event"].drop_null())
            if "unique" in columns:
                log.add_uniques(columns["unique"])
        except (ValueError, OverflowError) as error:
            raise CliError(f"cannot read {self._source}: {error}") from None

    def _add_one_by_one(self, columns: dict[str, Any], keep: Any) -> None:
        pc = self._arrow.pc
        length = len(next(iter(columns.values())))
        rows = range(length) if keep is None else pc.indices_nonzero(keep).to_pylist()
        values = [
            columns[role].to_pylist() if role in columns else [None] * length for role in _ROLES
        ]
        records = (
            Record(self._rows + row + 1, 1, latency, event, unique, None)
            for row, latency, event, unique in zip(rows, *values)
        )
        self._summarizer.feed(records, self._source)

    def _reject(self, batch: Any, first: int, count: int) -> None:
        """Skips `count` rows of a batch, the first at `first`, saying why as the
        JSON line of that row is refused."""
        self._summarizer.reject(
            self._source, self._rows + first + 1, self._reason(batch, first), count
        )

    def _reason(self, batch: Any, row: int) -> str:
        # By position: select() refuses a name that the file holds twice, of which
        # the JSON line keeps the last.
        tops = dict.fromkeys(name.split(".")[0] for name in self._fields.values())
        names = batch.schema.names
        values = {top: batch.column(_last_index(names, top))[row].as_py() for top in tops}
        try:
            self._parse_line(json.dumps(values, default=_jsonable))
        except BadRecord as bad:
            return str(bad)
        raise AssertionError(f"row {row} of a batch was refused but reads as a JSON line")


_ROLES = ("latency", "event", "unique")


def _count(pc: Any, mask: Any, otherwise: int) -> int:
    return otherwise if mask is None else int(pc.sum(mask).as_py() or 0)


def _jsonable(value: object) -> object:
    # Decimals are numbers to JSON; a value that JSON has no form for is only
    # ever in a field not read, whose text does not matter.
    return float(value) if isinstance(value, Decimal) else str(value)


def _position(stream: BinaryIO) -> int:
    return stream.tell() if stream.seekable() else 0


def _leaf(batch: Any, name: str) -> Any:
    """A field's column by its dotted path; a row whose struct on the way is null
    is null."""
    first, *rest = name.split(".")
    column = batch.column(_last_index(batch.schema.names, first))
    for key in rest:
        column = column.flatten()[_last_index([field.name for field in column.type], key)]
    return column


def _last_index(names: list[str], name: str) -> int:
    return max(index for index, found in enumerate(names) if found == name)
