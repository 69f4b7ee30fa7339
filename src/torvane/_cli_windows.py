"""`torvane summarize --interval DURATION --time FIELD`: a summary per window of time.

Windows are aligned to the clock: a line at time t falls in the window that starts
at t - (t mod interval) since the Unix epoch. One window is open, the newest seen;
a line of a later one closes it (its row is printed then, so that an endless
stream shows its windows as they end), and a line of a window already closed goes
to one late log, reported once at the end. Memory: the open log and the late log.
Times are counted in whole microseconds, so that no float rounding moves a line
across a window boundary.
"""

from __future__ import annotations

import argparse
import io
import json
import math
import re
from collections.abc import Buffer, Callable, Iterator
from datetime import date, datetime, timedelta
from decimal import ROUND_FLOOR, Decimal, InvalidOperation
from fractions import Fraction
from typing import Any, BinaryIO, cast

from torvane import StreamLog
from torvane._cli_input import (
    CliError,
    _BadRecord,
    _decompressed_lines,
    _json_field,
    _number,
    _Progress,
    _raw_lines,
    _shown,
)
from torvane._cli_report import (
    _REPORT_VERSION,
    _counted,
    _csv_line,
    _figures,
    _jsonl_report,
    _note_ignored,
    _report_rows,
    _text_figure,
    _write_stderr,
    _write_stdout,
)
from torvane._native import LineScanner
from torvane.cli import _new_log, _Summarizer

_SECOND = 1_000_000  # microseconds
_UNITS = {"ms": 1_000, "s": _SECOND, "m": 60 * _SECOND, "h": 3_600 * _SECOND, "d": 86_400 * _SECOND}
_DURATION = re.compile(r"(\d+(?:\.\d*)?|\.\d+)(ms|s|m|h|d)?", re.ASCII)

_EPOCH = datetime(1970, 1, 1)
_EPOCH_DAY = _EPOCH.toordinal()
# The times a window's start can be written for: years 1 to 9999, UTC.
_EARLIEST = (datetime.min - _EPOCH) // timedelta(microseconds=1)
_LATEST = (datetime.max - _EPOCH) // timedelta(microseconds=1)
_MICROSECOND = Decimal("1e-6")

_RFC3339 = re.compile(
    r"(\d{4})-(\d\d)-(\d\d)[Tt ](\d\d):(\d\d):(\d\d)(?:\.(\d+))?([Zz]|[+-]\d\d:\d\d)?", re.ASCII
)
_NOT_A_TIME = "is not Unix seconds or an RFC 3339 time"
_OUT_OF_RANGE = "is out of range (years 1 to 9999 UTC)"

# Text columns are as wide as this at least, so that rows printed as their
# windows close line up without knowing the rows to come.
_FIGURE_WIDTH = 8

# gzip, zstd, and the sixteen magic numbers of a zstd skippable frame (which
# pzstd writes before its frames): the native reader's, for its decompression.
_COMPRESSED = (
    b"\x1f\x8b",
    b"\x28\xb5\x2f\xfd",
    *(bytes([0x50 + variant]) + b"\x2a\x4d\x18" for variant in range(16)),
)


def add_options(inputs: argparse._ActionsContainer, outputs: argparse._ActionsContainer) -> None:
    inputs.add_argument(
        "--time",
        metavar="FIELD",
        help="with --interval: the JSON field or CSV column of each line's time, in Unix "
        "seconds or RFC 3339 with an offset (2026-12-15T14:38:41Z)",
    )
    outputs.add_argument(
        "--interval",
        type=duration,
        metavar="DURATION",
        help="a summary per window of DURATION (500ms, 10s, 5m, 1h, 1d; a bare number is "
        "seconds), aligned to the clock, each printed as it closes; lines whose window "
        "had closed share one late row",
    )


def duration(text: str) -> int:
    """An --interval in microseconds."""
    match = _DURATION.fullmatch(text)
    if match is None:
        raise argparse.ArgumentTypeError(
            f"not a duration (a number and a unit: ms, s, m, h or d, as in 500ms or 5m): {text!r}"
        )
    micros = Fraction(match[1]) * _UNITS[match[2] or "s"]
    if micros <= 0:
        raise argparse.ArgumentTypeError(f"not a positive duration: {text!r}")
    if micros.denominator != 1:
        raise argparse.ArgumentTypeError(f"not a whole number of microseconds: {text!r}")
    return int(micros)


