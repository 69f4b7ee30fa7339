"""The times of `torvane summarize --interval DURATION --time FIELD`: each line's
time, read from Unix seconds or RFC 3339 as whole microseconds, so that no float
rounding moves a line across a window boundary, and the window it falls in."""

from __future__ import annotations

import json
import math
import re
from datetime import date, datetime, timedelta
from decimal import ROUND_FLOOR, Decimal, InvalidOperation
from typing import Any

from torvane.cli.errors import BadRecord, CliError
from torvane.cli.fields import json_field, shown, text_number
from torvane.cli.options import SECOND, SummarizeOptions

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
OUT_OF_RANGE = "is out of range (years 1 to 9999 UTC)"


def time_windows(options: SummarizeOptions) -> TimeWindows | None:
    """The windows of a run, from --time and --interval, which need each other."""
    if options.time is None and options.interval is None:
        return None
    if options.interval is None:
        raise CliError("--time needs --interval: the length of each window")
    if options.time is None:
        raise CliError("--interval needs --time: the JSON field or CSV column of each line's time")
    for option in ("by", "top"):
        if getattr(options, option) is not None:
            raise CliError(f"--{option} cannot be combined with --interval")
    return TimeWindows(options.time, options.interval)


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
            if interval % SECOND == 0
            else "milliseconds"
            if interval % 1_000 == 0
            else "microseconds"
        )
        # Lines come mostly in order: the last window's text is kept, not remade.
        self._last = (0, self.text(0))

    @property
    def width(self) -> int:
        """The length of every window's start as text."""
        return len(self._last[1])

    @property
    def seconds(self) -> int | float:
        return self.interval // SECOND if self.interval % SECOND == 0 else self.interval / SECOND

    def json_window(self, fields: dict[str, Any]) -> str:
        """The window of a JSON line: its time is Unix seconds or an RFC 3339 string."""
        value = json_field(fields, self.name)
        try:
            return self._window(_json_micros(value))
        except _NotATime as error:
            text = value.text if isinstance(value, _JsonFloat) else json.dumps(value)
            raise BadRecord(f"field {self.name!r} {error}: {shown(text)}") from None

    def text_window(self, text: str) -> str:
        """The window of a CSV row: its time is a number of Unix seconds or RFC 3339."""
        try:
            return self._window(_text_micros(text.strip()))
        except _NotATime as error:
            raise BadRecord(f"field {self.name!r} {error}: {shown(text)}") from None

    def start(self, key: str) -> int:
        """The microseconds since the epoch at which the window `key` starts."""
        return (datetime.fromisoformat(key.removesuffix("Z")) - _EPOCH) // timedelta(microseconds=1)

    def _window(self, micros: int) -> str:
        start = micros - micros % self.interval
        if start < _EARLIEST or micros > _LATEST:
            raise _NotATime(OUT_OF_RANGE)
        if start != self._last[0]:
            self._last = (start, self.text(start))
        return self._last[1]

    def text(self, start: int) -> str:
        """The text of the window that starts at `start` microseconds since the epoch."""
        # Written with the same digits throughout, the starts sort as their times do.
        return (_EPOCH + timedelta(microseconds=start)).isoformat(timespec=self._timespec) + "Z"


def has_text(start: int) -> bool:
    """Whether a window that starts at `start` microseconds since the epoch can be
    written as a time."""
    return _EARLIEST <= start <= _LATEST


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
        seconds = text_number(text)
    except BadRecord:
        return _rfc3339_micros(text)
    if not math.isfinite(seconds):
        raise _NotATime("is not a finite number")
    try:
        return _seconds_micros(Decimal(text))
    except InvalidOperation:  # an exponent beyond what a Decimal holds
        raise _NotATime(_NOT_A_TIME) from None


def _seconds_micros(seconds: Decimal) -> int:
    if abs(seconds) >= 10**12:
        raise _NotATime(OUT_OF_RANGE)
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
        raise _NotATime(OUT_OF_RANGE)
    try:
        days = date(year, month, day).toordinal() - _EPOCH_DAY
    except ValueError:
        raise _NotATime(_NOT_A_TIME) from None
    # A leap second (:60) counts as the first second of the next minute, as in Unix time.
    if hour > 23 or minute > 59 or second > 60:
        raise _NotATime(_NOT_A_TIME)
    seconds = days * 86_400 + hour * 3_600 + minute * 60 + second - _offset_seconds(match[8])
    # Digits past the microsecond are dropped: a floor, which no boundary lies within.
    return seconds * SECOND + int((match[7] or "")[:6].ljust(6, "0"))


def _offset_seconds(offset: str) -> int:
    if offset in ("Z", "z"):
        return 0
    hours, minutes = int(offset[1:3]), int(offset[4:6])
    if hours > 23 or minutes > 59:
        raise _NotATime(_NOT_A_TIME)
    return (-1 if offset[0] == "-" else 1) * (hours * 3_600 + minutes * 60)
