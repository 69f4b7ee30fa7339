import math
import random

import pytest

import _torvane_cpp
from torvane import HyperLogLog

INT = "typing.SupportsInt | typing.SupportsIndex"


def sketch_of(*items, precision=14):
    h = HyperLogLog(precision)
    for item in items:
        if isinstance(item, int):
            h.add_int(item)
        else:
            h.add_string(item)
    return h


def one_item_estimate(m):
    return m * math.log(m / (m - 1))


def test_surface_in_registration_order_with_docstrings():
    cls = _torvane_cpp.HyperLogLog
    assert cls.__doc__ == "Probabilistic cardinality estimator. O(1) memory."
    methods = [name for name in vars(cls) if not name.startswith("_")]
    assert methods == [
        "add_string",
        "add_int",
        "estimate",
        "memory_bytes",
        "precision",
        "merge",
        "reset",
    ]
    docs = {
        "__init__": (
            f"__init__(self: _torvane_cpp.HyperLogLog, precision: {INT} = 14) -> None",
            "",
        ),
        "add_string": (
            "add_string(self: _torvane_cpp.HyperLogLog, item: str) -> None",
            "Add a string item.",
        ),
        "add_int": (
            f"add_int(self: _torvane_cpp.HyperLogLog, id: {INT}) -> None",
            "Add a uint64 item.",
        ),
        "estimate": ("estimate(self: _torvane_cpp.HyperLogLog) -> float", ""),
        "memory_bytes": ("memory_bytes(self: _torvane_cpp.HyperLogLog) -> int", ""),
        "precision": ("precision(self: _torvane_cpp.HyperLogLog) -> int", ""),
        "merge": (
            "merge(self: _torvane_cpp.HyperLogLog, other: _torvane_cpp.HyperLogLog) -> None",
            "",
        ),
        "reset": ("reset(self: _torvane_cpp.HyperLogLog) -> None", ""),
    }
    for name, (signature, doc) in docs.items():
        first, _, rest = getattr(cls, name).__doc__.partition("\n")
        assert first == signature
        assert rest.strip() == doc


@pytest.mark.parametrize("precision, memory", [(4, 16), (14, 16384), (18, 262144)])
def test_new_sketch_is_empty(precision, memory):
    h = HyperLogLog(precision)
    assert h.precision() == precision
    assert h.memory_bytes() == memory
    assert h.estimate() == 0.0
    assert type(h.estimate()) is float
    assert type(h.memory_bytes()) is int


def test_default_precision_is_14():
    assert HyperLogLog().precision() == 14
    assert HyperLogLog(precision=10).precision() == 10


@pytest.mark.parametrize("precision", [0, 3, 19, 255, True])
def test_constructor_refuses_precision_outside_range(precision):
    with pytest.raises(ValueError, match=r"^HyperLogLog: precision must be in \[4, 18\]$"):
        HyperLogLog(precision)


@pytest.mark.parametrize("precision", [-1, 256, 14.0, "14", None])
def test_precision_that_does_not_convert(precision):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        HyperLogLog(precision)


@pytest.mark.parametrize("bad", [-1, 2**64, 1.0, "1", None])
def test_add_int_refuses_non_uint64(bad):
    h = sketch_of(5)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        h.add_int(bad)
    assert h.estimate() == one_item_estimate(16384)


@pytest.mark.parametrize("bad", ["\ud800", "a\udfffb", memoryview(b"a"), 5, None])
def test_add_string_refuses_what_has_no_bytes(bad):
    h = HyperLogLog()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        h.add_string(bad)
    assert h.estimate() == 0.0


@pytest.mark.parametrize(
    "forms",
    [
        ("", b"", bytearray()),
        ("a", b"a", bytearray(b"a")),
        (
            "h\u00e9llo \u2014 \U0001f600",
            "h\u00e9llo \u2014 \U0001f600".encode(),
            bytearray("h\u00e9llo \u2014 \U0001f600".encode()),
        ),
        (7, (7).to_bytes(8, "little"), bytearray((7).to_bytes(8, "little"))),
        (2**64 - 1, b"\xff" * 8, bytearray(b"\xff" * 8)),
    ],
)
def test_every_form_of_an_item_counts_once(forms):
    h = sketch_of(*forms)
    assert h.estimate() == one_item_estimate(16384)


def test_distinct_items_are_distinct():
    # A str is its UTF-8 bytes, not a Latin-1 or UTF-16 encoding of itself.
    assert (
        sketch_of("\u00e9", "\u00e9".encode("latin-1"), "\u00e9".encode("utf-16-le")).estimate()
        > 2.9
    )
    assert sketch_of(1, b"\x01").estimate() > 1.9


def test_reset_keeps_precision():
    h = sketch_of(*range(1000), precision=12)
    h.reset()
    assert (h.precision(), h.memory_bytes(), h.estimate()) == (12, 4096, 0.0)
    h.add_int(3)
    assert h.estimate() == one_item_estimate(4096)


class TestMerge:
    def test_equals_sketch_of_both_streams(self):
        a = sketch_of(*range(3000), precision=10)
        a.merge(sketch_of(*range(2000, 6000), precision=10))
        assert a.estimate() == sketch_of(*range(6000), precision=10).estimate()

    def test_with_itself_or_empty_changes_nothing(self):
        a = sketch_of(*(f"k{i}" for i in range(500)))
        before = a.estimate()
        a.merge(a)
        a.merge(HyperLogLog())
        assert a.estimate() == before

    def test_refuses_precision_mismatch(self):
        a = sketch_of(*range(100), precision=10)
        before = a.estimate()
        with pytest.raises(ValueError, match=r"^HyperLogLog::merge: precision mismatch$"):
            a.merge(sketch_of(*range(100), precision=12))
        assert a.estimate() == before

    @pytest.mark.parametrize(
        "other", [None, 3, _torvane_cpp.DDSketch(), _torvane_cpp.CountMinSketch()]
    )
    def test_refuses_other_types(self, other):
        a = sketch_of(1)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            a.merge(other)
        assert a.estimate() == one_item_estimate(16384)


def standard_error(precision):
    return 1.04 / math.sqrt(2**precision)


def distinct_ints(seed, n):
    rng = random.Random(seed)
    ids = set()
    while len(ids) < n:
        ids.add(rng.getrandbits(64))
    return ids


@pytest.mark.parametrize("n", [1_000, 1_000_000])
@pytest.mark.parametrize("seed", [1, 2])
def test_estimate_of_distinct_ints_within_three_standard_errors(seed, n):
    h = HyperLogLog(14)
    add = h.add_int
    for item in distinct_ints(seed, n):
        add(item)
        add(item)  # repeats must not count
    assert abs(h.estimate() - n) <= 3 * standard_error(14) * n


@pytest.mark.parametrize("n", [1_000, 1_000_000])
@pytest.mark.parametrize("seed", [1, 2])
def test_estimate_of_distinct_strings_within_three_standard_errors(seed, n):
    h = HyperLogLog(14)
    add = h.add_string
    prefix = f"user-{random.Random(seed).getrandbits(32):08x}-"
    for i in range(n):
        add(f"{prefix}{i}")
    assert abs(h.estimate() - n) <= 3 * standard_error(14) * n