def time_windows(args: argparse.Namespace) -> TimeWindows | None:
    """The windows of a run, from --time and --interval, which need each other."""
    if args.time is None and args.interval is None:
        return None
    if args.interval is None:
        raise CliError("--time needs --interval: the length of each window")
    if args.time is None:
        raise CliError("--interval needs --time: the JSON field or CSV column of each line's time")
    for option in ("by", "top", "save"):
        if getattr(args, option) is not None:
            raise CliError(f"--{option} cannot be combined with --interval")
    return TimeWindows(args.time, args.interval)


class _JsonFloat(float):
    """A JSON number with a fraction or an exponent, and its text: a time is read
    from its decimal digits, as in CSV, and not from the nearest float, which may
    lie in the window before or after."""

    __slots__ = ("text",)
    text: str


def _json_float(text: str) -> _JsonFloat:
    number = _JsonFloat(text)
    number.text = text
    return number


class _NotATime(Exception):
    """Why a value is not a time (the caller adds the field and the value)."""


class TimeWindows:
    """The field holding each line's time, and the windows its times fall in."""

    # Reads JSON lines, keeping the text of the numbers that may be times.
    decoder = json.JSONDecoder(parse_float=_json_float)

    def __init__(self, name: str, interval: int) -> None:
        self.name = name
        self.interval = interval
        # Every window's start is a whole number of the interval: shown to the
        # digits that the interval has, so that all starts are alike in width.
        self._timespec = (
            "seconds"
            if interval % _SECOND == 0
            else "milliseconds"
            if interval % 1_000 == 0
            else "microseconds"
        )
        # Lines come mostly in order: the last window's text is kept, not remade.
        self._last = (0, self._text(0))

    @property
    def width(self) -> int:
        """The length of every window's start as text."""
        return len(self._last[1])

    @property
    def seconds(self) -> int | float:
        return self.interval // _SECOND if self.interval % _SECOND == 0 else self.interval / _SECOND

    def json_window(self, fields: dict[str, Any]) -> str:
        """The window of a JSON line: its time is Unix seconds or an RFC 3339 string."""
        value = _json_field(fields, self.name)
        try:
            return self._window(_json_micros(value))
        except _NotATime as error:
            text = value.text if isinstance(value, _JsonFloat) else json.dumps(value)
            raise _BadRecord(f"field {self.name!r} {error}: {_shown(text)}") from None

    def text_window(self, text: str) -> str:
        """The window of a CSV row: its time is a number of Unix seconds or RFC 3339."""
        try:
            return self._window(_text_micros(text.strip()))
        except _NotATime as error:
            raise _BadRecord(f"field {self.name!r} {error}: {_shown(text)}") from None

    def router(self, args: argparse.Namespace) -> Windows:
        return Windows(args, self)

    def start(self, key: str) -> int:
        """The microseconds since the epoch at which the window `key` starts."""
        return (datetime.fromisoformat(key.removesuffix("Z")) - _EPOCH) // timedelta(microseconds=1)

    def _window(self, micros: int) -> str:
        start = micros - micros % self.interval
        if start < _EARLIEST or micros > _LATEST:
            raise _NotATime(_OUT_OF_RANGE)
        if start != self._last[0]:
            self._last = (start, self._text(start))
        return self._last[1]

    def _text(self, start: int) -> str:
        # Written with the same digits throughout, the starts sort as their times do.
        return (_EPOCH + timedelta(microseconds=start)).isoformat(timespec=self._timespec) + "Z"


def _json_micros(value: Any) -> int:
    if isinstance(value, str):
        return _rfc3339_micros(value)
    if isinstance(value, _JsonFloat):
        return _text_micros(value.text)
    if isinstance(value, float):  # NaN or Infinity, which the json module reads
        raise _NotATime("is not a finite number")
    if isinstance(value, bool) or not isinstance(value, int):
        raise _NotATime(_NOT_A_TIME)
    return _seconds_micros(Decimal(value))


def _text_micros(text: str) -> int:
    try:
        seconds = _number(text)
    except _BadRecord:
        return _rfc3339_micros(text)
    if not math.isfinite(seconds):
        raise _NotATime("is not a finite number")
    try:
        return _seconds_micros(Decimal(text))
    except InvalidOperation:  # an exponent beyond what a Decimal holds
        raise _NotATime(_NOT_A_TIME) from None


