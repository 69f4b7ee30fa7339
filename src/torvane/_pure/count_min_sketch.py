"""The event counts, as core/count_min_sketch.hpp/.cpp builds them."""

from __future__ import annotations

import operator
from array import array

from torvane._arguments import I64_MAX, MASK64, MAX_TABLE_SIZE, U64_MAX
from torvane._pure.hashing import fmix64

# CountMinSketch::memory_bytes(): a fixed part (CountMinSketch::kFixedMemory), then 8 bytes per counter and per seed.
FIXED_MEMORY = 72
_COUNTER_BYTES = 8
_SEED_BYTES = 8


def _row_seeds(depth: int) -> list[int]:
    """SplitMix64 from 42: the seeds depend on the depth alone."""
    seeds: list[int] = []
    state = 42
    for _ in range(depth):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        seeds.append(z ^ (z >> 31))
    return seeds


def _zero_table(size: int) -> array[int]:
    if size > MAX_TABLE_SIZE:
        raise ValueError("cannot create std::vector larger than max_size()")
    return array("q", [0]) * size


class PythonCountMinSketch:
    """Count-Min table of depth rows by width signed 64-bit counters, row-major."""

    __slots__ = ("_seeds", "depth", "table", "total_count", "width")

    def __init__(self, width: int = 2048, depth: int = 5) -> None:
        if width == 0 or depth == 0:
            raise ValueError("CountMinSketch: width and depth must be > 0")
        if width * depth > U64_MAX:
            raise ValueError("CountMinSketch: width * depth overflows size_t")
        self.width = width
        self.depth = depth
        self.total_count = 0
        self.table = _zero_table(width * depth)
        self._seeds = _row_seeds(depth)

    def copy(self) -> PythonCountMinSketch:
        twin = PythonCountMinSketch.__new__(PythonCountMinSketch)
        twin.width, twin.depth, twin.total_count = self.width, self.depth, self.total_count
        twin.table = array("q", self.table)
        twin._seeds = self._seeds
        return twin

    def _cells(self, key: int) -> list[int]:
        width = self.width
        return [row * width + fmix64(key ^ seed) % width for row, seed in enumerate(self._seeds)]

    def add(self, key: int, count: int) -> None:
        """Adds a count the caller has checked to be positive."""
        if self.total_count > I64_MAX - count:
            raise OverflowError("CountMinSketch: total_count overflow")
        # Every row sums to the total and no counter is negative, so no counter can pass
        # the limit once the total has passed the check above.
        for cell in self._cells(key):
            self.table[cell] += count
        self.total_count += count

    def estimate(self, key: int) -> int:
        return min(self.table[cell] for cell in self._cells(key))

    def merge(self, other: PythonCountMinSketch) -> None:
        if self.width != other.width or self.depth != other.depth:
            raise ValueError("CountMinSketch::merge: width and depth must match")
        if self.total_count > I64_MAX - other.total_count:
            raise OverflowError("CountMinSketch: total_count overflow during merge")
        self.table = array("q", map(operator.add, self.table, other.table))
        self.total_count += other.total_count

    def reset(self) -> None:
        self.table = _zero_table(len(self.table))
        self.total_count = 0

    def memory_bytes(self) -> int:
        return FIXED_MEMORY + _COUNTER_BYTES * len(self.table) + _SEED_BYTES * self.depth

    def rows(self) -> list[list[int]]:
        width = self.width
        return [
            self.table[start : start + width].tolist() for start in range(0, len(self.table), width)
        ]

    def restore_table(self, total: int, table: array[int]) -> None:
        """All or nothing, taking the table as it is; the seeds stay, since they depend
        on depth alone. The dimensions are not compared: the owner builds the sketch
        with the state's."""
        if len(table) != len(self.table):
            raise ValueError("Cannot restore state: table size mismatch")
        if total < 0:
            raise ValueError("Cannot restore state with negative total_count")
        width = self.width
        for start in range(0, len(table), width):
            row_sum = 0
            for counter in table[start : start + width]:
                if counter < 0:
                    raise ValueError("Cannot restore state with negative counts in CMS table")
                if counter > I64_MAX - row_sum:
                    raise ValueError("Cannot restore state with overflowing CMS row")
                row_sum += counter
            if row_sum != total:
                raise ValueError("Cannot restore state whose CMS row sums differ from total_count")
        self.table = table
        self.total_count = total
