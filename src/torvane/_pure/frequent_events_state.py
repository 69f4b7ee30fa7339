"""The binary state of a FrequentEvents, as core/frequent_events_state.cpp writes it.

One section, "frequent events": capacity (u64), total (i64), maximum error (i64), the
number of names (u64), then per name, by name, its length (u16), its bytes and its
lower bound (i64); docs/binary-format.md has it byte by byte. The refusals and their
order are the core reader's.
"""

from __future__ import annotations

import struct
from collections.abc import Buffer, Callable

from torvane._pure.binary_state import FREQUENT_EVENTS, opened, refuse, sealed, section_bytes

_FIELDS = struct.Struct("<QqqQ")
_LENGTH = struct.Struct("<H")
_COUNT = struct.Struct("<q")
# Each name takes at least its length and its counter.
_NAME_FIELDS = _LENGTH.size + _COUNT.size

type Counters = list[tuple[bytes, int]]


def frequent_events_bytes(capacity: int, total: int, error: int, counters: Counters) -> bytes:
    names = b"".join(
        _LENGTH.pack(len(name)) + name + _COUNT.pack(count) for name, count in counters
    )
    body = _FIELDS.pack(capacity, total, error, len(counters)) + names
    return sealed(FREQUENT_EVENTS, 0, section_bytes(body))


def read_frequent_events(
    data: Buffer, fault_of: Callable[[int, int, int, Counters], str]
) -> tuple[int, int, int, Counters]:
    """Capacity, total, maximum error and the (name, lower bound) pairs of a state,
    its layout checked, then its contents by fault_of (the sketch's own checks)."""
    _, sections = opened(memoryview(data).cast("B"), FREQUENT_EVENTS)
    section = sections.section("frequent events")
    capacity, total, error, names = (int(value) for value in section.unpack(_FIELDS))
    if names > section.remaining() // _NAME_FIELDS:
        raise refuse(f"the frequent events section declares {names} names, more than it holds")
    counters: Counters = []
    for _ in range(names):
        length = int(section.unpack(_LENGTH)[0])
        name = bytes(section.take(length))
        counters.append((name, int(section.unpack(_COUNT)[0])))
    section.expect_end()
    sections.expect_end()
    fault = fault_of(capacity, total, error, counters)
    if fault:
        raise refuse(fault)
    return capacity, total, error, counters
