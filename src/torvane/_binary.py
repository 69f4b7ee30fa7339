"""The binary state of every class: to_bytes, from_bytes, and pickling on them.

The layout is described in docs/binary-format.md. Pickle, copy and deepcopy all
go through it, so any object that can be built can be sent to another process
and back.
"""

from __future__ import annotations

from collections.abc import Buffer, Callable
from typing import Self, cast

import _torvane_cpp
from torvane import _native

type Sketch = (
    _torvane_cpp.DDSketch
    | _torvane_cpp.HyperLogLog
    | _torvane_cpp.CountMinSketch
    | _torvane_cpp.StreamLog
    | _native.FrequentEvents
)


class BinaryState:
    """Mixed into each package class, before its _torvane_cpp base."""

    __slots__ = ()

    def to_bytes(self) -> bytes:
        """The compact binary state: settings and contents, checksummed."""
        return _native.to_bytes(self._as_sketch())

    @classmethod
    def from_bytes(cls, data: Buffer) -> Self:
        """Rebuild an object from to_bytes output (any bytes-like object), after
        checking its checksum, its layout and every invariant of its contents."""
        restored = cls()
        _native.from_bytes(restored._as_sketch(), data)
        return restored

    # Unpickled as a new object of the class, loaded in place by __setstate__:
    # one call each, with the bytes handed over as they are.
    def __reduce__(self) -> tuple[type[Self], tuple[()], bytes]:
        return type(self), (), self.to_bytes()

    def __setstate__(self, state: Buffer) -> None:
        _native.from_bytes(self._as_sketch(), state)

    def _as_sketch(self) -> Sketch:
        assert isinstance(self, SKETCH_TYPES)
        return self


SKETCH_TYPES = (
    _torvane_cpp.DDSketch,
    _torvane_cpp.HyperLogLog,
    _torvane_cpp.CountMinSketch,
    _torvane_cpp.StreamLog,
    _native.FrequentEvents,
)


def reducer_for(
    package_class: type[BinaryState],
) -> Callable[[Sketch], tuple[Callable[[bytes], Sketch], tuple[bytes]]]:
    """The copyreg reducer of a _torvane_cpp class: its objects travel as their
    binary state and come back as the package's class."""
    # Every package class derives from the _torvane_cpp class it stands for.
    load = cast(Callable[[bytes], Sketch], package_class.from_bytes)

    def reduce(sketch: Sketch) -> tuple[Callable[[bytes], Sketch], tuple[bytes]]:
        return load, (_native.to_bytes(sketch),)

    return reduce
