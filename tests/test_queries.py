"""Latency queries (quantiles, rank, cdf, count_between, mean, bins) on DDSketch and
StreamLog of both backends, checked against exact answers from the data itself."""

import bisect
import itertools
import math
import random
from array import array
from collections import Counter

import numpy as np
import pytest

from torvane import DDSketch, StreamLog
from torvane.facade import _PythonStreamLog

KINDS = [DDSketch, StreamLog, _PythonStreamLog]


def _datasets():
    rng = random.Random(12)
    lognormal = [rng.lognormvariate(0, 2) for _ in range(3000)]
    mixed = [rng.choice([-1, 1]) * 10 ** rng.uniform(-3, 5) for _ in range(2000)] + [0.0] * 40
    return {
        "lognormal": lognormal,
        "mixed": mixed,
        "negative": [-x for x in lognormal[:500]],
        "ties": [1.0] * 50 + [2.0] * 50 + [0.0] * 10 + [-2.0] * 5,
        "single": [7.25],
    }


DATASETS = _datasets()
CASES = [(name, alpha) for name in DATASETS for alpha in (0.01, 0.05)]


def make(kind, alpha, values):
    sketch = kind(alpha) if kind is DDSketch else kind(relative_accuracy=alpha)
    sketch.add_batch(values)
    return sketch


def quantile_of(sketch, q):
    return sketch.quantile(q) if isinstance(sketch, DDSketch) else sketch.percentile(q)


def count_of(sketch):
    return sketch.count() if isinstance(sketch, DDSketch) else sketch.latency_count()


def bin_key(value, alpha):
    """The cell a value falls in, computed as the sketches compute it."""
    if value == 0.0:
        return (0, 0)
    gamma = (1 + alpha) / (1 - alpha)
    index = math.ceil(math.log(abs(value)) * (1.0 / math.log(gamma)))
    return (1 if value > 0 else -1, index)


def bin_counter(values, alpha):
    """For a point, how many values share its bin (0 for points on no bin)."""
    counts = Counter(bin_key(value, alpha) for value in values if value != 0.0)

    def same_bin_count(point):
        if point == 0.0 or not math.isfinite(point):
            return 0
        return counts[bin_key(point, alpha)]

    return same_bin_count


