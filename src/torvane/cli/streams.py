"""The standard streams of the command line: standard output, whose failure is
one line on standard error like every other, and standard error, whose failure
is lost."""

from __future__ import annotations

import errno
import io
import os
import sys
from typing import TextIO

from torvane.cli.errors import CliError


class ClosedStdout(io.TextIOBase):
    """Standard output of a process started with descriptor 1 closed, where Python
    leaves sys.stdout None: writing fails as a write to a closed descriptor does."""

    def write(self, text: str) -> int:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))


def stand_in_for_closed_streams() -> None:
    """Gives a closed standard output a stream whose writes fail, and a closed
    standard error the null device, since nobody could read a message there."""
    if sys.stdout is None:
        sys.stdout = ClosedStdout()
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w")  # noqa: SIM115 - open until the process ends


def write_stdout(text: str) -> None:
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        discard(sys.stdout)
        raise CliError(f"cannot write standard output: {error.strerror}") from None


def write_stderr(text: str) -> None:
    """A message on standard error. One that cannot be written (a full disk, a
    reader gone) is lost, as on a closed standard error, and the run goes on."""
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except OSError:
        discard(sys.stderr)


def discard(stream: TextIO) -> None:
    """Points a standard stream at the null device, so that the flush at exit
    neither fails again nor complains about what is still buffered."""
    if isinstance(stream, ClosedStdout):
        return  # it holds nothing, and descriptor 1 may be a file opened since
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, stream.fileno())
    os.close(null)
