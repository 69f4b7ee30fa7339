"""Bulk ingestion on the package's classes: whole columns in one native call.

Every method here reads its input (any iterable, a NumPy array, or an Arrow
array, chunked array or stream through the Arrow PyCapsule interface) into a
private buffer, then applies it all or nothing: the result, and the error if
any, are those of a loop of single adds.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import _torvane_cpp
from torvane import _native
from torvane._pandas import numpy_floats

if TYPE_CHECKING:
    from torvane._native import _Counts as Counts
    from torvane._native import _Items as Items
    from torvane._native import _Values as Values


class StreamLogIngest(_torvane_cpp.StreamLog):
    """Events, identifiers and latencies in bulk."""

    def add_events(self, names: Items, counts: Counts | None = None) -> None:
        """Add one event per name (str, bytes or integer key), or counts[i] of names[i]
        when counts are given; all or nothing. A null in an Arrow column refuses the
        batch (ValueError naming its position)."""
        _native.add_events(self, names, counts)

    def add_uniques(self, items: Items) -> None:
        """Add every item (str, bytes or integer id) to the distinct count, all or
        nothing."""
        _native.add_uniques(self, items)

    def add_batch(self, values: Values, counts: Counts | None = None) -> None:
        """Add latencies from an iterable, a NumPy array or an Arrow column, each
        counts[i] times when counts are given (a count of 0 adds nothing); all or
        nothing. A value that add_latency would not take, or an array of a dtype
        other than bool, integer or float, raises TypeError naming its position."""
        _native.add_latencies(self, numpy_floats(values), counts)


class DDSketchIngest(_torvane_cpp.DDSketch):
    """Latencies in bulk, with counts."""

    def add_batch(self, values: Values, counts: Counts | None = None) -> None:
        """Add values from an iterable, a NumPy array or an Arrow column, each
        counts[i] times when counts are given (a count of 0 adds nothing); all or
        nothing. A value that add would not take, or an array of a dtype other than
        bool, integer or float, raises TypeError naming its position."""
        _native.add_latencies(self, numpy_floats(values), counts)


class CountMinSketchIngest(_torvane_cpp.CountMinSketch):
    """Items in bulk."""

    def add_batch(self, items: Items, counts: Counts | None = None) -> None:
        """Add every item (str, bytes or integer key), counts[i] times when counts are
        given; all or nothing."""
        _native.count_min_add_batch(self, items, counts)


class HyperLogLogIngest(_torvane_cpp.HyperLogLog):
    """Items in bulk."""

    def add_batch(self, items: Items) -> None:
        """Add every item (str, bytes or integer id) to the distinct count, all or
        nothing."""
        _native.hyperloglog_add_batch(self, items)
