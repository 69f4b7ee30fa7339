"""Saved-state files of the command line: read with bounds, checked field by field,
sealed with a checksum, and written whole or not at all.

A file is either a StreamLog's binary state (to_bytes(), sealed by its own CRC-32C),
or its state dictionary as JSON; the binary state's magic number tells them apart.
The command line writes the binary state, and JSON to a file whose name ends in
".json": the state dictionary as compact JSON with one more top-level key first,
"checksum": "sha256:<hex>" of the compact JSON of the state without it. A JSON file
without "checksum" (a state written by other code, or edited) is read when its keys
are exactly those of a state.
"""

from __future__ import annotations

import json
import os
import stat
from collections.abc import Callable, Collection
from contextlib import suppress
from dataclasses import dataclass
from typing import Any

from torvane import StreamLog, _native
from torvane._arguments import MAX_PRECISION, MAX_RESTORED_COUNTERS, STORE_CAPACITY
from torvane._pure.binary_state import MAGIC, declared_table
from torvane.cli.options import Settings

# The capacity limits of a state that StreamLog.from_dict restores; the command line
# holds its binary files to the same, so that either form of a file can be converted
# to the other.
MAX_COUNTERS = MAX_RESTORED_COUNTERS
_MAX_REGISTERS = 1 << MAX_PRECISION
_MAX_BINS = 2 * STORE_CAPACITY

_CHECKSUM_KEY = "checksum"
_CHECKSUM_PREFIX = "sha256:"

# The largest valid state as compact JSON: a million counters at 2^63 - 1, each in
# a row of its own when the table is one counter wide; 2^18 two-digit registers;
# every bin with the longest key and count; a few kilobytes of keys and scalars.
_MAX_ROWS = MAX_COUNTERS
_COUNTER_TEXT = len("9223372036854775807,")
_BIN_TEXT = len('"-2147483648":9223372036854775807,')
_MAX_VALUES = MAX_COUNTERS + _MAX_ROWS + _MAX_REGISTERS + _MAX_BINS
_LARGEST_COMPACT_STATE = (
    MAX_COUNTERS * _COUNTER_TEXT
    + _MAX_ROWS * len("[],")
    + _MAX_REGISTERS * len("47,")
    + _MAX_BINS * _BIN_TEXT
    + 4096
)
# Other tools indent: every value, and the closing bracket of every row, on a line of
# its own, two spaces per level (jq, json.dumps(indent=2)): a line break and eight
# spaces at most, twelve bytes with room to spare.
_INDENTED_LINE = 12
MAX_STATE_BYTES = _LARGEST_COMPACT_STATE + (_MAX_VALUES + _MAX_ROWS) * _INDENTED_LINE
# Checked before parsing, since parsed values cost far more than their text: a state
# has this many values at most, and few lists and objects.
_MAX_SEPARATORS = _MAX_VALUES + 64
_MAX_LISTS = _MAX_ROWS + 2
_MAX_OBJECTS = 6

_U64 = (0, 2**64 - 1, "an integer from 0 to 2^64-1")
_I64 = (-(2**63), 2**63 - 1, "an integer from -2^63 to 2^63-1")
_I32 = (-(2**31), 2**31 - 1, "an integer from -2^31 to 2^31-1")
_U8 = (0, 255, "an integer from 0 to 255")

_TOP_KEYS = ("version", "total", "deterministic", "latency", "uniques", "events")
_LATENCY_KEYS = ("alpha", "zero_count", "count", "min", "max", "positive", "negative")
_UNIQUES_KEYS = ("precision", "registers")
_EVENTS_KEYS = ("width", "depth", "total", "table")


class StateFileError(Exception):
    """A saved state that cannot be read or written, as one line."""


@dataclass(frozen=True, slots=True)
class SavedState:
    log: StreamLog
    settings: Settings


# ---- reading ------------------------------------------------------------------------


def load(path: str) -> SavedState:
    data = _read_bounded(path)
    if data.startswith(MAGIC):
        return _binary(path, data)
    state = _parsed(path, data)
    try:
        _check_layout(state)
    except _FieldError as error:
        raise StateFileError(f"{path}: saved state refused: {error}") from None
    try:
        # from_dict keeps latency extremes that contradict the bins; the binary reader,
        # which a binary file goes through, refuses them.
        log = StreamLog.from_bytes(StreamLog.from_dict(state).to_bytes())
    except (ValueError, TypeError, RuntimeError, OverflowError) as error:
        raise StateFileError(f"{path}: saved state refused: {error}") from None
    latency, uniques, events = state["latency"], state["uniques"], state["events"]
    return SavedState(
        log,
        Settings(float(latency["alpha"]), uniques["precision"], events["width"], events["depth"]),
    )


def _binary(path: str, data: bytes) -> SavedState:
    width, depth = declared_table(data) or (0, 0)
    if (counters := width * depth) > MAX_COUNTERS:
        raise StateFileError(
            f"{path}: saved state refused: an event table of {counters:,} "
            f"counters, more than a saved state holds ({MAX_COUNTERS:,})"
        )
    try:
        log = StreamLog.from_bytes(data)
    except ValueError as error:
        raise StateFileError(f"{path}: saved state refused: {error}") from None
    return SavedState(log, Settings(**_native.settings(log)))


