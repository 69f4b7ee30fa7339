"""Saved summaries written out by hand from docs/binary-format.md, field by field,
and the small logs and names sketches they hold."""

import struct

from torvane import FrequentEvents, StreamLog, _native

SMALL = dict(relative_accuracy=0.5, hll_precision=4, cms_width=4, cms_depth=2)
MINUTE = 60_000_000


# ---- the layout, written out by hand ----------------------------------------------------


def sealed(kind, sections, flags=0):
    body = b"".join(struct.pack("<Q", len(section)) + section for section in sections)
    head = b"\x89TVB" + struct.pack("<HBBQ", 1, kind, flags, 16 + len(body) + 4)
    return head + body + struct.pack("<I", _native.crc32c(head + body))


def resealed(data):
    """`data` with its length field and checksum made right again."""
    body = bytearray(data[:-4])
    body[8:16] = struct.pack("<Q", len(body) + 4)
    return bytes(body) + struct.pack("<I", _native.crc32c(body))


def text(encoded):
    return struct.pack("<I", len(encoded)) + encoded


def summary_state(log, names=None):
    return sealed(6, [log.to_bytes(), b"" if names is None else names.to_bytes()])


def keyed_file(keys, other=None, max_keys=10, other_records=0, by=b"service"):
    """keys: (the key's bytes, its kind-6 state)."""
    heading = struct.pack("<IQ", max_keys, other_records) + text(by)
    other = summary_state(small_log()) if other is None else other
    return sealed(7, [heading, other, *(text(key) + state for key, state in keys)])


def windowed_file(windows, late=None, interval=MINUTE, late_records=0, time=b"ts"):
    """windows: (the window's start, its kind-6 state)."""
    heading = struct.pack("<qQ", interval, late_records) + text(time)
    late = summary_state(small_log()) if late is None else late
    return sealed(8, [heading, late, *(struct.pack("<q", s) + state for s, state in windows)])


# ---- objects ----------------------------------------------------------------------------


def small_log(backend=StreamLog, latencies=(3.0, 40.0), events=(), **settings):
    log = backend(**{**SMALL, **settings})
    for value in latencies:
        log.add_latency(value)
    for name in events:
        log.add_event(name)
    log.add_unique("ann")
    return log


def names_of(events, capacity=4, backend=FrequentEvents):
    names = backend(capacity)
    for name in events:
        names.add(name)
    return names
