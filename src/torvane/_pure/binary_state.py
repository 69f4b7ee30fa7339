"""The binary state of a StreamLog in pure Python, as core/binary_state.hpp/.cpp writes it.

The same layout as the C++ core writes and reads (docs/binary-format.md), byte for
byte, with the same refusals in the same order; the checks of the contents
themselves are the backend's own restore checks, run by the caller.
"""

from __future__ import annotations

import struct
import sys
from array import array
from collections.abc import Buffer, Callable
from dataclasses import dataclass

from torvane._arguments import STORE_CAPACITY
from torvane._pure.crc32c import crc32c

MAGIC = b"\x89TVB"
VERSION = 1
HEADER_SIZE = 16
CHECKSUM_SIZE = 4
DETERMINISTIC_FLAG = 0x01

KINDS = {
    1: "DDSketch",
    2: "HyperLogLog",
    3: "CountMinSketch",
    4: "StreamLog",
    5: "FrequentEvents",
    # The command line's saved summaries, named when handed to a class.
    6: "Summary",
    7: "KeyedSummaries",
    8: "WindowedSummaries",
}
STREAM_LOG = 4
FREQUENT_EVENTS = 5
ZERO_FORM = 0
DENSE_FORM = 1
SPARSE_FORM = 2

_HEADER = struct.Struct("<4sHBBQ")
_U64 = struct.Struct("<Q")
_U32 = struct.Struct("<I")
_F64 = struct.Struct("<d")
_LATENCY_FIELDS = struct.Struct("<dqQdd")
_BIN = struct.Struct("<iq")
_EVENTS_FIELDS = struct.Struct("<QQq")
_PAIR = struct.Struct("<Qq")

# The CRC-32C of the bytes: the pure-Python one here, unless a caller has a faster.
type Checksum = Callable[[bytes | memoryview], int]


def refuse(problem: str) -> ValueError:
    """The error of a state that is refused: raise it."""
    return ValueError(f"Cannot load binary state: {problem}")


@dataclass(frozen=True, slots=True)
class LatencyRecord:
    alpha: float
    zero_count: int
    count: int
    minimum: float
    maximum: float
    positive: list[tuple[int, int]]
    negative: list[tuple[int, int]]


@dataclass(frozen=True, slots=True)
class StreamLogRecord:
    deterministic: bool
    total: int
    latency: LatencyRecord
    precision: int
    registers: bytes | None  # None: every register 0
    width: int
    depth: int
    events_total: int
    rows: list[tuple[int, bytes]]  # (form, the values or the (column, value) pairs)


# ---- writing ------------------------------------------------------------------------


def _section(body: bytes) -> bytes:
    return _U64.pack(len(body)) + body


def _store_bytes(bins: list[tuple[int, int]]) -> bytes:
    return _U32.pack(len(bins)) + b"".join(_BIN.pack(index, count) for index, count in bins)


def _latency_bytes(latency: LatencyRecord) -> bytes:
    return (
        _LATENCY_FIELDS.pack(
            latency.alpha, latency.zero_count, latency.count, latency.minimum, latency.maximum
        )
        + _store_bytes(latency.positive)
        + _store_bytes(latency.negative)
    )


def _uniques_bytes(precision: int, registers: bytearray) -> bytes:
    if not any(registers):
        return bytes((precision, ZERO_FORM))
    return bytes((precision, DENSE_FORM)) + bytes(registers)


def _little_endian(row: array[int]) -> bytes:
    if sys.byteorder == "big":
        row = array("q", row)
        row.byteswap()
    return row.tobytes()


def sparse_is_shorter(nonzero: int, width: int) -> bool:
    """Whether (column, value) pairs are shorter than the whole row: the rule that
    picks a row's form, and that both readers hold a row to."""
    return nonzero < width // 2


def _row_bytes(row: array[int]) -> bytes:
    nonzero = len(row) - row.count(0)
    if nonzero == 0:
        return bytes((ZERO_FORM,))
    if sparse_is_shorter(nonzero, len(row)):
        pairs = b"".join(_PAIR.pack(column, value) for column, value in enumerate(row) if value)
        return bytes((SPARSE_FORM,)) + _U64.pack(nonzero) + pairs
    return bytes((DENSE_FORM,)) + _little_endian(row)


def _events_bytes(width: int, depth: int, total: int, table: array[int]) -> bytes:
    rows = (_row_bytes(table[start : start + width]) for start in range(0, len(table), width))
    return _EVENTS_FIELDS.pack(width, depth, total) + b"".join(rows)


def stream_log_bytes(
    deterministic: bool,
    total: int,
    latency: LatencyRecord,
    precision: int,
    registers: bytearray,
    width: int,
    depth: int,
    events_total: int,
    table: array[int],
) -> bytes:
    body = b"".join(
        (
            _section(_U64.pack(total)),
            _section(_latency_bytes(latency)),
            _section(_uniques_bytes(precision, registers)),
            _section(_events_bytes(width, depth, events_total, table)),
        )
    )
    return sealed(STREAM_LOG, DETERMINISTIC_FLAG if deterministic else 0, body)


