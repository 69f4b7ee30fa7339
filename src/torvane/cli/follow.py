"""`torvane summarize --follow FILE` and `--refresh SECONDS`: the report of an input
that has not ended, shown as it grows.

A followed file is read as `tail -F` reads one: when its path names a new file, the
old one is read to its end and the new one from its start (a missing path is waited
for), and when it shrinks below what was read, it is read again from its start.
Standard input with --refresh is read as it comes, up to the end of the pipe.

The records go through the Python reader one at a time, and the report is taken
from inside the read of the input, between two records, never while one is half
applied. Only whole lines of a followed file are read: a line counts once its line
break is written. Ctrl-C (SIGINT) and SIGTERM end the input; the run then ends
as at the end of a file, with the final report and the saved state. Memory: the log,
one read buffer and the text of the last report.
"""

from __future__ import annotations

import io
import os
import select
import shutil
import signal
import stat
import sys
import threading
import time
from collections.abc import Buffer, Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from types import FrameType
from typing import BinaryIO, Protocol, cast

from torvane._native import InputError
from torvane.cli.columnar import head_kind
from torvane.cli.errors import CliError
from torvane.cli.inputs import COMPRESSED, Progress, opened
from torvane.cli.options import DEFAULT_GRACE, DEFAULT_REFRESH, SECOND, SummarizeOptions
from torvane.cli.streams import write_stdout
from torvane.cli.summarize import Reading, read_source, source_name
from torvane.cli.windows import Windows

# The longest wait between two looks at the input, the clock and the stop flag.
_NAP = 0.1
_STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM)


@dataclass(frozen=True, slots=True)
class LiveRun:
    """A run over an input that grows: the file followed (None: standard input),
    the seconds between two reports, and a window's grace in microseconds."""

    path: str | None
    refresh: float
    grace: int


def live_run(options: SummarizeOptions) -> LiveRun | None:
    """The live run that the options ask for, once those that cannot be honoured
    are refused; None for a run that reads its input to the end."""
    from_stdin = options.files in ((), ("-",))
    live = options.follow or (from_stdin and (options.refresh, options.grace) != (None, None))
    if options.grace is not None and options.interval is None:
        raise CliError("--grace needs --interval: it is how long a window waits for its lines")
    if not live:
        if (options.refresh, options.grace) != (None, None):
            option = "--refresh" if options.refresh is not None else "--grace"
            raise CliError(
                f"{option} needs --follow FILE or standard input: a file is read to its end"
            )
        return None
    refresh = DEFAULT_REFRESH if options.refresh is None else options.refresh
    grace = round((DEFAULT_GRACE if options.grace is None else options.grace) * SECOND)
    if not options.follow:
        return LiveRun(None, refresh, grace)
    if from_stdin:
        raise CliError(
            "--follow reads a file that grows: standard input is read as it comes "
            "with --refresh alone"
        )
    if len(options.files) > 1:
        raise CliError(f"--follow follows one file, not {len(options.files)}")
    _refuse_unfollowable(options.files[0])
    return LiveRun(options.files[0], refresh, grace)


def _refuse_unfollowable(path: str) -> None:
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise CliError(f"--follow follows a regular file, which {path} is not")
        with open(path, "rb") as file:
            kind = head_kind(file) or (
                "compressed" if file.read(4).startswith(COMPRESSED) else None
            )
    except OSError as error:
        raise CliError(f"cannot read {path}: {error.strerror}") from None
    if kind is not None:
        raise CliError(f"--follow reads plain text: {path} is {kind} input")


def read_live(
    run: LiveRun, read: Reading, report: Callable[[], str], windows: Windows | None
) -> None:
    """Reads the input until it ends or a stop is asked for, showing the report
    (or closing windows by the clock) as it goes. On a terminal, the last report
    drawn is erased at the end, for the final one to take its place."""
    shown = Shown(report)
    tick = shown.tick if windows is None else _window_closer(windows, run.grace)
    pace = Pace(run.refresh, tick)
    # No progress line: the report is what shows the run going on.
    quiet = Progress(io.StringIO())
    with _stopped_by_signals(pace), _source(run.path) as source:
        stream = cast(BinaryIO, io.BufferedReader(LiveInput(source, pace, run.path is not None)))
        read_source(_cut_by_stop(read, pace), stream, source_name(run.path or "-"), quiet)
    write_stdout(shown.erasing())


