"""The input of `torvane summarize` as lines: files and standard input opened,
plain or compressed, read within bounds, and the progress shown while they are
read."""

from __future__ import annotations

import io
import sys
import time
from collections.abc import Buffer, Callable, Iterator
from contextlib import contextmanager
from typing import IO, BinaryIO, cast

from torvane import StreamLog
from torvane._native import LineScanner
from torvane.cli.errors import BadRecord, CliError

# A line is read whole before it is parsed; the cap keeps memory bounded when a
# file has no line breaks at all.
MAX_LINE_BYTES = 1 << 20
_PROGRESS_INTERVAL = 0.5
# The clock is read once per this many bytes, not once per line.
_PROGRESS_STRIDE = 1 << 16

# gzip, zstd, and the sixteen magic numbers of a zstd skippable frame (which
# pzstd writes before its frames): the native reader's, for its decompression.
COMPRESSED = (
    b"\x1f\x8b",
    b"\x28\xb5\x2f\xfd",
    *(bytes([0x50 + variant]) + b"\x2a\x4d\x18" for variant in range(16)),
)


class Progress:
    """Bytes read and the rate, redrawn on a terminal's standard error now and then.

    Nothing is drawn until the input has taken a whole interval, so short inputs
    never show it, and nothing at all when standard error is not a terminal.
    """

    def __init__(
        self,
        stream: IO[str],
        clock: Callable[[], float] = time.monotonic,
        interval: float = _PROGRESS_INTERVAL,
    ) -> None:
        self._stream = stream
        self._enabled = stream.isatty()
        self._clock = clock
        self._interval = interval
        self._started = clock()
        self._next_draw = self._started + interval
        self._drawn = False
        self.bytes_read = 0
        self._next_look = 0

    def advance(self, count: int) -> None:
        self.bytes_read += count
        if self._enabled and self.bytes_read >= self._next_look:
            self._next_look = self.bytes_read + _PROGRESS_STRIDE
            now = self._clock()
            if now >= self._next_draw:
                self._draw(now)

    def _draw(self, now: float) -> None:
        megabytes = self.bytes_read / 1e6
        rate = megabytes / max(now - self._started, 1e-9)
        self._stream.write(f"\rread {megabytes:,.1f} MB ({rate:,.1f} MB/s)")
        self._stream.flush()
        self._drawn = True
        self._next_draw = now + self._interval

    def finish(self) -> None:
        if self._drawn:
            self._stream.write("\r\x1b[K")  # erase the line, so the summary starts clean
            self._stream.flush()


def _decoded(line: bytes, at_start: bool) -> str:
    """A line as text; the first line of an input may start with a byte order mark."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as error:
        raise BadRecord(
            f"not valid UTF-8 (byte {error.start + 1} is 0x{line[error.start]:02x})"
        ) from None
    return text.removeprefix("\ufeff") if at_start else text


def raw_lines(stream: BinaryIO, progress: Progress) -> Iterator[bytes | None]:
    """The lines of a stream as bytes, None for a line longer than the cap.

    An overlong line is reported before the rest of it is read, so that a run
    that stops at it ends even when the line never does.
    """
    limit = MAX_LINE_BYTES

    def read() -> bytes:
        line = stream.readline(limit)
        progress.advance(len(line))
        return line

    while line := read():
        if len(line) == limit and not line.endswith(b"\n"):
            rest = read()
            if rest:
                yield None
                if not rest.endswith(b"\n"):
                    while (part := read()) and not part.endswith(b"\n"):
                        pass
                continue
        yield line


class Lines:
    """Lines as text, from `first` on, counting the bytes read.

    A line that is longer than the cap or is not UTF-8 yields an empty string,
    leaving a problem that the reader of the line takes and reports.
    """

    def __init__(self, raw: Iterator[bytes | None], first: int = 1) -> None:
        self._raw = raw
        self._first = first
        self._problem: str | None = None
        self.bytes_read = 0

    def __iter__(self) -> Iterator[str]:
        for number, line in enumerate(self._raw, start=self._first):
            if line is None:
                self.bytes_read += MAX_LINE_BYTES + 1
                self._problem = _too_long()
                yield ""
                continue
            self.bytes_read += len(line)
            try:
                yield _decoded(line, number == 1)
            except BadRecord as bad:
                self._problem = str(bad)
                yield ""

    def take_problem(self) -> str | None:
        problem, self._problem = self._problem, None
        return problem


def _too_long() -> str:
    return f"line is longer than {MAX_LINE_BYTES:,} bytes"


@contextmanager
def opened(path: str) -> Iterator[BinaryIO]:
    if path == "-":
        # Python has no sys.stdin when the process starts with descriptor 0 closed.
        if sys.stdin is None:
            raise CliError("cannot read <stdin>: standard input is closed")
        yield sys.stdin.buffer
        return
    try:
        file = open(path, "rb")  # noqa: SIM115 - closed by the with below, past this refusal
    except OSError as error:
        raise CliError(f"cannot read {path}: {error.strerror}") from None
    with file:
        yield file


def taken_lines(scanner: LineScanner) -> Iterator[bytes | None]:
    """The lines the scanner hands back, None for an overlong one."""
    while (taken := scanner.take_line()) is not None:
        line, too_long = taken
        yield None if too_long else line


def decompressed_lines(stream: BinaryIO, progress: Progress) -> Iterator[bytes | None]:
    """The lines of a stream, plain or compressed, as the native reader takes them
    from its input; a scanner that is never run applies nothing to its log."""
    scanner = LineScanner(
        StreamLog(),
        None,
        counted_readinto(stream, progress),
        "numbers",
        None,
        None,
        None,
        max_line_bytes=MAX_LINE_BYTES,
        jobs=1,
    )
    return taken_lines(scanner)


def counted_readinto(stream: BinaryIO, progress: Progress) -> Callable[[memoryview], int]:
    """The stream's readinto for the native reader, which asks for more than a
    stream buffers: bytes already in the stream's buffer (its first ones, peeked at
    to tell the kind of input) come back first and alone, as read1 returns them,
    since readinto1 would wait on a pipe for more before returning them."""
    buffered = cast(io.BufferedIOBase, stream)
    pending = True

    def readinto(buffer: memoryview) -> int:
        nonlocal pending
        if pending:
            pending = False
            data = buffered.read1(len(buffer))
            count = len(data)
            buffer[:count] = data
        else:
            count = buffered.readinto1(buffer)
        progress.advance(count)
        return count

    return readinto


class _Available(io.RawIOBase):
    """A stream read for the bytes it has now, not for a full buffer, so that
    each line of a slow stream is taken as soon as it comes; its first bytes are
    read ahead to tell compressed input."""

    def __init__(self, stream: BinaryIO) -> None:
        self._stream = cast(io.BufferedIOBase, stream)
        head = b""
        # Only as far as a magic number may go: a short first line is not held back.
        while _compressed_prefix(head) and (part := self._stream.read1(4 - len(head))):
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


def _compressed_prefix(head: bytes) -> bool:
    """Whether `head` is shorter than a magic number that it begins."""
    return any(len(head) < len(magic) and magic.startswith(head) for magic in COMPRESSED)


def live_lines(stream: BinaryIO, progress: Progress) -> Iterator[bytes | None]:
    """The lines of a stream, plain or compressed, each taken as soon as it comes."""
    raw = _Available(stream)
    reader = cast(BinaryIO, io.BufferedReader(raw))
    if raw.head.startswith(COMPRESSED):
        return decompressed_lines(reader, progress)
    return raw_lines(reader, progress)