def _seconds_micros(seconds: Decimal) -> int:
    if abs(seconds) >= 10**12:
        raise _NotATime(_OUT_OF_RANGE)
    # Exact: the floor to whole microseconds, then a shift of the exponent.
    return int(seconds.quantize(_MICROSECOND, rounding=ROUND_FLOOR).scaleb(6))


def _rfc3339_micros(text: str) -> int:
    match = _RFC3339.fullmatch(text)
    if match is None:
        raise _NotATime(_NOT_A_TIME)
    if match[8] is None:
        raise _NotATime("has no UTC offset (Z or +01:00, say)")
    year, month, day, hour, minute, second = map(int, match.group(1, 2, 3, 4, 5, 6))
    if year == 0:
        raise _NotATime(_OUT_OF_RANGE)
    try:
        days = date(year, month, day).toordinal() - _EPOCH_DAY
    except ValueError:
        raise _NotATime(_NOT_A_TIME) from None
    # A leap second (:60) counts as the first second of the next minute, as in Unix time.
    if hour > 23 or minute > 59 or second > 60:
        raise _NotATime(_NOT_A_TIME)
    seconds = days * 86_400 + hour * 3_600 + minute * 60 + second - _offset_seconds(match[8])
    # Digits past the microsecond are dropped: a floor, which no boundary lies within.
    return seconds * _SECOND + int((match[7] or "")[:6].ljust(6, "0"))


def _offset_seconds(offset: str) -> int:
    if offset in ("Z", "z"):
        return 0
    hours, minutes = int(offset[1:3]), int(offset[4:6])
    if hours > 23 or minutes > 59:
        raise _NotATime(_NOT_A_TIME)
    return (-1 if offset[0] == "-" else 1) * (hours * 3_600 + minutes * 60)


# ---- reading ------------------------------------------------------------------------


class _Available(io.RawIOBase):
    """A stream read for the bytes it has now, not for a full buffer, so that
    each line of a slow stream is taken as soon as it comes; its first bytes are
    read ahead to tell compressed input."""

    def __init__(self, stream: BinaryIO) -> None:
        self._stream = cast(io.BufferedIOBase, stream)
        head = b""
        while len(head) < 4 and (part := self._stream.read1(4 - len(head))):
            head += part
        self.head = self._unread = head

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Buffer) -> int:
        view = memoryview(buffer).cast("B")
        if self._unread:
            count = min(len(view), len(self._unread))
            view[:count], self._unread = self._unread[:count], self._unread[count:]
            return count
        return self._stream.readinto1(view)


# ---- the windows --------------------------------------------------------------------


class Windows:
    """The log of the open window and the late log, for the summarizer to route
    each record to by the text of its window's start."""

    def __init__(self, args: argparse.Namespace, windows: TimeWindows) -> None:
        self._args = args
        self._windows = windows
        # Records of windows already closed: `other`, as the summarizer calls it.
        self.other = _new_log(args)
        labels = [label for label, _ in _report_rows(self._figures(self.other))]
        self._rows = _ROWS[args.format](windows, labels)
        self._open: tuple[str, StreamLog] | None = None

    @staticmethod
    def lines(stream: BinaryIO, progress: _Progress) -> Iterator[bytes | None]:
        raw = _Available(stream)
        reader = cast(BinaryIO, io.BufferedReader(raw))
        if raw.head.startswith(_COMPRESSED):
            return _decompressed_lines(reader, progress)
        return _raw_lines(reader, progress)

    def _add(self, key: str, add: Callable[[StreamLog], object]) -> StreamLog:
        """Runs `add` on the log of the window that starts at `key` (or on the
        late log) and returns that log; a record that is refused opens no window."""
        if self._open is not None and key <= self._open[0]:
            log = self._open[1] if key == self._open[0] else self.other
            add(log)
            return log
        log = _new_log(self._args)
        add(log)
        self._close()
        self._open = (key, log)
        return log

    def follow(self, scanner: LineScanner) -> None:
        """Tells the native reader which window is open: it routes the records of
        that window and of closed ones, and stops at a later one, for `_add`."""
        if self._open is not None:
            key, log = self._open
            scanner.open_window(self._windows.start(key), log)

    def finish(self, summarizer: _Summarizer, skipped: int | None) -> None:
        self._close()
        late = self._figures(self.other) if summarizer.other_records else None
        totals = {"ignored": summarizer.ignored} if summarizer.ignored else {}
        if skipped is not None:
            totals["skipped"] = skipped
        self._rows.finish(late, summarizer.other_records, totals)

    def _close(self) -> None:
        if self._open is not None:
            self._rows.window(self._open[0], self._figures(self._open[1]))

    def _figures(self, log: StreamLog) -> dict[str, Any]:
        return _figures(log, self._args.over, self._args.quantiles)


