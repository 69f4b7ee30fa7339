"""A log per key (an endpoint, a customer, a status code), with a bound on the keys.

The first `max_keys` keys get a log each; adds for any later key go to one more
log, `other`, whose counts show how much the bound turned away. Memory is at
most max_keys + 1 logs whatever the keys. The binary state is laid out in
docs/keyed-logs-format.md.
"""

from __future__ import annotations

import functools
import struct
from collections.abc import Buffer, Callable, Iterable, Iterator
from typing import Any, Protocol, Self, SupportsIndex, cast, overload

from torvane._arguments import drained
from torvane._classes import StreamLog
from torvane._locks import both_locked, fork_safe_lock

MAGIC = b"\x89TVK"
FORMAT_VERSION = 1
# magic, u16 version, u16 reserved, u32 max_keys, u32 number of keys
_HEADER = struct.Struct("<4sHHII")
_KEY_LENGTH = struct.Struct("<I")
_STATE_LENGTH = struct.Struct("<Q")
_U32_MAX = 0xFFFF_FFFF
OTHER_KEY = "(other)"


class Recorder(Protocol):
    """What a keyed log asks of the log of each key."""

    def add_latency(self, value: float, /) -> None: ...

    def add_batch(
        self,
        values: Iterable[float],
        counts: Iterable[int] | None = None,
        /,
    ) -> None: ...

    def add_event(self, name: str, count: SupportsIndex = 1, /) -> None: ...

    def add_unique(self, item: str, /) -> None: ...

    def total_events(self) -> int: ...


class Saving(Protocol):
    """A log class whose objects keep a binary state."""

    @classmethod
    def from_bytes(cls, data: Buffer, /) -> Any: ...


