"""Resident memory stays flat over 10^5 rounds of what a long-running service
does with StreamLogs: build, feed, merge, save, restore, and have calls and
saved states refused. A leak of even a few bytes a round in the C++ core, the
bindings or their error paths would show as megabytes.

Skipped under the sanitizer build: its allocator holds freed memory back on
purpose, and the sanitized C++ suites and fuzzers check for leaks themselves.
"""

import gc
import os

import pytest

from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog

pytestmark = pytest.mark.skipif(
    os.environ.get("TORVANE_SANITIZED") == "1",
    reason="the sanitizer's allocator holds freed memory back; it checks leaks itself",
)

ROUNDS = 100_000
WARM_UP = 10_000
ALLOWED_GROWTH = 1 << 20

SMALL = dict(hll_precision=4, cms_width=8, cms_depth=2)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def refused(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError("the call was not refused")


def service_round(i, refused_states, mismatched):
    log = StreamLog(**SMALL)
    log.add_batch([1.5, -2.0, 0.0, float(i % 1000)])
    log.add_latency(3.0)
    log.add_event("checkout", 2)
    log.add_event(i, 1)
    log.add_unique(i)
    log.add_unique("user")
    other = StreamLog(**SMALL)
    other.add_latency(-1.0)
    log.merge(other)
    restored = StreamLog.from_dict(log.to_dict())
    restored.stats(), restored.memory_breakdown(), repr(restored)

    for state in refused_states:
        refused(ValueError, StreamLog.from_dict, state)
    refused(ValueError, restored.merge, mismatched)
    refused(ValueError, restored.add_event, "checkout", 0)
    refused(TypeError, restored.add_batch, [1.0, "2.0"])
    refused(ValueError, restored.add_latency, 27 * 5e-324)  # too coarse for its bin

    sketch = DDSketch()
    sketch.add_batch([1.0, 2.0])
    sketch.merge(sketch)
    refused(ValueError, sketch.merge, DDSketch(0.02))
    distinct = HyperLogLog(4)
    distinct.add_string("x")
    refused(ValueError, distinct.merge, HyperLogLog(5))
    counts = CountMinSketch(8, 2)
    counts.add_int(i, 3)
    refused(ValueError, counts.add_int, i, -1)


def test_resident_memory_stays_flat():
    # One refused by the Python backend, whose exception crosses the bindings;
    # one refused by the C++ reader after the backend has read it whole.
    refused_states = [
        StreamLog(**SMALL).to_dict() | dict(version=2),
        StreamLog(**SMALL).to_dict() | dict(deterministic=True),
    ]
    mismatched = StreamLog(relative_accuracy=0.02, **SMALL)

    def run(rounds, start):
        for i in range(start, start + rounds):
            service_round(i, refused_states, mismatched)
        gc.collect()
        return resident_bytes()

    after_warm_up = run(WARM_UP, 0)
    after_all = run(ROUNDS - WARM_UP, WARM_UP)
    assert after_all - after_warm_up <= ALLOWED_GROWTH
