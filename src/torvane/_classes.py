"""The classes users import from torvane: the extension's classes, extended.

Each is a subclass of its _torvane_cpp class, so the specified methods run at the
extension's speed, and anything that takes a torvane object also takes the
extension's own.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any, Self

import _torvane_cpp

from torvane import _native
from torvane._protocols import Merging, SettingsRepr
from torvane._queries import LatencyQueries
from torvane.facade import _check_restorable_table


class DDSketch(LatencyQueries, Merging, SettingsRepr, _torvane_cpp.DDSketch):
    __doc__ = _torvane_cpp.DDSketch.__doc__
    __module__ = "torvane"


class HyperLogLog(Merging, SettingsRepr, _torvane_cpp.HyperLogLog):
    __doc__ = _torvane_cpp.HyperLogLog.__doc__
    __module__ = "torvane"


class CountMinSketch(Merging, SettingsRepr, _torvane_cpp.CountMinSketch):
    __doc__ = _torvane_cpp.CountMinSketch.__doc__
    __module__ = "torvane"


class StreamLog(LatencyQueries, Merging, _torvane_cpp.StreamLog):
    __doc__ = _torvane_cpp.StreamLog.__doc__
    __module__ = "torvane"

    @classmethod
    def from_dict(cls, state: dict[str, Any]) -> Self:
        """Rebuild a log from its saved state, after checking every field."""
        log = cls()
        _native.assign(log, _torvane_cpp.StreamLog.from_dict(state))
        return log

    def __reduce__(self) -> tuple[Callable[[dict[str, Any]], StreamLog], tuple[dict[str, Any]]]:
        return _reduce_stream_log(self)


def _restore_stream_log(state: dict[str, Any]) -> StreamLog:
    return StreamLog.from_dict(state)


def _reduce_stream_log(
    log: _torvane_cpp.StreamLog,
) -> tuple[Callable[[dict[str, Any]], StreamLog], tuple[dict[str, Any]]]:
    # The events figure, 72 + 8 * depth * (width + 1) bytes, is at most 16 bytes
    # per counter: a table far too large is refused before to_dict copies it
    # into Python, and the exact count is checked on the copy.
    _check_restorable_table((log.memory_breakdown()["events"] - 72) // 16)
    state = log.to_dict()
    _check_restorable_table(state["events"]["width"] * state["events"]["depth"])
    return _restore_stream_log, (state,)


def _stream_log_size(log: _torvane_cpp.StreamLog) -> int:
    return sys.getsizeof(log) + log.memory_bytes()
