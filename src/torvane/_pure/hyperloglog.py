"""The distinct count, as core/hyperloglog.hpp/.cpp builds it."""

from __future__ import annotations

import math
from collections.abc import Iterable

from torvane._arguments import MASK64, MAX_PRECISION, MIN_PRECISION
from torvane._pure.hashing import integer_bytes, item_hash

_INVERSE_POWERS = tuple(math.ldexp(1.0, -rank) for rank in range(65))


class PythonHyperLogLog:
    """Distinct-count estimator in 2^precision one-byte registers."""

    __slots__ = ("precision", "registers")

    def __init__(self, precision: int = 14) -> None:
        if not MIN_PRECISION <= precision <= MAX_PRECISION:
            raise ValueError("HyperLogLog: precision must be in [4, 18]")
        self.precision = precision
        self.registers = bytearray(1 << precision)

    def copy(self) -> PythonHyperLogLog:
        twin = PythonHyperLogLog(self.precision)
        twin.registers = self.registers.copy()
        return twin

    def add_int(self, number: int) -> None:
        self._add_hash(item_hash(integer_bytes(number)))

    def add_string(self, item: bytes) -> None:
        self._add_hash(item_hash(item))

    def add_hashes(self, hashes: Iterable[int]) -> None:
        """Item hashes as item_hash() gives them, e.g. hashed ahead in bulk."""
        for h in hashes:
            self._add_hash(h)

    def _add_hash(self, h: int) -> None:
        index = h >> (64 - self.precision)
        rest = (h << self.precision) & MASK64
        # All remaining bits zero: the rank is capped at the bits the index left over.
        rank = 65 - rest.bit_length() if rest else 65 - self.precision
        self.registers[index] = max(self.registers[index], rank)

    def estimate(self) -> float:
        m = len(self.registers)
        if m == 16:
            alpha = 0.673
        elif m == 32:
            alpha = 0.697
        elif m == 64:
            alpha = 0.709
        else:
            alpha = 0.7213 / (1.0 + 1.079 / m)
        # A plain loop, not sum(): sum() compensates rounding since Python 3.12, and the
        # C++ core adds the terms one by one in register order.
        z = 0.0
        for register in self.registers:
            z += _INVERSE_POWERS[register]
        raw = ((alpha * m) * m) / z
        zeros = self.registers.count(0)
        if raw <= 2.5 * m and zeros > 0:
            return m * math.log(m / zeros)
        return raw

    def merge(self, other: PythonHyperLogLog) -> None:
        if self.precision != other.precision:
            raise ValueError("HyperLogLog::merge: precision mismatch")
        self.registers = bytearray(map(max, self.registers, other.registers))

    def reset(self) -> None:
        self.registers = bytearray(len(self.registers))

    def memory_bytes(self) -> int:
        return len(self.registers)

    def restore_registers(self, registers: bytes | bytearray) -> None:
        """All or nothing. The precision is not compared: the owner builds the sketch
        with the state's precision."""
        if len(registers) != len(self.registers):
            raise ValueError("Cannot restore state with mismatched register count")
        if max(registers) > 65 - self.precision:
            raise ValueError("Cannot restore state with invalid register values")
        self.registers = bytearray(registers)