def _late_note(records: int) -> str:
    return f"{_counted(records, 'record')} came after their window had closed"


def _values(figures: dict[str, Any]) -> list[Any]:
    return [value for _, value in _report_rows(figures)]


class _Rows:
    """Prints a row as each window closes, the heading before the first, and the
    late row and the run's totals at the end."""

    # Rows that stand alone (JSON lines, CSV) have no place for the run's totals,
    # which belong to no row: those go to standard error.
    totals_apart = True

    def __init__(self, windows: TimeWindows, labels: list[str]) -> None:
        self._windows = windows
        self._labels = labels
        self._started = False

    def window(self, key: str, figures: dict[str, Any]) -> None:
        _write_stdout(self._begin() + self.row(key, figures))

    def finish(
        self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]
    ) -> None:
        _write_stdout(self._begin() + self.end(late, late_records, totals))
        if self.totals_apart:
            if late_records:
                _write_stderr(f"torvane: {_late_note(late_records)} (the late row)\n")
            _note_ignored(totals.get("ignored", 0))

    def _begin(self) -> str:
        started, self._started = self._started, True
        return "" if started else self.heading()

    def heading(self) -> str:
        return ""

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        raise NotImplementedError

    def end(self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]) -> str:
        return "" if late is None else self.row(None, late)


class _Table(_Rows):
    totals_apart = False

    def __init__(self, windows: TimeWindows, labels: list[str]) -> None:
        super().__init__(windows, labels)
        self._widths = [windows.width, *(max(len(label), _FIGURE_WIDTH) for label in labels)]

    def heading(self) -> str:
        return self._line(["window", *self._labels])

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        return self._line(["late" if key is None else key, *map(_text_figure, _values(figures))])

    def end(self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]) -> str:
        text = "" if late is None else self.row(None, late) + f"late: {_late_note(late_records)}\n"
        return text + "".join(f"{key} {count:,}\n" for key, count in totals.items())

    def _line(self, cells: list[str]) -> str:
        first, *rest = self._widths
        aligned = [cells[0].ljust(first), *(cell.rjust(w) for cell, w in zip(cells[1:], rest))]
        return "  ".join(aligned).rstrip() + "\n"


class _JsonLines(_Rows):
    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        return _jsonl_report(
            {
                "version": _REPORT_VERSION,
                "window": key,
                "interval": self._windows.seconds,
                "late": key is None,
                **figures,
            }
        )


class _Csv(_Rows):
    def heading(self) -> str:
        return _csv_line(["window", "late", *self._labels])

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        values = ("" if value is None else value for value in _values(figures))
        return _csv_line([key or "", str(key is None).lower(), *values])


class _Json(_Rows):
    """One indented object, printed in pieces: the same text as json.dumps of the
    whole, without holding every window's row until the end."""

    totals_apart = False

    def __init__(self, windows: TimeWindows, labels: list[str]) -> None:
        super().__init__(windows, labels)
        self._rows = 0

    def heading(self) -> str:
        head: dict[str, Any] = {
            "version": _REPORT_VERSION,
            "interval": self._windows.seconds,
            "windows": [],
        }
        return json.dumps(head, indent=2).removesuffix("]\n}")

    def row(self, key: str | None, figures: dict[str, Any]) -> str:
        self._rows += 1
        text = json.dumps({"window": key, **figures}, indent=2).replace("\n", "\n    ")
        return (",\n    " if self._rows > 1 else "\n    ") + text

    def end(self, late: dict[str, Any] | None, late_records: int, totals: dict[str, int]) -> str:
        tail = {"late": late, "late_records": late_records, **totals}
        closing = "\n  ]" if self._rows else "]"
        return closing + "," + json.dumps(tail, indent=2).removeprefix("{") + "\n"


_ROWS: dict[str, Callable[[TimeWindows, list[str]], _Rows]] = {
    "text": _Table,
    "jsonl": _JsonLines,
    "csv": _Csv,
    "json": _Json,
}
