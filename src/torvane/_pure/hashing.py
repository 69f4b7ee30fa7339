"""The item hashes of the C++ core (core/hashing.hpp), bit for bit."""

from __future__ import annotations

from torvane._arguments import MASK64

_FNV_OFFSET = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3


def fnv1a(data: bytes) -> int:
    h = _FNV_OFFSET
    for byte in data:
        h = ((h ^ byte) * _FNV_PRIME) & MASK64
    return h


def fmix64(h: int) -> int:
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & MASK64
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & MASK64
    return h ^ (h >> 33)


def item_hash(data: bytes) -> int:
    return fmix64(fnv1a(data))


def integer_bytes(value: int) -> bytes:
    return value.to_bytes(8, "little")
