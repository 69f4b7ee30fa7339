"""Arrow columns as the native reader reads them, through pyarrow.

Chunk by chunk, each chunk's layout checked before any of its items is read, with the
native reader's refusals: offsets that decrease, string views outside their data
buffers, dictionary indexes outside their dictionary; then the column's format, which
each reader takes or refuses whole as the native one does. Strings come out as their
bytes, which are the key whatever they hold, and a table's null row as a null item.
"""

from __future__ import annotations

import ctypes
import importlib
import itertools
import re
import struct
from collections.abc import Iterator
from typing import Any

# A view: its length, four bytes of prefix (or inline bytes), the data buffer's index
# and the offset in it.
_VIEW = struct.Struct("=i4xii")
_INLINE = 12
# Dictionaries of dictionaries are read level by level, as many as the native reader
# takes.
_MAX_DICTIONARY_DEPTH = 16

# The Arrow formats each reader takes: counts are integers, latencies numbers, items
# integers or text ("w:" standing for fixed-size binary of any width), names text alone.
COUNT_FORMATS = frozenset("cCsSiIlL")
LATENCY_FORMATS = COUNT_FORMATS | {"e", "f", "g"}
NAME_FORMATS = frozenset({"u", "z", "U", "Z", "vu", "vz", "w:"})
ITEM_FORMATS = COUNT_FORMATS | NAME_FORMATS


def arrow_elements(data: object, formats: frozenset[str]) -> Iterator[object]:
    pyarrow: Any = importlib.import_module("pyarrow")
    column: Any = (
        pyarrow.array(data) if hasattr(data, "__arrow_c_array__") else pyarrow.chunked_array(data)
    )
    if pyarrow.types.is_struct(column.type) and column.type.num_fields != 1:
        raise ValueError(f"Arrow input must hold exactly one column, not {column.type.num_fields}")
    for chunk in column.chunks if isinstance(column, pyarrow.ChunkedArray) else [column]:
        yield from _chunk_elements(pyarrow, chunk, formats)


def _chunk_elements(pyarrow: Any, chunk: Any, formats: frozenset[str]) -> list[object]:
    table = pyarrow.types.is_struct(chunk.type)
    column = chunk.field(0) if table else chunk
    _check_layout(pyarrow, column)
    if table:
        _check_rows_end(pyarrow, chunk)
    # Items are read in slices, each refusing a format it cannot read, and a table's
    # rows only up to its first null one: a chunk with none to read refuses nothing.
    if formats is not ITEM_FORMATS or (len(chunk) and (not table or chunk[0].is_valid)):
        _refuse_format(pyarrow, column.type, formats)
    # pyarrow's own checks come after those of the native reader, whose words they
    # would otherwise take the place of; they see to what a producer's structs could
    # get wrong besides (lengths, offsets, children) before pyarrow reads any item.
    chunk.validate()
    # flatten() puts the table's nulls into its column.
    return _items(pyarrow, chunk.flatten()[0] if table else chunk)


def _items(pyarrow: Any, array: Any) -> list[object]:
    kind = array.type
    if pyarrow.types.is_dictionary(kind):
        entries = _items(pyarrow, array.dictionary)
        return [None if index is None else entries[index] for index in array.indices.to_pylist()]
    if pyarrow.types.is_string(kind):
        array = array.cast(pyarrow.binary())
    elif pyarrow.types.is_large_string(kind):
        array = array.cast(pyarrow.large_binary())
    elif pyarrow.types.is_string_view(kind):
        array = array.cast(pyarrow.binary_view())
    items: list[object] = array.to_pylist()
    return items


def _refuse_format(pyarrow: Any, kind: Any, formats: frozenset[str]) -> None:
    """Refuses a column whose entries, through any dictionaries, are of a format the
    reader does not take. Dictionary indexes are integers, which every reader takes."""
    while pyarrow.types.is_dictionary(kind):
        kind = kind.value_type
    capsule = kind.__arrow_c_schema__()
    # The format is the first field of the ArrowSchema struct.
    exported = ctypes.c_char_p.from_address(_capsule_pointer(capsule, b"arrow_schema")).value
    arrow_format = (exported or b"").decode()
    if re.sub(r"^w:\d+$", "w:", arrow_format) not in formats:
        raise TypeError(f"Arrow columns of format '{arrow_format}' are not supported here")


