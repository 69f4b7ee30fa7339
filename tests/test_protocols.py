"""==, +, +=, sum() and repr on the four classes, for both StreamLog backends."""

import copy
import math
import pickle
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

import _torvane_cpp
from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog
from torvane.facade import _PythonStreamLog


def fill_latencies(sketch, part):
    sketch.add_batch([(-1) ** k * 1.5 ** (k % 40 + part) for k in range(60)] + [0.0] * part)


def fill_hll(sketch, part):
    for k in range(200):
        sketch.add_string(f"user-{part}-{k}")


def fill_cms(sketch, part):
    for k in range(50):
        sketch.add_string(f"event-{k % 7}", k + part)


def fill_log(log, part):
    fill_latencies(log, part)
    for k in range(30):
        log.add_event(f"event-{k % 5}", k + part)
        log.add_unique(f"user-{part}-{k}")


def observe_latencies(sketch):
    return (
        sketch.count(),
        sketch.min(),
        sketch.max(),
        sketch.memory_bytes(),
        [sketch.quantile(q) for q in (0.0, 0.3, 0.7, 1.0)],
        sketch.bins(),
    )


def observe_hll(sketch):
    return (sketch.precision(), sketch.estimate(), sketch.memory_bytes())


def observe_cms(sketch):
    return (
        sketch.width(),
        sketch.depth(),
        sketch.total_count(),
        [sketch.estimate_string(f"event-{k}") for k in range(7)],
    )


def observe_log(log):
    return log.to_dict()


@dataclass
class Case:
    cls: type
    extension: type  # the class whose objects must take part as the package's do
    other_settings: dict[str, Any]
    fill: Callable[[Any, int], None]
    observe: Callable[[Any], object]

    def filled(self, *parts, cls=None, **settings):
        sketch = (cls or self.cls)(**settings)
        for part in parts:
            self.fill(sketch, part)
        return sketch


CASES = {
    "DDSketch": Case(
        DDSketch,
        _torvane_cpp.DDSketch,
        dict(relative_accuracy=0.02),
        fill_latencies,
        observe_latencies,
    ),
    "HyperLogLog": Case(
        HyperLogLog, _torvane_cpp.HyperLogLog, dict(precision=10), fill_hll, observe_hll
    ),
    "CountMinSketch": Case(
        CountMinSketch, _torvane_cpp.CountMinSketch, dict(width=64), fill_cms, observe_cms
    ),
    "StreamLog": Case(StreamLog, _torvane_cpp.StreamLog, dict(cms_depth=4), fill_log, observe_log),
    "_PythonStreamLog": Case(
        _PythonStreamLog, _PythonStreamLog, dict(hll_precision=12), fill_log, observe_log
    ),
}


@pytest.fixture(params=list(CASES))
def case(request):
    return CASES[request.param]


def merged(case, *sketches):
    """The merge of sketches into an empty sketch of default settings, by merge()."""
    result = case.cls()
    for sketch in sketches:
        result.merge(sketch)
    return result


def test_equal_means_same_settings_and_contents(case):
    assert case.cls() == case.cls()
    assert case.cls() != case.cls(**case.other_settings)
    a = case.filled(1, 2)
    # The same contents reached another way: in another order, or by merging parts.
    assert a == case.filled(2, 1) == merged(case, case.filled(1), case.filled(2))
    assert not a != case.filled(2, 1)  # noqa: SIM202 - __ne__ is what is tested
    assert a != case.filled(1)
    assert a != case.filled(1, 2, 3)
    assert a != case.cls()
    extension_twin = case.filled(1, 2, cls=case.extension)
    assert a == extension_twin
    assert extension_twin == a


def test_equal_to_nothing_else(case):
    a = case.filled(1)
    others = [
        None,
        0,
        "x",
        a.__class__.__name__,
        *(c.cls() for c in CASES.values() if c is not case),
    ]
    assert all(a != other and not a == other for other in others)  # noqa: SIM201 - both tested


@pytest.mark.parametrize(
    "duplicate", [copy.copy, copy.deepcopy, lambda sketch: pickle.loads(pickle.dumps(sketch))]
)
def test_duplicates_are_equal(case, duplicate):
    a = case.filled(1, 2)
    twin = duplicate(a)
    assert twin == a
    assert twin is not a
    assert type(twin) is case.cls
    case.fill(twin, 3)
    assert twin != a