def section_bytes(body: bytes) -> bytes:
    """A section: its length, then its body."""
    return _section(body)


def sealed(kind: int, flags: int, body: bytes, checksum: Checksum = crc32c) -> bytes:
    """The whole state of a kind: the header, the sections in body, the checksum."""
    length = HEADER_SIZE + len(body) + CHECKSUM_SIZE
    state = _HEADER.pack(MAGIC, VERSION, kind, flags, length) + body
    return state + _U32.pack(checksum(state))


# ---- reading ------------------------------------------------------------------------


class Reader:
    """Little-endian values from one section, never past its end."""

    __slots__ = ("_data", "_name", "_position")

    def __init__(self, data: memoryview, name: str) -> None:
        self._data = data
        self._position = 0
        self._name = name

    def remaining(self) -> int:
        return len(self._data) - self._position

    def take(self, n: int) -> memoryview:
        if n > self.remaining():
            raise refuse(f"the {self._name} section ends inside its contents")
        part = self._data[self._position : self._position + n]
        self._position += n
        return part

    def unpack(self, layout: struct.Struct) -> tuple[int | float, ...]:
        return layout.unpack(self.take(layout.size))

    def u8(self) -> int:
        return self.take(1)[0]

    def u64(self) -> int:
        return int(self.unpack(_U64)[0])

    def section(self, name: str) -> Reader:
        if self.remaining() < 8:
            raise refuse(f"the state ends before its {name} section")
        length = self.u64()
        if length > self.remaining():
            raise refuse(f"the {name} section runs past the end of the state")
        return Reader(self.take(length), name)

    def expect_end(self) -> None:
        if self.remaining() and self._name == "state":
            raise refuse("bytes follow the last section")
        if self.remaining():
            raise refuse(f"the {self._name} section is longer than its contents")


def opened(data: memoryview, wanted: int, checksum: Checksum = crc32c) -> tuple[int, Reader]:
    """Checks the header, the length and the checksum, and that the state holds a
    `wanted`; the flags and the sections."""
    if not len(data) or bytes(data[:4]) != MAGIC[: len(data)]:
        raise refuse("not a torvane binary state (no magic number)")
    if len(data) < HEADER_SIZE:
        raise refuse(f"truncated: {len(data)} bytes, shorter than the header")
    _, version, kind, flags, length = _HEADER.unpack(data[:HEADER_SIZE])
    if version != VERSION:
        raise refuse(f"unsupported format version {version}")
    if length < HEADER_SIZE + CHECKSUM_SIZE:
        raise refuse(f"the length field ({length}) is below the smallest state")
    if len(data) < length:
        raise refuse(f"truncated: {len(data)} of {length} bytes")
    if len(data) > length:
        raise refuse(f"extended: {len(data)} bytes where the header says {length}")
    covered = data[:-CHECKSUM_SIZE]
    if checksum(covered) != _U32.unpack(data[-CHECKSUM_SIZE:])[0]:
        raise refuse("checksum mismatch, the state is corrupt")
    if kind not in KINDS:
        raise refuse(f"unknown kind {kind}")
    if kind != wanted:
        raise refuse(f"it holds a {KINDS[kind]}, not a {KINDS[wanted]}")
    if flags & ~(DETERMINISTIC_FLAG if wanted == STREAM_LOG else 0):
        raise refuse(f"unknown flags {flags}")
    return flags, Reader(covered[HEADER_SIZE:], "state")


def _read_store(section: Reader) -> list[tuple[int, int]]:
    bins = int(section.unpack(_U32)[0])
    if bins > STORE_CAPACITY:
        raise refuse(f"a latency store declares {bins} bins, more than {STORE_CAPACITY}")
    return [
        (int(index), int(count)) for index, count in (section.unpack(_BIN) for _ in range(bins))
    ]


def _read_latency(section: Reader) -> LatencyRecord:
    alpha, zero_count, count, minimum, maximum = section.unpack(_LATENCY_FIELDS)
    positive = _read_store(section)
    negative = _read_store(section)
    section.expect_end()
    empty_extrema = struct.pack("<dd", minimum, maximum) == bytes(16)
    if count == 0 and not empty_extrema:
        raise refuse("an empty latency sketch must store 0.0 as its minimum and maximum")
    return LatencyRecord(
        float(alpha),
        int(zero_count),
        int(count),
        float(minimum),
        float(maximum),
        positive,
        negative,
    )


def _read_form(section: Reader, last: int, what: str) -> int:
    form = section.u8()
    if form > last:
        raise refuse(f"unknown form {form} of {what}")
    return form


def _read_uniques(section: Reader) -> tuple[int, bytes | None]:
    precision = section.u8()
    registers = None
    if _read_form(section, DENSE_FORM, "the registers") == DENSE_FORM:
        registers = bytes(section.take(section.remaining()))
        if not any(registers):
            raise refuse("all-zero registers must be written in the zero form")
    section.expect_end()
    return precision, registers


