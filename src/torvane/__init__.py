"""Constant-memory streaming analytics: quantiles, distinct counts, event frequencies."""

import copyreg

from _torvane_cpp import CountMinSketch, DDSketch, HyperLogLog, StreamLog

__all__ = ["DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog"]


def _restore_stream_log(state: dict) -> StreamLog:
    return StreamLog.from_dict(state)


def _reduce_stream_log(log: StreamLog) -> tuple:
    return _restore_stream_log, (log.to_dict(),)


# The extension classes define no pickling of their own; a StreamLog travels
# (pickle, copy, deepcopy, process pools, Dask) as its saved state.
copyreg.pickle(StreamLog, _reduce_stream_log)
