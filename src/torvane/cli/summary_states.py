"""Saved summaries: one, one per key, or one per window of time, as kinds 6, 7 and 8
of the binary container (docs/binary-format.md has them byte by byte).

Each summary is a kind-6 state holding its log's and its names' own binary states;
a run by key or by window holds a kind-6 state per key or window. Every log of a
file has the same settings and every names sketch the same capacity, so that a file
merges into another key by key: the writer refuses a run that breaks this, and the
reader a file that does, or that any writer could not have written.
"""

from __future__ import annotations

import struct
from collections.abc import Buffer, Callable
from dataclasses import dataclass

from torvane import FrequentEvents, StreamLog, _native
from torvane._json_state import MAX_COUNTERS
from torvane._pure.binary_state import (
    HEADER_SIZE,
    MAGIC,
    STREAM_LOG,
    Reader,
    declared_settings,
    declared_table,
    opened,
    refuse,
    sealed,
    section_bytes,
)
from torvane.cli.options import Settings
from torvane.cli.summaries import Summary, events_of

# The event counters of every log of one file together: 1 GiB.
MAX_FILE_COUNTERS = 1 << 27

SUMMARY = 6
KEYED_SUMMARIES = 7
WINDOWED_SUMMARIES = 8

_U32 = struct.Struct("<I")
_I64 = struct.Struct("<q")
_KEYED_HEADING = struct.Struct("<IQ")
_WINDOWED_HEADING = struct.Struct("<qQ")
_MAX_U32 = (1 << 32) - 1
_MAX_U64 = (1 << 64) - 1
_MIN_I64 = -(1 << 63)
_MAX_I64 = (1 << 63) - 1
_REFUSED_PREFIX = "Cannot load binary state: "
# Of a text that is not UTF-8, the message shows this many bytes at most.
_SHOWN_BYTES = 32


@dataclass(frozen=True, slots=True)
class KeyedSummaries:
    """A run by key: a summary per key, in the order the keys came, and one for the
    records of keys beyond max_keys."""

    by: str
    max_keys: int
    keys: list[tuple[str, Summary]]
    other: Summary
    other_records: int


@dataclass(frozen=True, slots=True)
class WindowedSummaries:
    """A run of windows of time: a summary per window, by its start in microseconds
    since the epoch (a multiple of interval), and one for the records that came
    after their window had closed."""

    time: str
    interval: int
    windows: list[tuple[int, Summary]]
    late: Summary
    late_records: int


type SavedSummary = Summary | KeyedSummaries | WindowedSummaries


class _Agreement:
    """What the summaries of one file share, checked summary by summary: the
    settings of the logs (from a log's state, before it is loaded) and the capacity
    of the names; and that a summary's names count no more events than its log."""

    __slots__ = ("_capacity", "_counters", "_settings")

    def __init__(self) -> None:
        self._settings: tuple[tuple[float, int, int, int], str] | None = None
        self._capacity: tuple[int, str] | None = None
        self._counters = 0

    def log_fault(self, where: str, log_state: Buffer) -> str | None:
        declared = declared_settings(log_state)
        if declared is None:
            # The log's own reader names what is broken.
            return None
        # Each log's table is bounded, but a key costs a few hundred bytes of the
        # file whatever its table: the tables of a file are bounded together too.
        self._counters += declared[2] * declared[3]
        if self._counters > MAX_FILE_COUNTERS:
            return (
                f"the event tables of the file's logs hold more than {MAX_FILE_COUNTERS:,} "
                "counters together, more than a saved state holds"
            )
        if self._settings is None:
            self._settings = (declared, where)
        elif declared != self._settings[0]:
            first_settings, first = self._settings
            differences = Settings(*declared).differences(Settings(*first_settings))
            return f"settings differ from {first}: {'; '.join(differences)}"
        return None

    def names_fault(self, where: str, summary: Summary) -> str | None:
        names = summary.names
        if names is None:
            return None
        if names.total > (events := events_of(summary.log)):
            return f"its names count {names.total} events, more than its log's {events}"
        if self._capacity is None:
            self._capacity = (names.capacity, where)
        elif names.capacity != self._capacity[0]:
            first_capacity, first = self._capacity
            return f"names of capacity {names.capacity}, where {first} has {first_capacity}"
        return None


def _key_fault(key: str, seen: set[str], max_keys: int) -> str | None:
    if key in seen:
        return f"key {key!r} appears twice"
    if len(seen) == max_keys:
        return f"more keys than the {max_keys} kept by key"
    return None


