"""The classes users import from torvane: the extension's classes, extended.

Each is a subclass of its _torvane_cpp class, so the specified methods run at the
extension's speed, and anything that takes a torvane object also takes the
extension's own.
"""

from __future__ import annotations

import sys
from typing import Any, Self

import _torvane_cpp
from torvane import _json_state, _native
from torvane._binary import BinaryState, Sketch
from torvane._ingest import (
    CountMinSketchIngest,
    DDSketchIngest,
    HyperLogLogIngest,
    StreamLogIngest,
)
from torvane._protocols import Merging, SettingsRepr
from torvane._queries import LatencyQueries, StreamLogQueries


class DDSketch(
    DDSketchIngest, BinaryState, LatencyQueries, Merging, SettingsRepr, _torvane_cpp.DDSketch
):
    __doc__ = _torvane_cpp.DDSketch.__doc__
    __module__ = "torvane"


class HyperLogLog(HyperLogLogIngest, BinaryState, Merging, SettingsRepr, _torvane_cpp.HyperLogLog):
    __doc__ = _torvane_cpp.HyperLogLog.__doc__
    __module__ = "torvane"


class CountMinSketch(
    CountMinSketchIngest, BinaryState, Merging, SettingsRepr, _torvane_cpp.CountMinSketch
):
    __doc__ = _torvane_cpp.CountMinSketch.__doc__
    __module__ = "torvane"


class StreamLog(StreamLogIngest, BinaryState, StreamLogQueries, Merging, _torvane_cpp.StreamLog):
    __doc__ = _torvane_cpp.StreamLog.__doc__
    __module__ = "torvane"

    @classmethod
    def from_dict(cls, state: dict[str, Any]) -> Self:
        """Rebuild a log from its saved state, after checking every field."""
        log = cls()
        _native.assign(log, _torvane_cpp.StreamLog.from_dict(state))
        return log

    def to_json(self) -> str:
        """The state dictionary as compact JSON."""
        return _json_state.compact(self.to_dict())

    @classmethod
    def from_json(cls, data: str | bytes | bytearray) -> Self:
        """Rebuild a log from to_json output, refusing any other text with a
        ValueError that names the field at fault."""
        return _json_state.from_json(cls, data)


# Each _torvane_cpp class and the package class its objects come back as.
PACKAGE_CLASSES: dict[type[Sketch], type[BinaryState]] = {
    _torvane_cpp.DDSketch: DDSketch,
    _torvane_cpp.HyperLogLog: HyperLogLog,
    _torvane_cpp.CountMinSketch: CountMinSketch,
    _torvane_cpp.StreamLog: StreamLog,
}


def stream_log_size(log: _torvane_cpp.StreamLog) -> int:
    return sys.getsizeof(log) + log.memory_bytes()