class KeyedLogs[L: Recorder]:
    """A log per key, up to `max_keys` keys, and an `other` log for the rest.

    `factory` makes each log: the native StreamLog by default, or any class of
    log with the same add methods (the pure-Python backend's, or a RollingWindow
    for a log per key over recent time). Keys are strings; `other_key` names the
    other log where the logs are shown by key (a Prometheus label, say), so an add
    for that key is refused rather than shown as the other log. Logs that merge
    and save (the StreamLog classes) make the whole object merge key by key, save
    (`to_bytes`), restore (`from_bytes`) and pickle. Safe to share between threads.
    """

    __hash__ = None  # type: ignore[assignment]

    @overload
    def __init__(
        self: KeyedLogs[StreamLog], max_keys: int = 100, *, other_key: str = OTHER_KEY
    ) -> None: ...

    @overload
    def __init__(
        self, max_keys: int = 100, *, factory: Callable[[], L], other_key: str = OTHER_KEY
    ) -> None: ...

    def __init__(
        self,
        max_keys: int = 100,
        *,
        factory: Callable[[], L] | None = None,
        other_key: str = OTHER_KEY,
    ) -> None:
        if (
            isinstance(max_keys, bool)
            or not isinstance(max_keys, int)
            or not 1 <= max_keys <= _U32_MAX
        ):
            raise ValueError(
                f"KeyedLogs: max_keys must be an integer in [1, 2^32 - 1], not {max_keys!r}"
            )
        if not isinstance(other_key, str):
            raise TypeError(
                f"KeyedLogs: other_key must be a string, not {type(other_key).__name__}"
            )
        self._other_key = encodable(other_key, "KeyedLogs: other_key")
        self._factory = factory if factory is not None else cast(Callable[[], L], StreamLog)
        self._max_keys = max_keys
        self._logs: dict[str, L] = {}
        self._other = self._factory()
        self._lock = fork_safe_lock(self)

    @property
    def max_keys(self) -> int:
        """The most keys that get a log of their own."""
        return self._max_keys

    @property
    def other(self) -> L:
        """The log of every add whose key found no room."""
        return self._other

    @property
    def other_key(self) -> str:
        """The name of the other log, which no key may take."""
        return self._other_key

    def log(self, key: str) -> L:
        """The log of `key`, made when the key is new and there is room; the other
        log when there is none."""
        with self._lock:
            log = self._known(self._own(key))
            if log is None:
                log = self._logs[key] = self._factory()
            return log

    def _known(self, key: str) -> L | None:
        """The log that takes the adds of `key`; None when the key is new and has room."""
        if not isinstance(key, str):
            raise TypeError(f"KeyedLogs: keys are strings, not {type(key).__name__}")
        log = self._logs.get(key)
        if log is None:
            # A key that has a log passed this check when it came.
            encodable(key, "KeyedLogs: key")
            if len(self._logs) >= self._max_keys:
                return self._other
        return log

    def _own(self, key: str) -> str:
        """`key`, refused when it is the other log's name. The command line's readers
        add through `_add` without it: their reports mark the other log apart."""
        if key == self._other_key:
            raise ValueError(f"KeyedLogs: key {key!r} is the name of the other log")
        return key

    def _add(self, key: str, add: Callable[[L], object]) -> L:
        """Runs `add` on the log of `key` and returns that log (the command line's
        readers route records through it)."""
        # A new key keeps its log only once the add has gone in, so that a refused
        # add leaves the object as it was rather than spending a key on an empty log.
        with self._lock:
            log = self._known(key)
            if log is not None:
                add(log)
                return log
            log = self._factory()
            add(log)
            self._logs[key] = log
            return log

    def add_latency(self, key: str, value: float) -> None:
        """Add a latency to the log of `key`."""
        self._add(self._own(key), lambda log: log.add_latency(value))

    def add_batch(
        self, key: str, values: Iterable[float], counts: Iterable[int] | None = None
    ) -> None:
        """Add latencies to the log of `key`, each counts[i] times when counts are
        given; all or nothing."""
        key = self._own(key)
        # Read before the lock is taken: a generator's items may come from threads
        # that add to these logs.
        values = drained(values)
        counts = None if counts is None else drained(counts)
        self._add(key, lambda log: log.add_batch(values, counts))

    def add_event(self, key: str, name: str, count: SupportsIndex = 1) -> None:
        """Add `count` occurrences of event `name` to the log of `key`."""
        self._add(self._own(key), lambda log: log.add_event(name, count))

    def add_unique(self, key: str, item: str) -> None:
        """Add an identifier to the distinct count of the log of `key`."""
        self._add(self._own(key), lambda log: log.add_unique(item))

    def __getitem__(self, key: str) -> L:
        """The log of a key that has one; KeyError otherwise."""
        with self._lock:
            return self._logs[key]

    def __contains__(self, key: object) -> bool:
        with self._lock:
            return key in self._logs

    def __len__(self) -> int:
        with self._lock:
            return len(self._logs)

    def __iter__(self) -> Iterator[str]:
        return iter(self.keys())

    def keys(self) -> list[str]:
        """The keys with a log of their own, in the order they came."""
        with self._lock:
            return list(self._logs)

    def items(self) -> list[tuple[str, L]]:
        """(key, log) pairs, in the order the keys came."""
        with self._lock:
            return list(self._logs.items())

    def __repr__(self) -> str:
        with self._lock:
            return (
                f"KeyedLogs(max_keys={self._max_keys}, keys={len(self._logs)}, "
                f"other_total_events={self._other.total_events()})"
            )

    # -- merging: logs of StreamLog classes only

    def merge(self, other: KeyedLogs[L]) -> None:
        """Merge `other` into this object key by key, all or nothing.

        A key of `other` merges into this object's log of the key, or into a new one
        while there is room, or else into the other log; `other`'s other log merges
        into this one's. The logs this object has stay the same objects, so adds
        through a log taken before still count. Logs that refuse to merge (different
        settings), or a key of `other` that is this object's `other_key`, leave both
        objects as they were.
        """
        if not isinstance(other, KeyedLogs):
            raise TypeError(f"KeyedLogs.merge: cannot merge a {type(other).__name__}")
        with both_locked(self, other):
            room = self._max_keys - len(self._logs)
            into: list[tuple[L, list[L]]] = []
            rest: list[L] = [other._other]
            new: dict[str, L] = {}
            for key, log in other._logs.items():
                mine = self._logs.get(self._own(key))
                if mine is not None:
                    into.append((mine, [log]))
                elif room > 0:
                    new[key] = self._merged(log)
                    room -= 1
                else:
                    rest.append(log)
            into.append((self._other, rest))
            # Each log merges into a copy first, so that a refusal comes before any change.
            for mine, parts in into:
                self._merged(mine, *parts)
            for mine, parts in into:
                for part in parts:
                    _saving_log(mine).merge(part)
            self._logs.update(new)

    def _merged(self, *parts: L) -> L:
        result = self._factory()
        for part in parts:
            _saving_log(result).merge(part)
        return result

    def __add__(self, other: object) -> KeyedLogs[L]:
        if not isinstance(other, KeyedLogs):
            return NotImplemented
        result = self._empty_copy()
        result.merge(self)
        result.merge(other)
        return result

    def __iadd__(self, other: object) -> Self:
        if not isinstance(other, KeyedLogs):
            return NotImplemented
        self.merge(other)
        return self

    def _empty_copy(self) -> KeyedLogs[L]:
        return KeyedLogs(self._max_keys, factory=self._factory, other_key=self._other_key)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, KeyedLogs):
            return NotImplemented
        with both_locked(self, other):
            return (
                self._max_keys == other._max_keys
                and self._other_key == other._other_key
                and self._logs == other._logs
                and self._other == other._other
            )

    # -- the binary state

    def to_bytes(self) -> bytes:
        """The binary state: a header, then the other log's state and each key with
        its log's state (each checksummed on its own)."""
        with self._lock:
            parts = [
                _HEADER.pack(MAGIC, FORMAT_VERSION, 0, self._max_keys, len(self._logs)),
                _framed_state(self._other),
            ]
            for key, log in self._logs.items():
                encoded = key.encode("utf-8")
                parts += [_KEY_LENGTH.pack(len(encoded)), encoded, _framed_state(log)]
            return b"".join(parts)

    @classmethod
    def from_bytes(
        cls, data: Buffer, log_type: type[Saving] = StreamLog, *, other_key: str = OTHER_KEY
    ) -> KeyedLogs[Any]:
        """Rebuild keyed logs from to_bytes output, each log as a `log_type` (the
        native StreamLog by default, or the pure-Python backend's class), with
        `other_key` as the name of the other log (the state does not keep it). New
        keys get empty logs with the settings of the saved other log. Malformed data
        raises ValueError naming the problem."""
        reader = _Reader(memoryview(data).cast("B"))
        max_keys, count = _read_header(reader)
        other = _restored(log_type, reader.state("the other log"), "the other log")
        blank = _saving_log(_restored(log_type, _saving_log(other).to_bytes()))
        blank.reset()
        restored = KeyedLogs(
            max_keys,
            factory=functools.partial(_restored, log_type, blank.to_bytes()),
            other_key=other_key,
        )
        logs: dict[str, Recorder] = {}
        for number in range(count):
            key = restored._own(reader.key(number))
            if key in logs:
                raise ValueError(f"KeyedLogs: key {key!r} appears twice")
            what = f"the log of key {key!r}"
            logs[key] = _restored(log_type, reader.state(what), what)
        reader.finish()
        _check_settings(blank, logs)
        restored._other = other
        restored._logs = logs
        return restored

    def __reduce__(
        self,
    ) -> tuple[
        Callable[[type[Saving], bytes, str], KeyedLogs[Any]], tuple[type[Saving], bytes, str]
    ]:
        log_type = cast(type[Saving], type(self._other))
        return _from_bytes, (log_type, self.to_bytes(), self._other_key)


