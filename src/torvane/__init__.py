"""Constant-memory streaming analytics: quantiles, distinct counts, event frequencies."""

import copyreg
from collections.abc import Callable
from importlib.metadata import version
from typing import Any

from _torvane_cpp import CountMinSketch, DDSketch, HyperLogLog, StreamLog

__all__ = ["DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog"]

# The installed distribution's metadata, so pyproject.toml stays the one place
# that names the version.
__version__ = version("torvane")


def _restore_stream_log(state: dict[str, Any]) -> StreamLog:
    return StreamLog.from_dict(state)


def _reduce_stream_log(
    log: StreamLog,
) -> tuple[Callable[[dict[str, Any]], StreamLog], tuple[dict[str, Any]]]:
    return _restore_stream_log, (log.to_dict(),)


# The extension classes define no pickling of their own; a StreamLog travels
# (pickle, copy, deepcopy, process pools, Dask) as its saved state.
copyreg.pickle(StreamLog, _reduce_stream_log)