def _check_sparse_pairs(pairs: bytes, width: int, row: str) -> None:
    next_column = 0
    for column, value in _PAIR.iter_unpack(pairs):
        if column < next_column or column >= width:
            raise refuse(f"{row} has a column out of order or out of range")
        if value == 0:
            raise refuse(f"{row} lists a counter of 0")
        next_column = column + 1


def _read_row(section: Reader, width: int, r: int) -> tuple[int, bytes]:
    row = f"events row {r}"
    form = _read_form(section, SPARSE_FORM, row)
    inside = f"the events section ends inside row {r}"
    if form == ZERO_FORM:
        return form, b""
    if form == DENSE_FORM:
        if width > section.remaining() // 8:
            raise refuse(inside)
        values = bytes(section.take(width * 8))
        nonzero = sum(1 for start in range(0, len(values), 8) if any(values[start : start + 8]))
        if nonzero == 0:
            raise refuse(f"{row} is all zeros but not in the zero form")
        if sparse_is_shorter(nonzero, width):
            raise refuse(f"{row} must be written in the sparse form")
        return form, values
    if section.remaining() < 8:
        raise refuse(inside)
    nonzero = section.u64()
    if nonzero == 0:
        raise refuse(f"{row} is all zeros but not in the zero form")
    if nonzero > section.remaining() // 16:
        raise refuse(inside)
    if not sparse_is_shorter(nonzero, width):
        raise refuse(f"{row} must be written in the dense form")
    pairs = bytes(section.take(nonzero * 16))
    _check_sparse_pairs(pairs, width, row)
    return form, pairs


def _read_events(section: Reader) -> tuple[int, int, int, list[tuple[int, bytes]]]:
    width, depth, total = (int(value) for value in section.unpack(_EVENTS_FIELDS))
    if depth > section.remaining():
        raise refuse(f"the events section declares {depth} rows, more than it holds")
    rows = [_read_row(section, width, r) for r in range(depth)]
    section.expect_end()
    return width, depth, total, rows


def _read_total(section: Reader) -> int:
    total = section.u64()
    section.expect_end()
    return total


def read_stream_log(data: Buffer) -> StreamLogRecord:
    """The fields of a StreamLog's binary state, with its layout checked."""
    flags, sections = opened(memoryview(data).cast("B"), STREAM_LOG)
    total = _read_total(sections.section("total"))
    latency = _read_latency(sections.section("latency"))
    precision, registers = _read_uniques(sections.section("uniques"))
    width, depth, events_total, rows = _read_events(sections.section("events"))
    sections.expect_end()
    return StreamLogRecord(
        bool(flags & DETERMINISTIC_FLAG),
        total,
        latency,
        precision,
        registers,
        width,
        depth,
        events_total,
        rows,
    )


def table_of(width: int, rows: list[tuple[int, bytes]]) -> array[int]:
    """The flat row-major table of checked rows."""
    table = array("q")
    for form, data in rows:
        if form == DENSE_FORM:
            values = array("q", data)
            if sys.byteorder == "big":
                values.byteswap()
        else:
            values = array("q", [0]) * width
            for column, value in _PAIR.iter_unpack(data):
                values[column] = value
        table += values
    return table


def _stream_log_bodies(view: memoryview) -> list[tuple[int, int]] | None:
    """Where each section body of a StreamLog's state starts, and its length; None
    when one runs past the end."""
    bodies = []
    at = HEADER_SIZE
    for _ in range(4):
        if len(view) - at < _U64.size:
            return None
        length = int(_U64.unpack_from(view, at)[0])
        at += _U64.size
        if length > len(view) - at:
            return None
        bodies.append((at, length))
        at += length
    return bodies


def declared_table(data: Buffer) -> tuple[int, int] | None:
    """The width and depth of the event table a StreamLog's binary state declares,
    read before the state is (its zero rows cost a byte each, so a small state can
    declare a table far larger than memory); None when the layout is broken, which
    read_stream_log then names."""
    view = memoryview(data).cast("B")
    bodies = _stream_log_bodies(view)
    if bodies is None or bodies[3][1] < _EVENTS_FIELDS.size:
        return None
    width, depth, _ = _EVENTS_FIELDS.unpack_from(view, bodies[3][0])
    return int(width), int(depth)


def declared_settings(data: Buffer) -> tuple[float, int, int, int] | None:
    """The relative accuracy, the precision, and the width and depth of the event
    table that a StreamLog's binary state declares, as declared_table reads them."""
    view = memoryview(data).cast("B")
    bodies = _stream_log_bodies(view)
    table = declared_table(view)
    if bodies is None or table is None or bodies[1][1] < _F64.size or bodies[2][1] < 1:
        return None
    return float(_F64.unpack_from(view, bodies[1][0])[0]), view[bodies[2][0]], *table
