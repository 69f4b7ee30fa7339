"""Equality and merging through operators, for the sketch classes.

`a == b` when both have the same settings and contents (what their saved states
hold); `a + b` is a new merged object and `a += b` merges b into a; `0 + a` is a
copy of a, so that sum(logs) works beside sum(logs, start=...). An object of the
extension's own class takes part as a torvane one does. The objects change, so
they are not hashable.
"""

from __future__ import annotations

import math
from typing import Any, Self, cast

import _torvane_cpp
from torvane import _native
from torvane._binary import SKETCH_TYPES, Sketch


class Merging:
    """==, +, += and sum() over objects of one sketch class."""

    __hash__ = None  # type: ignore[assignment]

    def _sketch(self) -> Sketch:
        # Mixed only into subclasses of the extension's classes.
        return cast(Sketch, self)

    def _peer(self, other: object) -> Sketch | None:
        """`other` when it is of this object's extension class, else None."""
        base = next(cls for cls in SKETCH_TYPES if isinstance(self, cls))
        return other if isinstance(other, base) else None

    def __eq__(self, other: object) -> bool:
        peer = self._peer(other)
        if peer is None:
            return NotImplemented
        return _native.equal(self._sketch(), peer)

    def __add__(self, other: object) -> Self:
        peer = self._peer(other)
        if peer is None:
            return NotImplemented
        return self._merged(self._sketch(), peer)

    def __radd__(self, other: object) -> Self:
        # sum() starts from the int 0.
        if type(other) is int and other == 0:
            return self._merged(self._sketch())
        peer = self._peer(other)
        if peer is None:
            return NotImplemented
        return self._merged(peer, self._sketch())

    def __iadd__(self, other: object) -> Self:
        peer = self._peer(other)
        if peer is None:
            return NotImplemented
        cast(Any, self).merge(peer)
        return self

    def _merged(self, *parts: Sketch) -> Self:
        """A new object of this class, holding `parts` merged in order. The merges
        refuse what merge() refuses, and leave every part as it was."""
        result = cast(Any, type(self))(**_native.settings(self._sketch()))
        for part in parts:
            result.merge(part)
        return cast(Self, result)


type SpecifiedSketch = (
    _torvane_cpp.DDSketch
    | _torvane_cpp.HyperLogLog
    | _torvane_cpp.CountMinSketch
    | _torvane_cpp.StreamLog
)


class SettingsRepr:
    """A repr naming the constructor's settings, then how much the sketch holds."""

    def __repr__(self) -> str:
        # Mixed only into the classes of _torvane_cpp.
        sketch = cast(SpecifiedSketch, self)
        settings = ", ".join(
            f"{name}={value!r}" for name, value in _native.settings(sketch).items()
        )
        return f"{type(self).__name__}({settings}, {_size(sketch)})"


def _size(sketch: SpecifiedSketch) -> str:
    if isinstance(sketch, _torvane_cpp.DDSketch):
        held = f"count={sketch.count()}"
    elif isinstance(sketch, _torvane_cpp.HyperLogLog):
        # Rounded half up, as StreamLog.unique_count rounds the same estimate.
        held = f"estimate={math.floor(sketch.estimate() + 0.5)}"
    elif isinstance(sketch, _torvane_cpp.CountMinSketch):
        held = f"total_count={sketch.total_count()}"
    else:
        held = f"total_events={sketch.total_events()}"
    return f"{held}, memory_bytes={sketch.memory_bytes()}"