def _check_layout(pyarrow: Any, array: Any, depth: int = 0) -> None:
    kind = array.type
    if pyarrow.types.is_dictionary(kind):
        if depth == _MAX_DICTIONARY_DEPTH:
            raise ValueError(f"Arrow dictionaries nest deeper than {_MAX_DICTIONARY_DEPTH}")
        _check_layout(pyarrow, array.dictionary, depth + 1)
        entries = len(array.dictionary)
        if any(i is not None and not 0 <= i < entries for i in array.indices.to_pylist()):
            raise ValueError("Arrow dictionary index out of range")
    elif code := _offset_code(pyarrow, kind):
        _check_offsets(array, code)
    elif pyarrow.types.is_string_view(kind) or pyarrow.types.is_binary_view(kind):
        _check_views(array)


def _offset_code(pyarrow: Any, kind: Any) -> str | None:
    """The struct code of the offsets of a string or binary type; None for others."""
    if pyarrow.types.is_string(kind) or pyarrow.types.is_binary(kind):
        return "i"
    if pyarrow.types.is_large_string(kind) or pyarrow.types.is_large_binary(kind):
        return "q"
    return None


def _offset_at(array: Any, index: int, code: str) -> int:
    offset: int = struct.unpack_from(f"={code}", array.buffers()[1], struct.calcsize(code) * index)[
        0
    ]
    return offset


def _check_offsets(array: Any, code: str) -> None:
    if len(array) == 0:
        return
    start = struct.calcsize(code) * array.offset
    offsets = struct.unpack_from(f"={len(array) + 1}{code}", array.buffers()[1], start)
    if offsets[0] < 0:
        raise ValueError("Arrow string offsets are negative")
    if any(later < earlier for earlier, later in itertools.pairwise(offsets)):
        raise ValueError("Arrow string offsets decrease")


def _check_views(array: Any) -> None:
    views, *data = array.buffers()[1:]
    for i, null in enumerate(array.is_null().to_pylist()):
        if null:
            continue
        length, buffer, offset = _VIEW.unpack_from(views, 16 * (array.offset + i))
        if length < 0:
            raise ValueError("Arrow string view has a negative length")
        if length <= _INLINE:
            continue
        if not 0 <= buffer < len(data) or data[buffer] is None:
            raise ValueError("Arrow string view names a missing data buffer")
        if offset < 0 or offset + length > data[buffer].size:
            raise ValueError("Arrow string view reaches outside its data buffer")


def _check_rows_end(pyarrow: Any, table: Any) -> None:
    """A table's rows may end before its column does, and the data buffer is only sure
    to hold the end of the column as its producer gives it: the last row read must not
    end past that."""
    rows = table.field(0)
    code = _offset_code(pyarrow, rows.type)
    if code is None or len(rows) == 0:
        return
    if _offset_at(rows, rows.offset + len(rows), code) > _offset_at(rows, _column_end(table), code):
        raise ValueError("Arrow string offsets decrease")


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
# Where the fields of the C Data Interface's ArrowArray lie.
_LENGTH, _OFFSET, _CHILDREN = 0, 16, 48


def _column_end(table: Any) -> int:
    """The end of a table's column as the producer gives it, which pyarrow shows only cut
    to the table's rows: read from the struct it exports."""
    _, capsule = table.__arrow_c_array__()
    exported = _capsule_pointer(capsule, b"arrow_array")
    # Pointers read as integers of their size.
    children = ctypes.c_size_t.from_address(exported + _CHILDREN).value
    column = ctypes.c_size_t.from_address(children).value
    length = ctypes.c_int64.from_address(column + _LENGTH).value
    return length + ctypes.c_int64.from_address(column + _OFFSET).value
