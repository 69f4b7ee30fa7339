"""Values at and next to bin boundaries are accepted, although rounding can put
their computed error a little past the relative accuracy, and land in the bin
that the C library's log gives: ceil(log(m) * multiplier), as Python's math.log
computes it.

Any faster or vectorised logarithm would move some of these values into a
neighbouring bin; the single add and both paths of the bulk add (the first
value of a bin, and a value whose bin is already occupied) are checked.
"""

import math
import struct
from collections import Counter

import numpy as np
import pytest

from torvane import DDSketch, StreamLog
from torvane.facade import _PythonStreamLog

ALPHAS = [1e-6, 1e-3, 0.01, 0.05, 0.1, 0.5, 0.99]


def multiplier(alpha):
    return 1.0 / math.log((1.0 + alpha) / (1.0 - alpha))


def expected_index(magnitude, alpha):
    return math.ceil(math.log(magnitude) * multiplier(alpha))


def neighbours(x, steps=2):
    """x and the doubles up to `steps` ulps either side of it."""
    out = [x]
    below = above = x
    for _ in range(steps):
        below, above = math.nextafter(below, 0.0), math.nextafter(above, math.inf)
        out += [below, above]
    return out


def as_bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def from_bits(n):
    return struct.unpack("<d", struct.pack("<q", n))[0]


def last_double_of_bin(near, alpha):
    """The largest double whose bin is that of near * (1 - 1e-9): found by
    bisection, so the next double up is the first of the next bin."""
    low, high = as_bits(near * (1 - 1e-9)), as_bits(near * (1 + 1e-9))
    index = expected_index(from_bits(low), alpha)
    assert expected_index(from_bits(high), alpha) == index + 1
    while high - low > 1:
        middle = (low + high) // 2
        if expected_index(from_bits(middle), alpha) == index:
            low = middle
        else:
            high = middle
    return from_bits(low)


def boundary_magnitudes(alpha):
    """For indexes spread from about 1e-300 to 1e300: the last double of each
    bin, the first of the next, and the representatives, with their neighbours."""
    gamma = (1.0 + alpha) / (1.0 - alpha)
    top = int(690 * multiplier(alpha))
    indexes = sorted({round(top * k / 40) for k in range(-40, 41)} | set(range(-3, 4)))
    points = []
    for i in indexes:
        points += [last_double_of_bin(gamma**i, alpha), 2.0 / (gamma + 1.0) * gamma**i]
    return sorted({m for p in points for m in neighbours(p)})


def tiny_log(alpha):
    return StreamLog(alpha, hll_precision=4, cms_width=1, cms_depth=1)


def bins(log):
    latency = log.to_dict()["latency"]
    return {"positive": Counter(latency["positive"]), "negative": Counter(latency["negative"])}


@pytest.fixture(params=ALPHAS, ids=[f"alpha={a}" for a in ALPHAS])
def alpha(request):
    return request.param


def test_single_add_uses_the_c_library_log(alpha):
    for m in boundary_magnitudes(alpha):
        for value, store in ((m, "positive"), (-m, "negative")):
            log = tiny_log(alpha)
            log.add_latency(value)
            assert bins(log)[store] == {str(expected_index(m, alpha)): 1}, value


def test_bulk_add_uses_the_c_library_log(alpha):
    magnitudes = boundary_magnitudes(alpha)
    values = np.array(magnitudes + [-m for m in magnitudes])
    expected = Counter(str(expected_index(m, alpha)) for m in magnitudes)
    log = tiny_log(alpha)
    log.add_batch(values)  # opens every bin
    assert bins(log) == {"positive": expected, "negative": expected}
    log.add_batch(values)  # every bin is occupied: the lookup path
    doubled = Counter({key: 2 * count for key, count in expected.items()})
    assert bins(log) == {"positive": doubled, "negative": doubled}


# Every one of these refused 1.0 or another small integer before the accuracy test
# allowed for rounding.
COMMON_ALPHAS = [
    0.001,
    0.002,
    0.005,
    0.01,
    0.02,
    0.025,
    0.03,
    0.04,
    0.05,
    0.075,
    0.1,
    0.125,
    0.15,
    0.2,
    0.25,
    0.3,
    0.4,
    0.5,
    0.75,
]
INTEGERS = [float(n) for n in range(1, 1001)]
QUANTILES = [0.0005, 0.001, 0.002, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0]


@pytest.mark.parametrize("alpha", COMMON_ALPHAS)
def test_integers_are_accepted_by_every_entry_point_and_backend(alpha):
    states = []
    for backend in (StreamLog, _PythonStreamLog):
        single = backend(alpha)
        for value in INTEGERS:
            single.add_latency(value)
        listed, array = backend(alpha), backend(alpha)
        listed.add_batch(INTEGERS)
        array.add_batch(np.array(INTEGERS))
        assert single.to_dict() == listed.to_dict() == array.to_dict()
        states.append(single.to_dict())
    assert states[0] == states[1]

    sketch, batch = DDSketch(alpha), DDSketch(alpha)
    for value in INTEGERS:
        sketch.add(value)
    batch.add_batch(np.array(INTEGERS))
    log = StreamLog.from_dict(states[0])
    for q in QUANTILES:
        exact = INTEGERS[math.ceil(q * len(INTEGERS)) - 1]
        answer = sketch.quantile(q)
        assert answer == batch.quantile(q) == log.percentile(q)
        assert abs(answer - exact) <= alpha * exact * (1 + 1e-12), q


def test_extremes_on_a_boundary_load_back_in_both_backends(alpha):
    # The binary reader refuses extremes outside the outermost bins: a value on a
    # boundary lies in the bins on both sides, whichever one its add chose.
    for m in boundary_magnitudes(alpha):
        log = tiny_log(alpha)
        log.add_batch([m, -m])
        data = log.to_bytes()
        for backend in (StreamLog, _PythonStreamLog):
            assert backend.from_bytes(data).to_bytes() == data, m
