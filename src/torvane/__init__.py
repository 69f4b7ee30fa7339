"""Constant-memory streaming analytics: quantiles, distinct counts, event frequencies."""

import copyreg
import sys
from collections.abc import Callable
from importlib.metadata import version
from typing import Any

from _torvane_cpp import CountMinSketch, DDSketch, HyperLogLog, StreamLog

from torvane.facade import _check_restorable_table

__all__ = ["DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog"]

# The installed distribution's metadata, so pyproject.toml stays the one place
# that names the version.
__version__ = version("torvane")


def _restore_stream_log(state: dict[str, Any]) -> StreamLog:
    return StreamLog.from_dict(state)


def _reduce_stream_log(
    log: StreamLog,
) -> tuple[Callable[[dict[str, Any]], StreamLog], tuple[dict[str, Any]]]:
    # The events figure, 72 + 8 * depth * (width + 1) bytes, is at most 16 bytes
    # per counter: a table far too large is refused before to_dict copies it
    # into Python, and the exact count is checked on the copy.
    _check_restorable_table((log.memory_breakdown()["events"] - 72) // 16)
    state = log.to_dict()
    _check_restorable_table(state["events"]["width"] * state["events"]["depth"])
    return _restore_stream_log, (state,)


# The extension classes define no pickling of their own; a StreamLog travels
# (pickle, copy, deepcopy, process pools, Dask) as its saved state.
copyreg.pickle(StreamLog, _reduce_stream_log)


def _register_dask_sizeof(sizeof: Any) -> None:
    """Dask calls this through the "dask.sizeof" entry point. Its default measure,
    sys.getsizeof, sees only the Python wrapper of a StreamLog, so the scheduler
    would take tens of kilobytes of sketches for a few bytes."""
    sizeof.register(StreamLog, _stream_log_size)


def _stream_log_size(log: StreamLog) -> int:
    return sys.getsizeof(log) + log.memory_bytes()
