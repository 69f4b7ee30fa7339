"""The classes users import from torvane: the extension's classes, extended.

Each is a subclass of its _torvane_cpp class, so the specified methods run at the
extension's speed, and anything that takes a torvane object also takes the
extension's own.
"""

from __future__ import annotations

import sys
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Self

import _torvane_cpp
from torvane import _json_state, _native
from torvane._arguments import DEFAULT_FREQUENT_CAPACITY, frequent_capacity, name_bytes, name_count
from torvane._binary import BinaryState, Sketch
from torvane._ingest import (
    CountMinSketchIngest,
    DDSketchIngest,
    HyperLogLogIngest,
    StreamLogIngest,
)
from torvane._protocols import Merging, SettingsRepr
from torvane._pure.frequent_events import FrequentItem, frequent_repr, top_items
from torvane._queries import LatencyQueries, StreamLogQueries

if TYPE_CHECKING:
    from torvane._native import _Arrow as Arrow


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


class FrequentEvents(BinaryState, Merging, _native.FrequentEvents):
    """The most frequent names of a stream, in at most `capacity` counters.

    With N the total count added (merged sketches' included), every name counted more
    than N / (capacity + 1) times is kept, and a kept name's count lies within
    [lower, upper], where upper - lower == maximum_error <= N / (capacity + 1). A name
    is kept as its first 256 bytes of UTF-8, cut back to a whole character: names
    equal in those bytes share a counter.
    """

    __module__ = "torvane"

    def __init__(self, capacity: int = DEFAULT_FREQUENT_CAPACITY) -> None:
        super().__init__(frequent_capacity(capacity))

    def add(self, name: str | bytes, count: int = 1) -> None:
        """Count name count times."""
        super().add(name_bytes(name, "add"), name_count(count))

    def add_batch(self, names: Iterable[str | bytes] | Arrow) -> None:
        """Count each name once: an iterable, a NumPy, pandas or polars column, or an
        Arrow string column; all or nothing. A null refuses the batch (ValueError
        naming its position)."""
        _native.frequent_add_batch(self, names)

    def merge(self, other: _native.FrequentEvents) -> None:
        """Add the counts of other, of the same capacity."""
        if not isinstance(other, _native.FrequentEvents):
            raise TypeError(f"merge(): other must be a FrequentEvents, not {other!r}")
        super().merge(other)

    def top(self, k: int | None = None) -> list[FrequentItem]:
        """The k most frequent names kept (all for None), the largest lower bound
        first, ties by name: (name, lower, upper) each."""
        return top_items([FrequentItem(*item) for item in self.items()], k)

    def __repr__(self) -> str:
        return frequent_repr(
            type(self).__name__, self.capacity, self.total, self.maximum_error, len(self)
        )


# Each _torvane_cpp class and the package class its objects come back as.
PACKAGE_CLASSES: dict[type[Sketch], type[BinaryState]] = {
    _torvane_cpp.DDSketch: DDSketch,
    _torvane_cpp.HyperLogLog: HyperLogLog,
    _torvane_cpp.CountMinSketch: CountMinSketch,
    _torvane_cpp.StreamLog: StreamLog,
}


def stream_log_size(log: _torvane_cpp.StreamLog) -> int:
    return sys.getsizeof(log) + log.memory_bytes()
