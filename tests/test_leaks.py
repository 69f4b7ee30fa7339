"""Resident memory stays flat over 10^5 rounds of what a long-running service
does with StreamLogs: build, feed, merge, save, restore, and have calls and
saved states refused. A leak of even a few bytes a round in the C++ core, the
bindings or their error paths would show as megabytes.

Each measurement runs in an interpreter of its own, which this file is the main
module of: memory that other tests freed would take in a leak unseen, and threads
they left running would add growth of their own.

Skipped under the sanitizer build: its allocator holds freed memory back on
purpose, and the sanitized C++ suites and fuzzers check for leaks themselves.
"""

import gc
import os
import subprocess
import sys

import pytest

from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog

pytestmark = pytest.mark.skipif(
    os.environ.get("TORVANE_SANITIZED") == "1",
    reason="the sanitizer's allocator holds freed memory back; it checks leaks itself",
)

WARM_UP = 10_000
MEASURED = 90_000
ALLOWED_GROWTH = 1 << 20
# A leak gains resident memory in every measurement alike; a step that another
# process or the allocator causes now and then (3 MB once, on a loaded machine)
# does not come back. The least growth of a few measurements is held to the bound.
MEASUREMENTS = 3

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


def growth(round_, start, rounds):
    """Resident memory gained over rounds of round_(i), each object freed."""
    before = resident_bytes()
    for i in range(start, start + rounds):
        round_(i)
    gc.collect()
    return resident_bytes() - before


def least_growth(round_):
    """The least growth of up to MEASUREMENTS measurements after a warm-up, which
    end at the first within the bound."""
    growth(round_, 0, WARM_UP)
    growths = []
    for start in range(WARM_UP, WARM_UP + MEASUREMENTS * MEASURED, MEASURED):
        growths.append(growth(round_, start, MEASURED))
        if growths[-1] <= ALLOWED_GROWTH:
            break
    return min(growths)


def service_rounds():
    # One refused by the Python backend, whose exception crosses the bindings;
    # one refused by the C++ reader after the backend has read it whole.
    refused_states = [
        StreamLog(**SMALL).to_dict() | dict(version=2),
        StreamLog(**SMALL).to_dict() | dict(deterministic=True),
    ]
    mismatched = StreamLog(relative_accuracy=0.02, **SMALL)
    return lambda i: service_round(i, refused_states, mismatched)


def rounds_keeping_100_bytes_each():
    kept = []
    return lambda i: kept.append(bytes(100))


def rounds_keeping_4_mb_once():
    kept = []

    def round_(i):
        if i == WARM_UP + 1:
            kept.append(b"\1" * (4 << 20))

    return round_


ROUNDS = {
    "service": service_rounds,
    "a-leak-of-100-bytes-a-round": rounds_keeping_100_bytes_each,
    "a-step-of-4-mb-once": rounds_keeping_4_mb_once,
}


def least_growth_in_a_new_process(rounds):
    result = subprocess.run(
        [sys.executable, __file__, rounds], capture_output=True, text=True, timeout=600, check=False
    )
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def test_resident_memory_stays_flat():
    assert least_growth_in_a_new_process("service") <= ALLOWED_GROWTH


@pytest.mark.parametrize(
    "rounds, found", [("a-leak-of-100-bytes-a-round", True), ("a-step-of-4-mb-once", False)]
)
def test_a_leak_is_found_and_a_step_once_is_not(rounds, found):
    assert (least_growth_in_a_new_process(rounds) > ALLOWED_GROWTH) is found


if __name__ == "__main__":
    print(least_growth(ROUNDS[sys.argv[1]]()))