def test_not_hashable(case):
    # They change in place, so a hash would not stay true to ==.
    with pytest.raises(TypeError, match="unhashable"):
        hash(case.cls())


def test_add_returns_a_new_merged_object(case):
    a, b = case.filled(1), case.filled(2, 3)
    before = case.observe(a), case.observe(b)
    total = a + b
    assert type(total) is case.cls
    assert total is not a
    assert total is not b
    assert total == merged(case, a, b)
    assert (case.observe(a), case.observe(b)) == before
    assert case.observe(total) == case.observe(merged(case, a, b))


def test_extension_objects_add_as_package_ones(case):
    a, b = case.filled(1), case.filled(2, cls=case.extension)
    for total in (a + b, b + a):
        assert type(total) is case.cls
        assert total == merged(case, a, b)


def test_iadd_merges_in_place(case):
    a, b = case.filled(1), case.filled(2, cls=case.extension)
    target = a
    target += b
    assert target is a
    assert a == merged(case, case.filled(1), b)


def test_sum(case):
    parts = [case.filled(k) for k in range(1, 4)]
    expected = merged(case, *parts)
    assert sum(parts) == expected
    assert sum(parts, start=case.cls()) == expected
    assert sum(parts[1:], start=parts[0]) == expected
    # 0 + a is a copy, not a itself.
    copy = 0 + parts[0]
    assert copy == parts[0]
    assert copy is not parts[0]
    assert type(copy) is case.cls


def test_merge_of_other_settings_is_refused_and_changes_nothing(case):
    a, other = case.filled(1), case.filled(2, **case.other_settings)
    before = case.observe(a), case.observe(other)
    with pytest.raises(ValueError, match=r"^\w+::merge: ") as refusal:
        a.merge(other)
    for attempt in (lambda: a + other, lambda: other + a, lambda: sum([a, other])):
        with pytest.raises(ValueError, match=f"^{refusal.value}$"):
            attempt()
    target = a
    with pytest.raises(ValueError, match=f"^{refusal.value}$"):
        target += other
    assert (case.observe(a), case.observe(other)) == before


@pytest.mark.parametrize("other", [1, 0.0, None, "log", math.nan])
def test_operators_refuse_other_types(case, other):
    a = case.filled(1)
    with pytest.raises(TypeError):
        a + other
    with pytest.raises(TypeError):
        other + a
    target = a
    with pytest.raises(TypeError):
        target += other


def test_operators_refuse_another_class(case):
    a = case.filled(1)
    for other in (c.cls() for c in CASES.values() if c.cls not in (case.cls, case.extension)):
        if {type(a), type(other)} <= {StreamLog, _PythonStreamLog}:
            continue
        with pytest.raises(TypeError):
            a + other


@pytest.mark.parametrize(
    "sketch,text",
    [
        (DDSketch(), "DDSketch(relative_accuracy=0.01, count=0, memory_bytes=184)"),
        (
            CASES["DDSketch"].filled(1),
            "DDSketch(relative_accuracy=0.01, count=61, memory_bytes=1784)",
        ),
        (HyperLogLog(precision=10), "HyperLogLog(precision=10, estimate=0, memory_bytes=1024)"),
        (
            CASES["HyperLogLog"].filled(1),
            "HyperLogLog(precision=14, estimate=199, memory_bytes=16384)",
        ),
        (
            CountMinSketch(width=64, depth=3),
            "CountMinSketch(width=64, depth=3, total_count=0, memory_bytes=1632)",
        ),
        (
            CASES["CountMinSketch"].filled(1),
            "CountMinSketch(width=2048, depth=5, total_count=1275, memory_bytes=82032)",
        ),
    ],
)
def test_repr_shows_settings_and_size(sketch, text):
    assert repr(sketch) == text


def test_stream_log_keeps_its_repr():
    log = CASES["StreamLog"].filled(1)
    assert repr(log) == _torvane_cpp.StreamLog.__repr__(log)
    assert repr(log) == repr(CASES["_PythonStreamLog"].filled(1))
