"""Streams a synthetic latency series through a DDSketch and prints what it knows.

A million request latencies (log-normal, in milliseconds, with a slow tail) go
in one at a time; the sketch answers percentiles within 1 % of the exact value
while holding a few kilobytes, however long the stream runs.
"""

import random
import time

from torvane import DDSketch

N = 1_000_000


def synthetic_latencies(n: int, seed: int = 7):
    rng = random.Random(seed)
    for _ in range(n):
        value = rng.lognormvariate(3.0, 0.6)  # median about 20 ms
        if rng.random() < 0.01:
            value *= 20  # a slow tail: one request in a hundred hits a cold path
        yield value


def main() -> None:
    sketch = DDSketch(relative_accuracy=0.01)
    started = time.perf_counter()
    for value in synthetic_latencies(N):
        sketch.add(value)
    elapsed = time.perf_counter() - started

    print(f"latencies streamed : {sketch.count():,} in {elapsed:.2f} s")
    print(f"min / max          : {sketch.min():.3f} ms / {sketch.max():.3f} ms")
    for label, q in [("p50", 0.5), ("p90", 0.9), ("p99", 0.99), ("p99.9", 0.999)]:
        print(f"{label:<19}: {sketch.quantile(q):.3f} ms")
    print(
        f"sketch memory      : {sketch.memory_bytes():,} bytes "
        f"(the raw series would take {8 * N:,})"
    )


if __name__ == "__main__":
    main()