def _read_bounded(path: str) -> bytes:
    try:
        with open(path, "rb") as file:
            size = os.fstat(file.fileno()).st_size
            if size > MAX_STATE_BYTES:
                raise StateFileError(
                    f"{path}: {size:,} bytes, larger than any saved "
                    f"state (at most {MAX_STATE_BYTES:,} bytes)"
                )
            # A pipe or device has no size to look at: read one byte past the limit.
            data = file.read(MAX_STATE_BYTES + 1)
    except OSError as error:
        raise StateFileError(f"cannot read {path}: {error.strerror}") from None
    if len(data) > MAX_STATE_BYTES:
        raise StateFileError(
            f"{path}: larger than any saved state (at most {MAX_STATE_BYTES:,} bytes)"
        )
    return data


def _parsed(path: str, data: bytes) -> dict[str, Any]:
    if (
        data.count(b",") > _MAX_SEPARATORS
        or data.count(b"[") > _MAX_LISTS
        or data.count(b"{") > _MAX_OBJECTS
    ):
        raise StateFileError(f"{path}: not a saved state: more values than a saved state holds")
    try:
        state = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError) as error:
        raise StateFileError(f"{path}: not a saved state: {error}") from None
    if not isinstance(state, dict):
        raise StateFileError(f"{path}: not a saved state: the JSON is not an object")
    if _CHECKSUM_KEY in state:
        del state[_CHECKSUM_KEY]
        # The bytes as written, checksum included: a change that parses to the same
        # state (1e-05 for 1E-05) is refused too.
        if not _is_file_of(data, state):
            raise StateFileError(
                f"{path}: checksum mismatch: the file was damaged or changed after it "
                f'was written (remove its "{_CHECKSUM_KEY}" key to read a changed state)'
            )
    return state


def _is_file_of(data: bytes, state: dict[str, Any]) -> bool:
    try:
        return data == _file_bytes(state)
    except ValueError:
        return False


def _file_bytes(state: dict[str, Any]) -> bytes:
    """The file the command line writes for a state; ValueError for a state holding
    NaN or infinity, which no StreamLog does."""
    # Imported here: hashlib loads OpenSSL, several megabytes that a command line
    # reading binary states or none has no use for.
    import hashlib

    text = json.dumps(state, separators=(",", ":"), allow_nan=False)
    checksum = _CHECKSUM_PREFIX + hashlib.sha256(text.encode()).hexdigest()
    return f'{{"{_CHECKSUM_KEY}":"{checksum}",{text[1:]}\n'.encode()


# ---- the layout, field by field -----------------------------------------------------


class _FieldError(Exception):
    """A field of a state that is missing, unknown or of the wrong type or range."""


def _check_layout(state: dict[str, Any]) -> None:
    # The library refuses these too, but without naming the field.
    _check_keys(state, None, _TOP_KEYS, optional=("version",))
    _integer(state["total"], "total", _U64)
    deterministic = state["deterministic"]
    if type(deterministic) is not bool:
        raise _FieldError(f"deterministic must be true or false, not {_shown(deterministic)}")
    latency = _section(
        state, "latency", _LATENCY_KEYS, optional=("min", "max") if _count_is_zero(state) else ()
    )
    _number(latency["alpha"], "latency.alpha")
    _integer(latency["zero_count"], "latency.zero_count", _I64)
    _integer(latency["count"], "latency.count", _U64)
    for key in ("min", "max"):
        if latency["count"] != 0:
            _number(latency[key], f"latency.{key}")
    for key in ("positive", "negative"):
        bins = latency[key]
        if not isinstance(bins, dict):
            raise _FieldError(f"latency.{key} must be an object, not {_shown(bins)}")
        for index, count in bins.items():
            _integer(count, f"latency.{key}[{json.dumps(index)}]", _I64)
    uniques = _section(state, "uniques", _UNIQUES_KEYS)
    _integer(uniques["precision"], "uniques.precision", _U8)
    _integers(_list(uniques["registers"], "uniques.registers"), "uniques.registers", _I32)
    events = _section(state, "events", _EVENTS_KEYS)
    for key, bounds in (("width", _U64), ("depth", _U64), ("total", _I64)):
        _integer(events[key], f"events.{key}", bounds)
    for number, row in enumerate(_list(events["table"], "events.table")):
        field = f"events.table[{number}]"
        _integers(_list(row, field), field, _I64)


def _count_is_zero(state: dict[str, Any]) -> bool:
    latency = state.get("latency")
    return isinstance(latency, dict) and latency.get("count") == 0


def _check_keys(
    mapping: dict[str, Any], section: str | None, keys: tuple[str, ...], optional: Collection[str]
) -> None:
    for key in keys:
        if key not in mapping and key not in optional:
            raise _FieldError(f"missing key {key if section is None else f'{section}.{key}'}")
    for key in mapping:
        if key not in keys:
            raise _FieldError(
                f"unknown key {_shown(key)}" + ("" if section is None else f" in {section}")
            )