def _window_fault(start: int, previous: int | None, interval: int) -> str | None:
    if start % interval:
        return f"window {start} does not start at a multiple of the interval {interval}"
    if previous is not None and start <= previous:
        return f"windows out of order: {start} after {previous}"
    return None


def _range_fault(value: int, low: int, high: int, what: str) -> str | None:
    if low <= value <= high:
        return None
    return f"{what} {value} is outside {low} to {high}"


# ---- writing ------------------------------------------------------------------------


def summary_bytes(state: SavedSummary) -> bytes:
    """The binary state of a summary, or of a run by key or by window; ValueError
    for one that no reader would take back, naming what is wrong."""
    if isinstance(state, KeyedSummaries):
        return _keyed_bytes(state)
    if isinstance(state, WindowedSummaries):
        return _windowed_bytes(state)
    return _summary_state(state, _Agreement())


def _check(fault: str | None, where: str | None = None) -> None:
    if fault is not None:
        raise _unsaved(fault if where is None else f"{where}: {fault}")


def _unsaved(problem: str) -> ValueError:
    return ValueError(f"Cannot save summaries: {problem}")


def _keyed_bytes(state: KeyedSummaries) -> bytes:
    _check(_range_fault(state.max_keys, 1, _MAX_U32, "max_keys"))
    _check(_range_fault(state.other_records, 0, _MAX_U64, "other_records"))
    agreement = _Agreement()
    sections = [
        _KEYED_HEADING.pack(state.max_keys, state.other_records)
        + _text_bytes(state.by, f"the --by field {state.by!r}"),
        _summary_state(state.other, agreement, "the other summary"),
    ]
    seen: set[str] = set()
    for key, summary in state.keys:
        where = f"key {key!r}"
        _check(_key_fault(key, seen, state.max_keys))
        seen.add(key)
        sections.append(_text_bytes(key, where) + _summary_state(summary, agreement, where))
    return _sealed(KEYED_SUMMARIES, sections)


def _windowed_bytes(state: WindowedSummaries) -> bytes:
    _check(_range_fault(state.interval, 1, _MAX_I64, "interval"))
    _check(_range_fault(state.late_records, 0, _MAX_U64, "late_records"))
    agreement = _Agreement()
    sections = [
        _WINDOWED_HEADING.pack(state.interval, state.late_records)
        + _text_bytes(state.time, f"the --time field {state.time!r}"),
        _summary_state(state.late, agreement, "the late summary"),
    ]
    previous = None
    for start, summary in state.windows:
        where = f"window {start}"
        _check(_range_fault(start, _MIN_I64, _MAX_I64, "window"))
        _check(_window_fault(start, previous, state.interval))
        previous = start
        sections.append(_I64.pack(start) + _summary_state(summary, agreement, where))
    return _sealed(WINDOWED_SUMMARIES, sections)


def _summary_state(summary: Summary, agreement: _Agreement, where: str | None = None) -> bytes:
    """A kind-6 state; where: the summary's place in its run, None for a file of one."""
    log_state = summary.log.to_bytes()
    _check(agreement.log_fault(where or "", log_state), where)
    _check(agreement.names_fault(where or "", summary), where)
    names_state = b"" if summary.names is None else summary.names.to_bytes()
    return _sealed(SUMMARY, [log_state, names_state])


def _sealed(kind: int, sections: list[bytes]) -> bytes:
    return sealed(kind, 0, b"".join(map(section_bytes, sections)), _native.crc32c)


def _text_bytes(text: str, what: str) -> bytes:
    try:
        encoded = text.encode()
    except UnicodeEncodeError:
        raise _unsaved(f"{what} holds a lone surrogate, which UTF-8 cannot encode") from None
    if len(encoded) > _MAX_U32:
        raise _unsaved(f"{what} takes more than {_MAX_U32:,} bytes")
    return _U32.pack(len(encoded)) + encoded


# ---- reading ------------------------------------------------------------------------


def read_summary(data: bytes) -> SavedSummary:
    """The summary or the run of a file's binary state; a StreamLog's state (a file
    saved before names were kept) is a summary without names. ValueError, of one
    line beginning "Cannot load binary state: ", for anything else."""
    view = memoryview(data).cast("B")
    kind = view[6] if len(view) >= HEADER_SIZE and view[:4] == MAGIC else STREAM_LOG
    if kind == SUMMARY:
        return _summary_of(view, "", _Agreement())
    if kind == KEYED_SUMMARIES:
        return _read_keyed(view)
    if kind == WINDOWED_SUMMARIES:
        return _read_windowed(view)
    # A log's own state, read as it always was; any other kind is refused by the
    # log's reader, named as what it holds.
    return Summary(_log_of(view), None)