def encodable(text: str, what: str) -> str:
    """`text`, refused as the logs refuse names when it holds a lone surrogate:
    UTF-8 has no form for it, so it could be neither saved nor exported."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise TypeError(f"{what} {text!r} holds a lone surrogate, not UTF-8 text") from None
    return text


def _from_bytes(log_type: type[Saving], data: bytes, other_key: str = OTHER_KEY) -> KeyedLogs[Any]:
    return KeyedLogs.from_bytes(data, log_type, other_key=other_key)


class _SavingLog(Protocol):
    def merge(self, other: Any, /) -> None: ...

    def reset(self) -> None: ...

    def to_bytes(self) -> bytes: ...


def _saving_log(log: object) -> _SavingLog:
    if not all(callable(getattr(log, name, None)) for name in ("merge", "reset", "to_bytes")):
        raise TypeError(f"KeyedLogs: logs of type {type(log).__name__} do not merge or save")
    return cast(_SavingLog, log)


def _framed_state(log: object) -> bytes:
    state = _saving_log(log).to_bytes()
    return _STATE_LENGTH.pack(len(state)) + state


def _restored(log_type: type[Saving], state: Buffer, what: str = "a new log") -> Recorder:
    try:
        return cast(Recorder, log_type.from_bytes(state))
    except ValueError as error:
        raise ValueError(f"KeyedLogs: {what}: {error}") from None


def _check_settings(probe: _SavingLog, logs: dict[str, Recorder]) -> None:
    """Refuses logs whose settings differ from the other log's (`probe`, empty):
    keys could not merge into each other's objects, nor into the other log."""
    for key, log in logs.items():
        try:
            probe.merge(log)
        except ValueError as error:
            raise ValueError(
                f"KeyedLogs: the log of key {key!r} has other settings than the other log: {error}"
            ) from None
        probe.reset()


