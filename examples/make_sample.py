"""Writes the sample request log that `make demo` summarises.

    python examples/make_sample.py OUT [--requests N]

One JSON object per line: time, endpoint, status, latency_ms and user_id, for a
web shop's API. Latencies are log-normal around each endpoint's own median with
a slow tail; a few users make most of the requests. The same seed gives the same
file byte for byte, so the output that the README shows stays true.
"""

import argparse
import json
import math
import os
import random
from pathlib import Path

SEED = 20240611
START_TIME = 1_718_064_000.0  # 2024-06-11 00:00 UTC
USERS = 20_000

# endpoint: (share of the traffic, median latency in ms)
ENDPOINTS = {
    "GET /api/search": (30, 38.0),
    "GET /api/products": (25, 17.0),
    "GET /api/cart": (14, 11.0),
    "GET /api/user": (10, 8.0),
    "POST /api/cart": (8, 24.0),
    "POST /api/login": (5, 65.0),
    "POST /api/checkout": (4, 140.0),
    "GET /healthz": (4, 1.2),
}


def requests(count: int, seed: int = SEED):
    rng = random.Random(seed)
    names = list(ENDPOINTS)
    shares = [share for share, _ in ENDPOINTS.values()]
    now = START_TIME
    for _ in range(count):
        now += rng.expovariate(40.0)  # about 40 requests a second
        endpoint = rng.choices(names, shares)[0]
        latency = rng.lognormvariate(math.log(ENDPOINTS[endpoint][1]), 0.45)
        if rng.random() < 0.01:
            latency *= rng.uniform(8.0, 30.0)  # a cold cache or a lock wait
        yield {
            "time": round(now, 3),
            "endpoint": endpoint,
            "status": 500 if rng.random() < 0.004 else 200,
            "latency_ms": round(latency, 3),
            # Squaring a uniform draw favours low ids: some users come back often.
            "user_id": f"u{int(USERS * rng.random() ** 2):05d}",
        }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path, help="the file to write")
    parser.add_argument("--requests", type=int, default=50_000, metavar="N")
    args = parser.parse_args()

    args.out.parent.mkdir(parents=True, exist_ok=True)
    # Written aside and renamed, so an interrupted run leaves no partial sample
    # that make would take as up to date.
    partial = args.out.with_name(args.out.name + ".partial")
    with partial.open("w", encoding="utf-8") as file:
        for request in requests(args.requests):
            file.write(json.dumps(request) + "\n")
    os.replace(partial, args.out)


if __name__ == "__main__":
    main()
