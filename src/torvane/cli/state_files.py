"""Saved-state files of the command line: read with bounds, sealed with a checksum,
and written whole or not at all; a JSON state's fields are checked by the library's
JSON reader, which names the field it refuses.

A file is either a binary state, sealed by its own CRC-32C: a StreamLog's
(to_bytes()), or a summary's (the log and its event names), whole or per key or per
window; or a StreamLog's state dictionary as JSON. The binary state's magic number
tells them apart. The command line writes the binary state, the StreamLog's own
where no names, keys or windows are kept, and a log's JSON to a file whose name
ends in ".json": the state dictionary as compact JSON with one more top-level key first,
"checksum": "sha256:<hex>" of the compact JSON of the state without it. A JSON file
without "checksum" (a state written by other code, or edited) is read when its keys
are exactly those of a state.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Callable
from contextlib import suppress
from dataclasses import dataclass
from typing import Any

from torvane import StreamLog, _native
from torvane._json_state import MAX_STATE_BYTES, compact, parse, restore
from torvane._pure.binary_state import MAGIC
from torvane.cli.options import Settings
from torvane.cli.summaries import Summary
from torvane.cli.summary_states import (
    KeyedSummaries,
    SavedSummary,
    WindowedSummaries,
    read_summary,
    summary_bytes,
)

_CHECKSUM_KEY = "checksum"
_CHECKSUM_PREFIX = "sha256:"


class StateFileError(Exception):
    """A saved state that cannot be read or written, as one line."""


@dataclass(frozen=True, slots=True)
class SavedState:
    state: SavedSummary
    settings: Settings


# ---- reading ------------------------------------------------------------------------


def load(path: str) -> SavedState:
    data = _read_bounded(path)
    if data.startswith(MAGIC):
        return _binary(path, data)
    state = _parsed(path, data)
    try:
        log = restore(StreamLog, state)
    except ValueError as error:
        raise StateFileError(f"{path}: saved state refused: {error}") from None
    return SavedState(Summary(log), Settings(**_native.settings(log)))


def _binary(path: str, data: bytes) -> SavedState:
    try:
        state = read_summary(data)
    except ValueError as error:
        raise StateFileError(f"{path}: saved state refused: {error}") from None
    return SavedState(state, Settings(**_native.settings(_any_log(state))))


def _any_log(state: SavedSummary) -> StreamLog:
    """A log of the state, whose settings all its logs share."""
    if isinstance(state, KeyedSummaries):
        return state.other.log
    if isinstance(state, WindowedSummaries):
        return state.late.log
    return state.log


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
    try:
        state = parse(data)
    except ValueError as error:
        raise StateFileError(f"{path}: not a saved state: {error}") from None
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

    text = compact(state)
    checksum = _CHECKSUM_PREFIX + hashlib.sha256(text.encode()).hexdigest()
    return f'{{"{_CHECKSUM_KEY}":"{checksum}",{text[1:]}\n'.encode()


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

    def write(self, state: SavedSummary) -> None:
        """Writes a state: a summary of a whole run without names as its log's own
        state (JSON for a name ending in .json), any other as a summary's."""
        json_file = self._path.endswith(".json")
        if not isinstance(state, Summary):
            if json_file:
                raise StateFileError(
                    f"cannot write {self._path}: a summary per key or per window is saved "
                    "in binary: name a file that does not end in .json"
                )
            data = self._summary_bytes(state)
        elif json_file:
            data = _file_bytes(state.log.to_dict())
        else:
            data = state.log.to_bytes() if state.names is None else self._summary_bytes(state)
        if len(data) > MAX_STATE_BYTES:
            raise StateFileError(
                f"cannot write {self._path}: the state takes {len(data):,} bytes, more than "
                f"a saved state holds ({MAX_STATE_BYTES:,}): fewer keys (--max-keys) or a "
                "smaller event table (--cms-width) make it smaller"
            )
        self.write_bytes(data)

    def _summary_bytes(self, state: SavedSummary) -> bytes:
        try:
            return summary_bytes(state)
        except ValueError as error:  # what no reader would take back
            raise StateFileError(f"cannot write {self._path}: {error}") from None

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