def probe_points(values):
    ordered = sorted(values)
    picks = [*ordered[:: max(1, len(ordered) // 40)], ordered[0], ordered[-1]]
    between = [(a + b) / 2 for a, b in itertools.pairwise(picks)]
    return picks + between + [0.0, -0.0, math.inf, -math.inf, ordered[0] - 1, ordered[-1] * 2 + 1]


@pytest.fixture(params=KINDS, ids=lambda kind: kind.__name__)
def kind(request):
    return request.param


# ---- quantiles -------------------------------------------------------------------

QS = [
    0.0,
    1.0,
    -1.0,
    2.0,
    5e-324,
    1e-300,
    0.5,
    1 / 3,
    0.25,
    0.99,
    0.999,
    1 - 2**-53,
    *(i / 97 for i in range(1, 97)),
]


@pytest.mark.parametrize("name,alpha", CASES)
def test_quantiles_are_quantile_bit_for_bit_and_within_alpha(kind, name, alpha):
    values = DATASETS[name]
    sketch = make(kind, alpha, values)
    answers = sketch.quantiles(QS)
    assert type(answers) is list
    # repr tells -0.0 from 0.0: the answers must be the very same doubles.
    assert repr(answers) == repr([quantile_of(sketch, q) for q in QS])
    ordered = sorted(values)
    n = len(ordered)
    for q, answer in zip(QS, answers):
        if q <= 0 or q >= 1:
            assert answer == (ordered[0] if q <= 0 else ordered[-1])
            continue
        exact = ordered[max(1, math.ceil(n * q)) - 1]
        assert abs(answer - exact) <= alpha * abs(exact) * (1 + 1e-9), (q, answer, exact)


def test_quantiles_of_an_empty_sketch(kind):
    sketch = make(kind, 0.01, [])
    assert sketch.quantiles([0.0, 0.5, 1.0, -4]) == [0.0] * 4
    with pytest.raises(ValueError, match=r"^Quantile must be in \[0, 1\]$"):
        sketch.quantiles([0.5, math.nan])


@pytest.mark.parametrize("qs", [[math.nan], [0.5, math.inf], [-math.inf, 0.1]])
def test_quantiles_refuse_non_finite_q(kind, qs):
    sketch = make(kind, 0.01, [1.0, 2.0])
    with pytest.raises(ValueError, match=r"^Quantile must be in \[0, 1\]$"):
        sketch.quantiles(qs)


@pytest.mark.parametrize("qs", [0.5, "0.5", b"\x00", [0.5, "0.5"], [None], np.array(["a"])])
def test_quantiles_refuse_what_is_not_numbers(kind, qs):
    with pytest.raises(TypeError):
        make(kind, 0.01, [1.0]).quantiles(qs)


def test_quantiles_take_iterables_and_numbers_of_any_kind(kind):
    sketch = make(kind, 0.01, [1.0, 2.0, 3.0])
    expected = [quantile_of(sketch, q) for q in (0, 0.5, 1)]
    assert sketch.quantiles(q for q in (0, 0.5, True)) == expected
    assert sketch.quantiles((np.float32(0), np.float64(0.5), np.int8(1))) == expected


def test_quantiles_and_cdf_of_an_array_are_an_array_of_its_shape(kind):
    sketch = make(kind, 0.01, DATASETS["mixed"])
    qs = np.array([[0.1, 0.5, 0.9], [0.0, 0.25, 1.0]])
    answers = sketch.quantiles(qs)
    assert isinstance(answers, np.ndarray)
    assert answers.dtype == np.float64
    assert answers.shape == (2, 3)
    assert answers.tolist() == [sketch.quantiles(row) for row in qs.tolist()]
    # Integers, and a strided view, read as the floats they hold.
    assert sketch.quantiles(np.array([0, 1], dtype=np.int64)).tolist() == sketch.quantiles([0, 1])
    assert sketch.quantiles(qs[:, ::2]).tolist() == [
        sketch.quantiles(r) for r in qs[:, ::2].tolist()
    ]
    points = np.array([-1.0, 0.0, 10.0])
    assert sketch.cdf(points).tolist() == sketch.cdf(points.tolist())
    assert sketch.quantiles(np.array([])).shape == (0,)


def _saved_latencies(zeros, positive, negative):
    """A saved StreamLog whose latency bins hold the given counts."""
    state = StreamLog().to_dict()
    count = zeros + sum(positive.values()) + sum(negative.values())
    state["latency"].update(
        zero_count=zeros,
        count=count,
        positive={str(index): c for index, c in positive.items()},
        negative={str(index): c for index, c in negative.items()},
        min=-100.0 if negative else 0.0,
        max=100.0,
    )
    state["total"] = count
    return state


@pytest.mark.parametrize("total", [2**53 - 7, 2**53, 2**53 + 1, 2**62, 2**64 - 1])
def test_quantiles_with_counts_past_exact_doubles(backend, total):
    # Beyond 2^53 the walk's subtractions round; the answers must still be percentile's.
    rng = random.Random(total)
    cuts = sorted(rng.randrange(total) for _ in range(6))
    parts = [b - a for a, b in zip([0, *cuts], [*cuts, total])]
    state = _saved_latencies(
        parts[0],
        {10: parts[1], 50: parts[2], 90: parts[3]},
        {30: parts[4], 70: parts[5], 100: parts[6]},
    )
    log = backend.from_dict(state)
    qs = [rng.random() for _ in range(200)] + [c / total for c in cuts] + [0.5, 1 - 2**-53]
    assert repr(log.quantiles(qs)) == repr([log.percentile(q) for q in qs])


def test_quantiles_of_weighted_values_past_exact_doubles():
    sketch = DDSketch()
    # 2^62 - 200 rounds to 2^62 as a double, so the core's walk stops in the first
    # bin for q just below 1, where exact integer totals would go on to the second.
    sketch.add_batch([1.0, 2.0], [2**62 - 200, 1000])
    qs = [1 - k * 2**-53 for k in range(1, 8)] + [k / 64 for k in range(65)]
    assert repr(sketch.quantiles(qs)) == repr([sketch.quantile(q) for q in qs])
    assert sketch.quantiles([1 - 2**-53]) == [sketch.quantiles([0.5])[0]]


# ---- rank, cdf, count_between ---------------------------------------------------


@pytest.mark.parametrize("name,alpha", CASES)
def test_rank_and_cdf_never_above_the_exact_count(kind, name, alpha):
    values = DATASETS[name]
    ordered = sorted(values)
    sketch = make(kind, alpha, values)
    points = probe_points(values)
    same_bin_count = bin_counter(values, alpha)
    for point in points:
        exact = bisect.bisect_right(ordered, point)
        rank = sketch.rank(point)
        assert type(rank) is int
        assert rank <= exact <= rank + same_bin_count(point), point
        if point == 0.0 or point < ordered[0] or point >= ordered[-1]:
            assert rank == exact, point
        if not isinstance(sketch, DDSketch):
            assert rank + sketch.count_greater_than(point) == len(values)
    assert sketch.cdf(points) == [sketch.rank(point) / len(values) for point in points]


@pytest.mark.parametrize("name,alpha", CASES)
def test_count_between_never_below_the_exact_count(kind, name, alpha):
    values = DATASETS[name]
    ordered = sorted(values)
    sketch = make(kind, alpha, values)
    points = probe_points(values)[::3]
    same_bin_count = bin_counter(values, alpha)
    for low in points:
        for high in points:
            estimate = sketch.count_between(low, high)
            if not low < high:
                assert estimate == 0
                continue
            exact = bisect.bisect_right(ordered, high) - bisect.bisect_right(ordered, low)
            slack = same_bin_count(low) + same_bin_count(high)
            assert exact <= estimate <= exact + slack, (low, high)
        if not isinstance(sketch, DDSketch):
            assert sketch.count_between(low, math.inf) == sketch.count_greater_than(low)
    assert sketch.count_between(-math.inf, math.inf) == len(values)


def test_queries_of_an_empty_sketch(kind):
    sketch = make(kind, 0.01, [])
    assert (sketch.rank(1.0), sketch.count_between(-1.0, 1.0)) == (0, 0)
    assert all(math.isnan(f) for f in sketch.cdf([-1.0, 0.0, math.inf]))
    assert math.isnan(sketch.mean())
    assert tuple(sketch.bins()) == (array("d"), array("d"), array("q"))


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.rank(math.nan),
        lambda s: s.cdf([1.0, math.nan]),
        lambda s: s.count_between(math.nan, 1.0),
        lambda s: s.count_between(1.0, -math.nan),
    ],
)
def test_nan_values_are_refused(kind, call):
    for values in ([], [1.0, 2.0]):
        with pytest.raises(ValueError, match=r"^Latency value must not be NaN$"):
            call(make(kind, 0.01, values))


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.rank("1"),
        lambda s: s.rank(None),
        lambda s: s.cdf(1.0),
        lambda s: s.cdf(["1"]),
        lambda s: s.count_between(0.0, "1"),
    ],
)
def test_arguments_that_are_not_numbers_are_refused(kind, call):
    with pytest.raises(TypeError):
        call(make(kind, 0.01, [1.0]))