def _section(
    state: dict[str, Any], key: str, keys: tuple[str, ...], optional: Collection[str] = ()
) -> dict[str, Any]:
    section = state[key]
    if not isinstance(section, dict):
        raise _FieldError(f"{key} must be an object, not {_shown(section)}")
    _check_keys(section, key, keys, optional)
    return section


def _list(value: Any, field: str) -> list[Any]:
    if not isinstance(value, list):
        raise _FieldError(f"{field} must be a list, not {_shown(value)}")
    return value


def _integer(value: Any, field: str, bounds: tuple[int, int, str]) -> None:
    low, high, kind = bounds
    if type(value) is not int or not low <= value <= high:
        raise _FieldError(f"{field} must be {kind}, not {_shown(value)}")


def _integers(values: list[Any], field: str, bounds: tuple[int, int, str]) -> None:
    low, high, _ = bounds
    # The common case in one pass of builtins: a table may hold a million counters.
    if values and not (
        {type(value) for value in values} == {int} and low <= min(values) and max(values) <= high
    ):
        for position, value in enumerate(values):
            _integer(value, f"{field}[{position}]", bounds)


def _number(value: Any, field: str) -> None:
    try:
        if type(value) in (int, float):
            float(value)
            return
    except OverflowError:
        pass
    raise _FieldError(f"{field} must be a number, not {_shown(value)}")


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:40] + "..."


# ---- writing ------------------------------------------------------------------------


class Output:
    """A file to write a state to, checked before any input is read, so that a run
    over a stream that cannot be read again does not end in a target that refuses.

    The file is written beside the target, synced, and renamed over it: a reader sees
    the old file or the new one, never a part, and no temporary file stays behind.
    """

    def __init__(self, path: str) -> None:
        self._path = path
        self._directory = os.path.dirname(path) or "."
        name = os.path.basename(path)
        if name in ("", ".", ".."):
            raise StateFileError(f"cannot write {path}: not a file name")
        self._check_target()
        # Proves now that a file can be made beside the target.
        self._with_temporary(lambda descriptor: None)

    def write(self, log: StreamLog) -> None:
        self.write_bytes(
            _file_bytes(log.to_dict()) if self._path.endswith(".json") else log.to_bytes()
        )

    def write_bytes(self, data: bytes) -> None:
        """Writes the file whole: a state's bytes, or any other (a picture)."""
        replaced = self._check_target()

        def fill(descriptor: int) -> None:
            if replaced is not None:
                _keep_owner_and_mode(descriptor, replaced)
            view = memoryview(data)
            while view:
                view = view[os.write(descriptor, view) :]
            os.fsync(descriptor)

        self._with_temporary(fill, rename=True)
        self._sync_directory()

    def _check_target(self) -> os.stat_result | None:
        """The status of the file to be replaced, None when there is none."""
        try:
            status = os.lstat(self._path)
        except FileNotFoundError:
            return None
        except OSError as error:
            raise StateFileError(f"cannot write {self._path}: {error.strerror}") from None
        # A link is refused, not followed: in a shared directory another user can plant
        # it, or point it elsewhere between this check and the rename; and renaming over
        # the link would replace the link, not the file it names.
        if stat.S_ISLNK(status.st_mode):
            raise StateFileError(
                f"cannot write {self._path}: a symbolic link (name the file it points to)"
            )
        # Never over a device such as /dev/null, a FIFO or a directory.
        if not stat.S_ISREG(status.st_mode):
            raise StateFileError(f"cannot write {self._path}: not a regular file")
        return status

    def _with_temporary(self, fill: Callable[[int], None], rename: bool = False) -> None:
        temporary = os.path.join(
            self._directory, f".{os.path.basename(self._path)}.{os.urandom(8).hex()}.tmp"
        )
        try:
            # O_EXCL: never write through a file or link that is already there.
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except OSError as error:
            raise StateFileError(f"cannot write {self._path}: {error.strerror}") from None
        try:
            try:
                fill(descriptor)
            finally:
                os.close(descriptor)
            if rename:
                os.replace(temporary, self._path)
        except BaseException as error:
            with suppress(FileNotFoundError):
                os.unlink(temporary)
            if isinstance(error, OSError):
                raise StateFileError(f"cannot write {self._path}: {error.strerror}") from None
            raise
        if not rename:
            os.unlink(temporary)

    def _sync_directory(self) -> None:
        # The rename is only durable once the directory is on disk.
        try:
            descriptor = os.open(self._directory, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        except OSError as error:
            raise StateFileError(f"cannot write {self._path}: {error.strerror}") from None


def _keep_owner_and_mode(descriptor: int, replaced: os.stat_result) -> None:
    # The owner first: a change of owner clears the set-id bits of the mode.
    if os.geteuid() == 0:
        os.fchown(descriptor, replaced.st_uid, replaced.st_gid)
    os.fchmod(descriptor, stat.S_IMODE(replaced.st_mode) & 0o777)