def _cut_by_stop(read: Reading, pace: Pace) -> Reading:
    """The reading, with compressed data that a stop cut off as an end, not a fault."""

    def cut(stream: BinaryIO, source: str, progress: Progress) -> None:
        try:
            read(stream, source, progress)
        except InputError:
            if not pace.stopping:
                raise

    return cut


def _window_closer(windows: Windows, grace: int) -> Callable[[bool], None]:
    def close(caught_up: bool) -> None:
        # Only once the input is read up to now: what is still to be read of a
        # backlog must not find its window closed.
        if caught_up:
            windows.close_due(time.time_ns() // 1_000, grace)

    return close


class Shown:
    """The report as the run goes: on a terminal drawn over the previous one,
    elsewhere printed whole; either only when it changed."""

    def __init__(self, report: Callable[[], str]) -> None:
        self._report = report
        self._terminal = sys.stdout.isatty()
        self._text = ""

    def tick(self, caught_up: bool) -> None:
        text = self._report()
        if text != self._text:
            write_stdout(self.erasing() + text)
            self._text = text

    def erasing(self) -> str:
        """What moves a terminal's cursor back over the report drawn last and clears
        from there to the end of the screen, leaving the lines above alone."""
        if not (self._terminal and self._text):
            return ""
        columns = max(shutil.get_terminal_size().columns, 1)
        rows = sum(max(1, -(-len(line) // columns)) for line in self._text.splitlines())
        return f"\x1b[{rows}F\x1b[J"


class Pace:
    """When the run's callback is next due, and whether a stop was asked for."""

    def __init__(
        self,
        period: float,
        tick: Callable[[bool], None],
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self._period = period
        self._tick = tick
        self._clock = clock
        self._due = clock() + period
        self.stopping = False

    def tick_if_due(self, caught_up: bool) -> None:
        """Runs the callback if its time has come; `caught_up`: the input has
        nothing more to read now."""
        now = self._clock()
        if now >= self._due:
            self._due = now + self._period
            self._tick(caught_up)

    def pause(self) -> float:
        """How long to wait for input before looking at the clock again."""
        return min(_NAP, max(self._due - self._clock(), 0.0))


class Source(Protocol):
    """Bytes as they come: read returns how many it put in the buffer (0: none
    yet), or None where the input read so far is whole (a file replaced or cut, or
    the end of a pipe, after which `ended`)."""

    @property
    def ended(self) -> bool: ...

    def read(self, buffer: memoryview) -> int | None: ...

    def wait(self, seconds: float) -> None: ...


class LiveInput(io.RawIOBase):
    """An input read as it grows: readinto returns the bytes there are (of a file,
    only its whole lines), and waits while there are none, running the pace's callback when it is due (while
    the bytes flow too); it ends at the end of a pipe, or when a stop is asked for."""

    def __init__(self, source: Source, pace: Pace, whole_lines: bool) -> None:
        self._source = source
        self._pace = pace
        self._whole_lines = whole_lines
        # The start of a line whose line break has not come yet.
        self._tail = b""
        # Whether the last look found nothing more to read.
        self._caught_up = False

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Buffer) -> int:
        view = memoryview(buffer).cast("B")
        while not self._pace.stopping:
            self._pace.tick_if_due(self._caught_up)
            if len(self._tail) >= len(view):
                return self._hand_over_tail(view)
            kept = len(self._tail)
            view[:kept] = self._tail
            count = self._source.read(view[kept:])
            if count is None:
                self._tail = b""
                if self._source.ended:  # the rest of a pipe goes as it is: it may be compressed
                    return kept
                if kept:  # a file replaced or cut mid-line: the line ends there
                    view[kept] = ord("\n")
                    return kept + 1
                continue
            end = kept + count
            whole = self._handed_over(view, end)
            self._tail = bytes(view[whole:end])
            self._caught_up = not whole
            if whole:
                return whole
            self._source.wait(self._pace.pause())
        return 0

    def _handed_over(self, view: memoryview, end: int) -> int:
        """How many of the `end` bytes in `view` go now: all of them from a pipe,
        which may be compressed; from a file, those up to its last line break (a
        line longer than the buffer goes in parts, as it would from a file)."""
        if not self._whole_lines:
            return end
        whole = bytes(view[:end]).rfind(b"\n") + 1
        return end if not whole and end == len(view) else whole

    def _hand_over_tail(self, view: memoryview) -> int:
        view[:], self._tail = self._tail[: len(view)], self._tail[len(view) :]
        return len(view)


class _Pipe:
    """Standard input, read as its bytes come."""

    def __init__(self, descriptor: int) -> None:
        self._descriptor = descriptor
        self.ended = False

    def read(self, buffer: memoryview) -> int | None:
        if not self._ready(0.0):
            return 0
        count = os.readv(self._descriptor, [buffer])
        if count == 0:
            self.ended = True
            return None
        return count

    def wait(self, seconds: float) -> None:
        self._ready(seconds)

    def _ready(self, seconds: float) -> bool:
        return bool(select.select([self._descriptor], [], [], seconds)[0])


class GrowingFile:
    """A file read as it grows, through rotation and truncation."""

    ended = False

    def __init__(self, path: str) -> None:
        self._path = path
        self._descriptor = os.open(path, os.O_RDONLY)
        self._position = 0

    def read(self, buffer: memoryview) -> int | None:
        if count := self._read(buffer):
            return count
        status = os.fstat(self._descriptor)
        if status.st_size < self._position:  # cut: what is there now is new
            os.lseek(self._descriptor, 0, os.SEEK_SET)
            self._position = 0
            return None
        if not self._replaced(status):
            return 0
        # The writer may have added to the old file since it was read last.
        if count := self._read(buffer):
            return count
        try:
            descriptor = os.open(self._path, os.O_RDONLY)
        except FileNotFoundError:  # gone again: waited for
            return 0
        os.close(self._descriptor)
        self._descriptor, self._position = descriptor, 0
        return None

    def _read(self, buffer: memoryview) -> int:
        count = os.readv(self._descriptor, [buffer])
        self._position += count
        return count

    def _replaced(self, status: os.stat_result) -> bool:
        """Whether the path names a regular file other than the one read."""
        try:
            named = os.stat(self._path)
        except OSError:  # missing for a while, between a rename and a new file
            return False
        new = (named.st_dev, named.st_ino) != (status.st_dev, status.st_ino)
        return new and stat.S_ISREG(named.st_mode)

    def wait(self, seconds: float) -> None:
        time.sleep(seconds)

    def close(self) -> None:
        os.close(self._descriptor)


@contextmanager
def _source(path: str | None) -> Iterator[Source]:
    if path is None:
        with opened("-") as stdin:
            yield _Pipe(stdin.fileno())
        return
    try:
        file = GrowingFile(path)
    except OSError as error:
        raise CliError(f"cannot read {path}: {error.strerror}") from None
    try:
        yield file
    finally:
        file.close()


@contextmanager
def _stopped_by_signals(pace: Pace) -> Iterator[None]:
    """Ctrl-C and SIGTERM ask the reading to stop, which it sees within a nap: no
    exception comes out of the middle of a record. Only the main thread can set
    handlers; elsewhere the signals do what they did."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(number: int, frame: FrameType | None) -> None:
        pace.stopping = True

    previous = [(number, signal.signal(number, stop)) for number in _STOPPING_SIGNALS]
    try:
        yield
    finally:
        for number, handler in previous:
            # None: a handler set outside Python, which cannot be put back.
            signal.signal(number, signal.SIG_DFL if handler is None else handler)
