"""Native helpers of the torvane package, on _torvane_cpp objects."""

from _torvane_cpp import StreamLog

def assign(target: StreamLog, source: StreamLog) -> None:
    """Replace the settings and contents of target with those of source."""
