import itertools
import math
import random
from collections import Counter

import pytest

import _torvane_cpp
from torvane import CountMinSketch

INT = "typing.SupportsInt | typing.SupportsIndex"
I64_MAX = 2**63 - 1
KEY_OF_A = 0xAF63DC4C8601EC8C  # 64-bit FNV-1a of b"a"


def state(s):
    """Everything observable about a sketch, for a set of probe keys."""
    probes = [s.estimate_int(k) for k in range(50)] + [s.estimate_string(w) for w in ("a", "b", "")]
    return (s.width(), s.depth(), s.total_count(), s.memory_bytes(), probes)


def sketch_of(pairs, width=2048, depth=5):
    s = CountMinSketch(width, depth)
    for key, count in pairs:
        (s.add_int if isinstance(key, int) else s.add_string)(key, count)
    return s


def test_surface_in_registration_order_without_docstrings():
    cls = _torvane_cpp.CountMinSketch
    assert cls.__doc__ == "Probabilistic frequency estimator. Never underestimates."
    methods = [name for name in vars(cls) if not name.startswith("_")]
    assert methods == [
        "add_string",
        "add_int",
        "estimate_string",
        "estimate_int",
        "total_count",
        "width",
        "depth",
        "memory_bytes",
        "merge",
        "reset",
    ]
    signatures = {
        "__init__": f"__init__(self: _torvane_cpp.CountMinSketch, width: {INT} = 2048, depth: {INT} = 5) -> None",
        "add_string": f"add_string(self: _torvane_cpp.CountMinSketch, item: str, count: {INT} = 1) -> None",
        "add_int": f"add_int(self: _torvane_cpp.CountMinSketch, key: {INT}, count: {INT} = 1) -> None",
        "estimate_string": "estimate_string(self: _torvane_cpp.CountMinSketch, item: str) -> int",
        "estimate_int": f"estimate_int(self: _torvane_cpp.CountMinSketch, key: {INT}) -> int",
        "total_count": "total_count(self: _torvane_cpp.CountMinSketch) -> int",
        "width": "width(self: _torvane_cpp.CountMinSketch) -> int",
        "depth": "depth(self: _torvane_cpp.CountMinSketch) -> int",
        "memory_bytes": "memory_bytes(self: _torvane_cpp.CountMinSketch) -> int",
        "merge": "merge(self: _torvane_cpp.CountMinSketch, other: _torvane_cpp.CountMinSketch) -> None",
        "reset": "reset(self: _torvane_cpp.CountMinSketch) -> None",
    }
    for name, signature in signatures.items():
        assert getattr(cls, name).__doc__.strip() == signature


def test_new_default_sketch():
    s = CountMinSketch()
    assert (s.width(), s.depth(), s.total_count(), s.memory_bytes()) == (2048, 5, 0, 82032)
    assert all(v == 0 for v in state(s)[4])
    assert CountMinSketch(depth=3, width=10).memory_bytes() == 72 + 8 * 30 + 8 * 3


@pytest.mark.parametrize(
    "width, depth, message",
    [
        (0, 5, r"^CountMinSketch: width and depth must be > 0$"),
        (2048, 0, r"^CountMinSketch: width and depth must be > 0$"),
        (2**32, 2**32, r"^CountMinSketch: width \* depth overflows size_t$"),
        (2**63, 2, r"^CountMinSketch: width \* depth overflows size_t$"),
        (2**64 - 1, 2**64 - 1, r"^CountMinSketch: width \* depth overflows size_t$"),
    ],
)
def test_constructor_refusals(width, depth, message):
    with pytest.raises(ValueError, match=message):
        CountMinSketch(width, depth)


def test_table_too_large_to_hold_is_refused():
    # The product fits in 64 bits but no array can hold that many counters.
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        CountMinSketch(2**62, 2)