# ---- mean and bins -----------------------------------------------------------------


@pytest.mark.parametrize("name,alpha", CASES)
def test_mean_within_alpha_of_the_exact_mean(kind, name, alpha):
    values = DATASETS[name]
    estimate = make(kind, alpha, values).mean()
    exact = math.fsum(values) / len(values)
    mean_magnitude = math.fsum(abs(v) for v in values) / len(values)
    assert abs(estimate - exact) <= alpha * mean_magnitude * (1 + 1e-9)
    if all(v > 0 for v in values) or all(v < 0 for v in values):
        assert abs(estimate - exact) <= alpha * abs(exact) * (1 + 1e-9)
    assert min(values) <= estimate <= max(values)


def test_mean_of_one_value_is_the_value(kind):
    assert make(kind, 0.05, [7.25]).mean() == 7.25
    assert make(kind, 0.05, [0.0, 0.0]).mean() == 0.0


@pytest.mark.parametrize("name,alpha", CASES)
def test_bins_hold_the_values_ascending(kind, name, alpha):
    values = DATASETS[name]
    lower, upper, counts = make(kind, alpha, values).bins()
    assert (type(lower), type(upper), type(counts)) == (array, array, array)
    assert (lower.typecode, upper.typecode, counts.typecode) == ("d", "d", "q")
    groups = {}
    for value in values:
        groups.setdefault(bin_key(value, alpha), []).append(value)
    ordered = sorted(groups.values(), key=min)
    assert list(counts) == [len(group) for group in ordered]
    for low, high, group in zip(lower, upper, ordered):
        assert low <= high
        # The edges are computed powers of gamma: a value may sit an ulp past one.
        assert low - 1e-12 * abs(low) <= min(group)
        assert max(group) <= high + 1e-12 * abs(high)
    assert all(high <= low for high, low in zip(upper, lower[1:]))
    assert ((0.0, 0.0) in zip(lower, upper)) == (0.0 in values)
    assert np.asarray(counts).sum() == len(values)


# ---- the two backends --------------------------------------------------------------


@pytest.mark.parametrize("name,alpha", CASES)
def test_both_backends_answer_alike(name, alpha):
    values = DATASETS[name]
    logs = [make(backend, alpha, values) for backend in (StreamLog, _PythonStreamLog)]
    points = probe_points(values)

    def answers(log):
        return repr(
            (
                log.quantiles(QS),
                log.cdf(points),
                [log.rank(p) for p in points],
                [log.count_between(a, b) for a, b in zip(points, points[5:])],
                log.mean(),
                log.bins(),
            )
        )

    assert answers(logs[0]) == answers(logs[1])