def _refuse_fault(fault: str | None) -> None:
    if fault is not None:
        raise refuse(fault)


def _read_keyed(view: memoryview) -> KeyedSummaries:
    _, sections = opened(view, KEYED_SUMMARIES, _native.crc32c)
    heading = sections.section("heading")
    max_keys, other_records = (int(value) for value in heading.unpack(_KEYED_HEADING))
    by = _read_text(heading, "the --by field")
    heading.expect_end()
    _refuse_fault(_range_fault(max_keys, 1, _MAX_U32, "max_keys"))
    agreement = _Agreement()
    other = _nested_summary(sections.section("other"), "the other summary", agreement)
    keys: list[tuple[str, Summary]] = []
    seen: set[str] = set()
    while sections.remaining():
        name = f"key {len(keys) + 1}"
        section = sections.section(name)
        key = _read_text(section, name)
        _refuse_fault(_key_fault(key, seen, max_keys))
        seen.add(key)
        keys.append((key, _nested_summary(section, f"key {key!r}", agreement)))
    return KeyedSummaries(by, max_keys, keys, other, other_records)


def _read_windowed(view: memoryview) -> WindowedSummaries:
    _, sections = opened(view, WINDOWED_SUMMARIES, _native.crc32c)
    heading = sections.section("heading")
    interval, late_records = (int(value) for value in heading.unpack(_WINDOWED_HEADING))
    time = _read_text(heading, "the --time field")
    heading.expect_end()
    _refuse_fault(_range_fault(interval, 1, _MAX_I64, "interval"))
    agreement = _Agreement()
    late = _nested_summary(sections.section("late"), "the late summary", agreement)
    windows: list[tuple[int, Summary]] = []
    previous = None
    while sections.remaining():
        section = sections.section(f"window {len(windows) + 1}")
        start = int(section.unpack(_I64)[0])
        _refuse_fault(_window_fault(start, previous, interval))
        previous = start
        windows.append((start, _nested_summary(section, f"window {start}", agreement)))
    return WindowedSummaries(time, interval, windows, late, late_records)


def _nested_summary(section: Reader, where: str, agreement: _Agreement) -> Summary:
    """The kind-6 state that fills the rest of section."""
    return _loaded(where, lambda view: _summary_of(view, where, agreement), _rest(section))


def _summary_of(view: memoryview, where: str, agreement: _Agreement) -> Summary:
    """A kind-6 state, checked against the file's other summaries: its log's
    settings before the log is loaded, so that no log of other settings is."""
    _, sections = opened(view, SUMMARY, _native.crc32c)
    log_state = _rest(sections.section("log"))
    names_state = _rest(sections.section("names"))
    sections.expect_end()
    _refuse_fault(agreement.log_fault(where, log_state))
    log = _loaded("the log", _log_of, log_state)
    names = _loaded("the names", FrequentEvents.from_bytes, names_state) if names_state else None
    summary = Summary(log, names)
    _refuse_fault(agreement.names_fault(where, summary))
    return summary


def _rest(section: Reader) -> memoryview:
    return section.take(section.remaining())


def _log_of(state: memoryview) -> StreamLog:
    # Held to a JSON state's bounds, as a file of one log is: a zero row costs a
    # byte however wide, so a small state can declare a table far larger than memory.
    width, depth = declared_table(state) or (0, 0)
    if (counters := width * depth) > MAX_COUNTERS:
        raise refuse(
            f"an event table of {counters:,} counters, more than a saved state "
            f"holds ({MAX_COUNTERS:,})"
        )
    return StreamLog.from_bytes(state)


def _read_text(section: Reader, what: str) -> str:
    length = int(section.unpack(_U32)[0])
    encoded = bytes(section.take(length))
    try:
        return encoded.decode()
    except UnicodeDecodeError:
        shown = repr(encoded[:_SHOWN_BYTES]) + ("..." if length > _SHOWN_BYTES else "")
        raise refuse(f"{what} is not UTF-8: {shown}") from None


def _loaded[T](where: str | None, load: Callable[[memoryview], T], state: memoryview) -> T:
    """load(state), its refusal naming where in the file the state is, in one line;
    a sketch's own restore checks say what they refuse without the prefix."""
    try:
        return load(state)
    except ValueError as error:
        problem = str(error).removeprefix(_REFUSED_PREFIX)
        raise refuse(problem if where is None else f"{where}: {problem}") from None