@pytest.mark.parametrize(
    "args", [(-1, 5), (2048, -1), (2**64, 1), (2048.0, 5), ("2048", 5), (None, 5)]
)
def test_dimensions_that_do_not_convert(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        CountMinSketch(*args)


def test_counts_accumulate_and_default_to_one():
    s = CountMinSketch()
    assert s.add_int(7, 3) is None
    s.add_int(7, 2)
    s.add_int(key=7)
    s.add_string("a")
    s.add_string(item="a", count=4)
    assert (s.estimate_int(7), s.estimate_string("a"), s.total_count()) == (6, 5, 11)
    assert type(s.estimate_int(7)) is int


@pytest.mark.parametrize("item", ["a", b"a", bytearray(b"a")])
def test_string_key_is_its_fnv(item):
    s = CountMinSketch()
    s.add_string(item, 3)
    assert s.estimate_int(KEY_OF_A) == 3
    s.add_int(KEY_OF_A, 2)
    for form in ("a", b"a", bytearray(b"a")):
        assert s.estimate_string(form) == 5


def test_str_is_taken_as_utf8():
    text = "h\u00e9llo \u2014 \U0001f600"
    s = CountMinSketch()
    s.add_string(text, 2)
    s.add_string(text.encode(), 3)
    s.add_string(bytearray(text.encode()), 4)
    assert s.estimate_string(text) == 9
    assert s.estimate_string(text.encode("utf-16-le")) == 0


def test_width_one_estimates_the_total():
    s = sketch_of([(k, k + 1) for k in range(20)], width=1, depth=3)
    assert {s.estimate_int(k) for k in (0, 5, 999, 2**64 - 1)} == {s.total_count()} == {210}


class TestRefusedAdds:
    @pytest.mark.parametrize("count", [0, -4, -(2**63)])
    def test_count_must_be_positive(self, count):
        s = sketch_of([(1, 2), ("x", 3)])
        before = state(s)
        for add, key in ((s.add_int, 1), (s.add_string, "x")):
            with pytest.raises(ValueError, match=r"^Event count must be strictly positive$"):
                add(key, count)
        assert state(s) == before

    @pytest.mark.parametrize("depth", [5, 65])
    def test_total_count_overflow(self, depth):
        s = sketch_of([(1, 2)], depth=depth)
        before = state(s)
        for count in (I64_MAX - 1, I64_MAX):
            with pytest.raises(OverflowError, match=r"^CountMinSketch: total_count overflow$"):
                s.add_int(3, count)
            with pytest.raises(OverflowError, match=r"^CountMinSketch: total_count overflow$"):
                s.add_string("y", count)
        assert state(s) == before
        s.add_int(3, I64_MAX - 2)
        assert s.total_count() == I64_MAX

    @pytest.mark.parametrize(
        "method, args",
        [
            ("add_int", (-1, 1)),
            ("add_int", (2**64, 1)),
            ("add_int", (1.0, 1)),
            ("add_int", ("1", 1)),
            ("add_int", (1, 2**63)),
            ("add_int", (1, 1.0)),
            ("add_int", (1, None)),
            ("add_string", ("\ud800", 1)),
            ("add_string", (memoryview(b"a"), 1)),
            ("add_string", (5, 1)),
            ("add_string", ("a", 2**63)),
            ("add_string", ("a", 2.0)),
            ("estimate_int", (-1,)),
            ("estimate_int", (2**64,)),
            ("estimate_int", (0.0,)),
            ("estimate_string", ("\udc80",)),
            ("estimate_string", (None,)),
        ],
    )
    def test_arguments_that_do_not_convert(self, method, args):
        s = sketch_of([(1, 2)])
        before = state(s)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(s, method)(*args)
        assert state(s) == before


def test_depth_above_64_matches_the_leading_rows():
    stream = [(k % 37, 1 + k % 5) for k in range(2000)] + [(f"s{k}", 2) for k in range(100)]
    shallow = sketch_of(stream, width=16, depth=64)
    deep = sketch_of(stream, width=16, depth=130)
    truth = Counter()
    for key, count in stream:
        truth[key] += count
    for key, count in truth.items():
        estimate = deep.estimate_int if isinstance(key, int) else deep.estimate_string
        shallow_estimate = shallow.estimate_int if isinstance(key, int) else shallow.estimate_string
        assert count <= estimate(key) <= shallow_estimate(key)


def test_reset_keeps_dimensions():
    s = sketch_of([(k, 3) for k in range(100)], width=300, depth=7)
    s.reset()
    assert state(s) == state(CountMinSketch(300, 7))
    s.add_int(5, 2)
    assert s.estimate_int(5) == 2


class TestMerge:
    def test_sums_both_sketches(self):
        a_stream = [(k, 1 + k % 3) for k in range(400)] + [("x", 5)]
        b_stream = [(k, 2) for k in range(300, 900)] + [("x", 1), ("y", 4)]
        a, b = sketch_of(a_stream, width=64, depth=4), sketch_of(b_stream, width=64, depth=4)
        separate = state(a)[4], state(b)[4]
        a.merge(b)
        assert a.total_count() == sum(c for _, c in a_stream + b_stream)
        assert all(m >= x + y for m, x, y in zip(state(a)[4], *separate))
        assert state(a) == state(sketch_of(a_stream + b_stream, width=64, depth=4))

    def test_with_itself_doubles_and_with_empty_changes_nothing(self):
        s = sketch_of([(k, k % 4 + 1) for k in range(100)], width=64, depth=3)
        before = state(s)
        s.merge(CountMinSketch(64, 3))
        assert state(s) == before
        s.merge(s)
        assert state(s)[2] == 2 * before[2]
        assert state(s)[4] == [2 * v for v in before[4]]

    @pytest.mark.parametrize("dims", [(1024, 5), (2048, 4), (2048, 6)])
    def test_refuses_other_dimensions(self, dims):
        s = sketch_of([(1, 2)])
        before = state(s)
        with pytest.raises(
            ValueError, match=r"^CountMinSketch::merge: width and depth must match$"
        ):
            s.merge(CountMinSketch(*dims))
        assert state(s) == before

    def test_refuses_total_overflow(self):
        s = sketch_of([(1, 2), ("a", 3)])
        before = state(s)
        big = sketch_of([(12345, I64_MAX - 4)])
        with pytest.raises(
            OverflowError, match=r"^CountMinSketch: total_count overflow during merge$"
        ):
            s.merge(big)
        assert state(s) == before
        s.merge(sketch_of([(12345, I64_MAX - 5)]))
        assert s.total_count() == I64_MAX

    @pytest.mark.parametrize(
        "other", [None, 3, _torvane_cpp.HyperLogLog(), _torvane_cpp.DDSketch()]
    )
    def test_refuses_other_types(self, other):
        s = sketch_of([(1, 2)])
        with pytest.raises(TypeError, match="incompatible function arguments"):
            s.merge(other)
        assert s.total_count() == 2


def zipf_stream(seed, keys, events):
    rng = random.Random(seed)
    weights = list(itertools.accumulate(1 / k**1.1 for k in range(1, keys + 1)))
    return rng.choices(range(keys), cum_weights=weights, k=events)


@pytest.mark.parametrize("width, depth", [(256, 5), (1000, 3), (64, 70)])
@pytest.mark.parametrize("as_key", [int, str], ids=["int", "str"])
def test_skewed_stream_within_theory(as_key, width, depth):
    n_keys = 5000
    stream = [as_key(k) for k in zipf_stream(3, n_keys, 100_000)]
    s = CountMinSketch(width, depth)
    add = s.add_int if as_key is int else s.add_string
    estimate = s.estimate_int if as_key is int else s.estimate_string
    for key in stream:
        add(key)
    truth = Counter(stream)
    assert s.total_count() == len(stream)
    bound = math.e * len(stream) / width
    within = 0
    for key in map(as_key, range(n_keys)):
        true, est = truth[key], estimate(key)
        assert est >= true, key  # never an underestimate, unseen keys included
        within += est - true <= bound
    assert within >= (1 - math.exp(-depth)) * n_keys