def _read_header(reader: _Reader) -> tuple[int, int]:
    magic, version, reserved, max_keys, count = _HEADER.unpack(
        reader.take(_HEADER.size, "the header")
    )
    if magic != MAGIC:
        raise ValueError("KeyedLogs: not a keyed logs state (wrong magic number)")
    if version != FORMAT_VERSION:
        raise ValueError(f"KeyedLogs: unsupported format version {version}")
    if reserved != 0:
        raise ValueError(f"KeyedLogs: reserved field is {reserved}, not 0")
    if max_keys == 0:
        raise ValueError("KeyedLogs: max_keys is 0")
    if count > max_keys:
        raise ValueError(f"KeyedLogs: {count} keys, more than max_keys {max_keys}")
    return max_keys, count


class _Reader:
    """Reads fields off the front of a buffer, never past its end."""

    def __init__(self, data: memoryview) -> None:
        self._data = data
        self._offset = 0

    def take(self, size: int, what: str) -> memoryview:
        if size > len(self._data) - self._offset:
            raise ValueError(
                f"KeyedLogs: truncated: {what} needs {size} bytes at offset "
                f"{self._offset}, {len(self._data) - self._offset} left"
            )
        piece = self._data[self._offset : self._offset + size]
        self._offset += size
        return piece

    def key(self, number: int) -> str:
        (length,) = _KEY_LENGTH.unpack(self.take(_KEY_LENGTH.size, f"the length of key {number}"))
        try:
            return str(self.take(length, f"key {number}"), "utf-8")
        except UnicodeDecodeError:
            raise ValueError(f"KeyedLogs: key {number} is not valid UTF-8") from None

    def state(self, what: str) -> memoryview:
        (length,) = _STATE_LENGTH.unpack(self.take(_STATE_LENGTH.size, f"the length of {what}"))
        return self.take(length, what)

    def finish(self) -> None:
        left = len(self._data) - self._offset
        if left:
            raise ValueError(f"KeyedLogs: {left} bytes after the last key")
