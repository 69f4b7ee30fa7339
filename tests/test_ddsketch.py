import math

import pytest

from torvane import DDSketch

GAMMA = 1.01 / 0.99


def representative(index, alpha=0.01):
    gamma = (1 + alpha) / (1 - alpha)
    return (2 / (gamma + 1)) * gamma**index


def sketch_of(*values, alpha=0.01):
    s = DDSketch(alpha)
    for v in values:
        s.add(v)
    return s


def contents(s):
    return (
        s.count(),
        s.min(),
        s.max(),
        s.memory_bytes(),
        [s.quantile(q) for q in (0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0)],
    )


def test_defaults_and_empty_answers():
    s = DDSketch()
    assert (s.count(), s.min(), s.max(), s.memory_bytes()) == (0, 0.0, 0.0, 184)
    assert s.quantile(0.5) == 0.0
    assert s.quantile(-3) == 0.0
    s.add(1.0)  # accepted at the default accuracy 0.01
    assert s.count() == 1


@pytest.mark.parametrize("alpha", [0, 1, True, 2.0, 9.9e-7, -0.5, math.nan, math.inf])
def test_constructor_refuses_accuracy_out_of_range(alpha):
    with pytest.raises(ValueError, match=r"^DDSketch: relative_accuracy must be in \[1e-6, 1.0\)$"):
        DDSketch(alpha)


@pytest.mark.parametrize("bad", ["0.01", None, b"x"])
def test_constructor_refuses_non_numbers(bad):
    with pytest.raises(TypeError):
        DDSketch(bad)


def test_result_types():
    s = sketch_of(3)  # an int converts to 3.0
    assert s.min() == 3.0
    assert type(s.count()) is int
    assert type(s.memory_bytes()) is int
    assert all(type(x) is float for x in (s.min(), s.max(), s.quantile(0.5)))


def test_quantiles_of_small_stream():
    s = sketch_of(1.5, 2.0, 3.0)
    assert s.quantile(0.5) == pytest.approx(1.99366, abs=1e-5)
    assert s.quantile(0.34) == s.quantile(0.5)
    assert s.quantile(1 / 3) == pytest.approx(1.50676, abs=1e-5)
    assert (s.quantile(0), s.quantile(1), s.quantile(-1), s.quantile(2)) == (1.5, 3.0, 1.5, 3.0)
    assert s.memory_bytes() == 304
    assert sketch_of(1.5, 2.0, 3.0, 4.0).quantile(0.5) == s.quantile(0.5)


def test_quantiles_cross_negatives_and_zeros():
    s = sketch_of(-2.0, 0.0, 0.0, 5.0)
    assert s.quantile(0.25) == pytest.approx(-1.99366, abs=1e-5)
    assert s.quantile(0.26) == 0.0
    assert s.quantile(0.75) == 0.0
    assert s.quantile(0.76) == pytest.approx(5.00283, abs=1e-5)
    z = sketch_of(-0.0)
    assert math.copysign(1, z.min()) == -1
    assert math.copysign(1, z.quantile(0.5)) == 1


@pytest.mark.parametrize("alpha", [0.005, 0.01, 0.05])
def test_quantiles_within_relative_accuracy_of_exact(alpha):
    import random

    rng = random.Random(11)
    values = [rng.lognormvariate(3, 1.5) * rng.choice([1, 1, 1, -1]) for _ in range(5000)] + [
        0.0
    ] * 50
    s = sketch_of(*values, alpha=alpha)
    values.sort()
    for q in (0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999):
        exact = values[math.ceil(q * len(values)) - 1]
        assert abs(s.quantile(q) - exact) <= alpha * abs(exact) * (1 + 1e-12), q


@pytest.mark.parametrize("ignored", [math.nan, math.inf, -math.inf])
def test_non_finite_values_are_ignored(ignored):
    s = sketch_of(2.0)
    assert s.add(ignored) is None
    assert contents(s) == contents(sketch_of(2.0))


@pytest.mark.parametrize("q", [math.nan, math.inf, -math.inf])
def test_quantile_refuses_non_finite(q):
    for s in (DDSketch(), sketch_of(1.0)):
        with pytest.raises(ValueError, match=r"^Quantile must be in \[0, 1\]$"):
            s.quantile(q)


def test_full_store_refuses_only_new_bins_of_its_sign():
    s = DDSketch()
    for i in range(1024):
        s.add(GAMMA ** (i - 0.5))
    before = contents(s)
    with pytest.raises(
        ValueError, match=r"^DDSketch: value range exceeds the bounded dense-store capacity$"
    ):
        s.add(GAMMA**2000)
    assert contents(s) == before
    s.add(GAMMA**10.5)
    s.add(0.0)
    s.add(-5.0)
    assert s.count() == 1027
    assert s.memory_bytes() == 184 + 40 * 1025


def test_reset_keeps_accuracy():
    s = sketch_of(-1.5, 0.0, 4.0, alpha=0.05)
    s.reset()
    assert contents(s) == contents(DDSketch(0.05))
    s.add(1.02)
    assert contents(s) == contents(sketch_of(1.02, alpha=0.05)) != contents(sketch_of(1.02))


class TestMerge:
    def test_refuses_different_accuracy_even_when_other_is_empty(self):
        s = sketch_of(1.0)
        for alpha in (0.02, 0.01 + 1e-12):
            with pytest.raises(ValueError, match=r"^DDSketch::merge: relative_accuracy mismatch$"):
                s.merge(DDSketch(alpha))
        assert s.count() == 1

    @pytest.mark.parametrize("bad", [None, 1.0, "x"])
    def test_refuses_non_sketch(self, bad):
        s = sketch_of(1.0)
        with pytest.raises(TypeError):
            s.merge(bad)
        assert s.count() == 1

    def test_matches_one_sketch_fed_both_streams(self):
        a, b = [1.0, 5.0, -3.0], [2.0, 3.0, 0.0, 10.0, -1.0]
        s = sketch_of(*a)
        s.merge(sketch_of(*b))
        assert contents(s) == contents(sketch_of(*a, *b))
        empty = DDSketch()
        empty.merge(sketch_of(2.0, 5.0))
        assert (empty.count(), empty.min(), empty.max()) == (2, 2.0, 5.0)

    def test_empty_other_changes_nothing(self):
        s = sketch_of(1.0, 5.0)
        s.merge(DDSketch())
        assert contents(s) == contents(sketch_of(1.0, 5.0))

    def test_with_itself_doubles_counts(self):
        s = sketch_of(-2.0, 0.0, 1.5, 3.0)
        before = contents(s)
        s.merge(s)
        assert s.count() == 8
        assert contents(s)[1:] == before[1:]

    def test_full_store_leaves_receiver_unchanged(self):
        s, other = DDSketch(), DDSketch()
        for i in range(1000):
            s.add(GAMMA ** (i - 0.5))
        for i in range(2000, 2030):
            other.add(GAMMA ** (i - 0.5))
        before = contents(s)
        with pytest.raises(
            ValueError,
            match=r"^DDSketch: occupied bucket count exceeds bounded sparse-store capacity$",
        ):
            s.merge(other)
        assert contents(s) == before
