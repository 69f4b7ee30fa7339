"""The StreamLog surface, each behaviour run over both backends."""

import math
import random

import numpy as np
import pytest
from fuzzing import Index
from states import full_positive_store, representative, saved

import _torvane_cpp
from torvane import DDSketch, StreamLog

MAX_U64 = 2**64 - 1
I64_MAX = 2**63 - 1


def log_of(backend, latencies=(), events=(), uniques=(), **config):
    log = backend(**config)
    for v in latencies:
        log.add_latency(v)
    for name, count in events:
        log.add_event(name, count)
    for item in uniques:
        log.add_unique(item)
    return log


def busy(backend, **config):
    return log_of(backend, [1.5, -2.0, 0.0], [("checkout", 3)], ["alice", 7], **config)


def test_new_log_with_defaults(backend):
    log = backend()
    assert (log.total_events(), log.latency_count(), log.unique_count()) == (0, 0, 0)
    assert (log.p50(), log.p95(), log.p99(), log.p999(), log.percentile(0.5)) == (0.0,) * 5
    assert log.event_count("checkout") == 0
    assert log.event_count(12) == 0
    assert [log.count_greater_than(x) for x in (-1.0, 0.0, 1.0)] == [0, 0, 0]
    assert log.memory_bytes() == 83240
    assert log.memory_kb() == 81.2890625


@pytest.mark.parametrize(
    "config, message",
    [
        ({"hll_precision": 3}, r"HyperLogLog: precision must be in \[4, 18\]"),
        ({"hll_precision": 19}, r"HyperLogLog: precision must be in \[4, 18\]"),
        (
            {"relative_accuracy": 2.0, "hll_precision": 3},
            r"DDSketch: relative_accuracy must be in \[1e-6, 1.0\)",
        ),
        ({"relative_accuracy": math.nan}, r"DDSketch: relative_accuracy must be in \[1e-6, 1.0\)"),
        ({"cms_width": 0, "hll_precision": 3}, r"CountMinSketch: width and depth must be > 0"),
        ({"cms_depth": 0}, r"CountMinSketch: width and depth must be > 0"),
        (
            {"cms_width": 2**32, "cms_depth": 2**32},
            r"CountMinSketch: width \* depth overflows size_t",
        ),
    ],
)
def test_constructor_reports_first_bad_argument(backend, config, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        backend(**config)


@pytest.mark.parametrize(
    "config",
    [
        {"hll_precision": 256},
        {"hll_precision": -1},
        {"hll_precision": 10.0},
        {"cms_width": -1},
        {"cms_depth": 2.0},
        {"cms_depth": 5.0},
        {"cms_width": 2**64},
        {"relative_accuracy": "0.01"},
    ],
)
def test_constructor_conversion_failures_are_type_errors(backend, config):
    with pytest.raises(TypeError):
        backend(**config)


def test_latencies(backend):
    log = log_of(backend, [5.0, math.nan, math.inf, -math.inf])
    assert (log.total_events(), log.latency_count()) == (1, 1)
    assert log.percentile(0.0) == 5.0
    assert log.percentile(1.0) == 5.0
    assert log.p50() == log.p95() == log.p99() == log.p999() == pytest.approx(5.00283, abs=5e-6)
    assert log.memory_bytes() == 83280
    log = log_of(backend, [1.0, 2.0, 3.0, 4.0])
    assert log.percentile(-3) == 1.0
    assert log.percentile(99) == 4.0
    assert log.percentile(0.99) == log.p99()


@pytest.mark.parametrize(
    "latencies, q, expected",
    [
        ((1.5, 2.0, 3.0), 0.5, representative(35)),
        ((1.5, 2.0, 3.0), 0.34, representative(35)),
        ((1.5, 2.0, 3.0), 1 / 3, representative(21)),
        ((1.5, 2.0, 3.0), 0.0, 1.5),
        ((1.5, 2.0, 3.0), -1, 1.5),
        ((1.5, 2.0, 3.0), 1.0, 3.0),
        ((1.5, 2.0, 3.0), 99, 3.0),
        ((1.5, 2.0, 3.0, 4.0), 0.5, representative(35)),
        ((-2.0, 0.0, 0.0, 5.0), 0.25, -representative(35)),
        ((-2.0, 0.0, 0.0, 5.0), 0.26, 0.0),
        ((-2.0, 0.0, 0.0, 5.0), 0.75, 0.0),
        ((-2.0, 0.0, 0.0, 5.0), 0.76, representative(81)),
        ((), 0.5, 0.0),
    ],
)
def test_percentile(backend, latencies, q, expected):
    assert log_of(backend, latencies).percentile(q) == pytest.approx(expected, rel=1e-12)


def test_zeros_keep_their_first_sign_only_in_the_extremes(backend):
    log = log_of(backend, [-0.0, 0.0])
    assert math.copysign(1, log.percentile(0)) == -1
    assert math.copysign(1, log.percentile(0.5)) == 1
    assert log.to_dict()["latency"]["zero_count"] == 2


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_latencies_are_dropped(backend, value):
    log = log_of(backend, [1.0])
    before = log.to_dict()
    log.add_latency(value)
    log.add_batch([value])
    assert log.to_dict() == before


@pytest.mark.parametrize(
    "alpha, magnitude, accepted",
    [
        (0.01, 1.0, True),
        (0.05, 1.0, True),
        (0.1, 1.0, True),
        # Subnormals whose bin's representative, rounded to a subnormal, misses alpha.
        (0.01, 27 * 5e-324, False),
        (0.05, 7 * 5e-324, False),
    ],
)
@pytest.mark.parametrize("sign", [1, -1])
def test_value_is_refused_only_when_its_representative_misses_alpha(
    backend, alpha, magnitude, accepted, sign
):
    log = backend(relative_accuracy=alpha)
    if accepted:
        log.add_latency(sign * magnitude)
        assert log.latency_count() == 1
    else:
        with pytest.raises(ValueError, match=r"^DDSketch: value magnitude too small to satisfy "):
            log.add_latency(sign * magnitude)
        assert log.to_dict() == backend(relative_accuracy=alpha).to_dict()


def test_full_store_refuses_a_new_bin_only(backend):
    log = full_positive_store(backend)
    before = log.to_dict()
    with pytest.raises(
        ValueError, match=r"^DDSketch: value range exceeds the bounded dense-store capacity$"
    ):
        log.add_latency(representative(1024))
    assert log.to_dict() == before
    for value in (representative(5), 0.0, -representative(2000)):
        log.add_latency(value)
    assert log.latency_count() == 1027
    assert log.memory_bytes() == 83240 + 40 * 1025


def test_batch_on_a_full_store_keeps_nothing(backend):
    log = full_positive_store(backend)
    before = log.to_dict()
    with pytest.raises(ValueError, match="dense-store capacity"):
        log.add_batch([representative(3), representative(1500)])
    assert log.to_dict() == before


def test_batch_of_integers_and_their_arrays(backend):
    listed, array = backend(), backend()
    listed.add_batch([1, True, np.int64(7)])
    array.add_batch(np.array([1, 1, 7], dtype=np.int64))
    assert listed.to_dict() == array.to_dict() == log_of(backend, [1.0, 1.0, 7.0]).to_dict()


@pytest.mark.parametrize("latencies", [(), (1.0,)])
@pytest.mark.parametrize("q", [math.nan, math.inf, -math.inf])
def test_percentile_refuses_nan_and_infinity(backend, latencies, q):
    log = log_of(backend, latencies)
    with pytest.raises(ValueError, match=r"^Quantile must be in \[0, 1\]$"):
        log.percentile(q)


@pytest.mark.parametrize(
    "latencies, threshold, expected",
    [
        ((), 1.0, 0),
        ((1.5, 2.0, 3.0), 3.0, 0),
        ((1.5, 2.0, 3.0), 1.0, 3),
        ((1.5, 2.0, 3.0), 0.0, 3),
        ((1.5, 2.0, 3.0), 2.5, 1),
        ((1.5, 2.0, 3.0), 2.0, 2),
        ((1.5, 2.0, 3.0), 1.5, 3),
        ((-3.0, -1.5, 0.0, 2.0), -2.0, 3),
        ((-3.0, -1.5, 0.0, 2.0), -3.0, 4),
        ((-3.0, -1.5, 0.0, 2.0), -4.0, 4),
        ((-3.0, -1.5, 0.0, 2.0), -0.0, 1),
        ((-3.0, -1.5, 0.0, 2.0), math.inf, 0),
        ((-3.0, -1.5, 0.0, 2.0), -math.inf, 4),
    ],
)
def test_count_greater_than(backend, latencies, threshold, expected):
    assert log_of(backend, latencies).count_greater_than(threshold) == expected


# Latencies, and what the extension's own log counts over a NaN threshold.
NAN_THRESHOLD = [
    ((1.5, 2.0, 3.0), 3),
    ((-3.0, -1.5, 0.0, 2.0), 1),
    ((-3.0, -1.5, 0.0, 2.0, 5.0, 5.0), 3),
    ((), 0),
]


@pytest.mark.parametrize("latencies", [latencies for latencies, _ in NAN_THRESHOLD])
def test_a_nan_threshold_is_refused_as_a_nan_rank_is(backend, latencies):
    log = log_of(backend, latencies)
    for query in (log.count_greater_than, log.rank):
        with pytest.raises(ValueError, match=r"^Latency value must not be NaN$"):
            query(math.nan)


@pytest.mark.parametrize("latencies, expected", NAN_THRESHOLD)
def test_the_extensions_log_counts_every_positive_latency_over_nan(latencies, expected):
    # NaN fails every comparison: every positive bin counts, nothing else.
    log = log_of(_torvane_cpp.StreamLog, latencies)
    assert log.count_greater_than(math.nan) == expected


def test_count_greater_than_never_undercounts(backend):
    rng = random.Random(5)
    values = [rng.lognormvariate(4, 1) for _ in range(3000)]
    log = log_of(backend, values)
    for threshold in (10.0, 50.0, 250.0, 1000.0):
        exact = sum(v > threshold for v in values)
        assert (
            exact
            <= log.count_greater_than(threshold)
            <= exact + sum(abs(v - threshold) <= 0.03 * threshold for v in values)
        )


class TestEvents:
    def test_name_and_key_share_counters(self, backend):
        log = log_of(backend, events=[("a", 3)])
        log.add_event(b"a")
        assert log.event_count("a") >= 4
        assert log.event_count("a") == log.event_count(0xAF63DC4C8601EC8C)
        assert log.event_count(b"a") == log.event_count(bytearray(b"a")) == log.event_count("a")
        assert log.event_count("never") == 0

    def test_default_count_and_total(self, backend):
        log = log_of(backend, [1.0, 2.0, 3.0, math.nan], events=[("x", 4)], uniques=["id"])
        log.add_event("y")
        log.add_event(99)
        assert (log.total_events(), log.latency_count()) == (3 + 4 + 1 + 1, 3)

    @pytest.mark.parametrize(
        "name, count",
        [
            ("a", 0),
            ("a", -1),
            (7, 0),
            (7, -1),
            (b"a", -(2**63)),
        ],
    )
    def test_refuses_non_positive_count(self, backend, name, count):
        log = backend()
        with pytest.raises(ValueError, match=r"^Event count must be strictly positive$"):
            log.add_event(name, count)
        assert log.to_dict() == backend().to_dict()

    def test_count_overflow_is_refused_without_change(self, backend):
        log = backend()
        log.add_event("a", I64_MAX)
        before = log.to_dict()
        with pytest.raises(OverflowError, match=r"^CountMinSketch: total_count overflow$"):
            log.add_event("b", 1)
        assert log.to_dict() == before


@pytest.mark.parametrize(
    "items, distinct",
    [
        (["x", b"x", bytearray(b"x"), 42, 42], 2),
        (["x", b"x"], 1),
        (["x", bytearray(b"x")], 1),
        # An integer is the item of its eight little-endian bytes.
        ([5, (5).to_bytes(8, "little")], 1),
        (["é", "é".encode()], 1),
        (["a", "a"], 1),
        ([], 0),
    ],
)
def test_uniques(backend, items, distinct):
    log = log_of(backend, uniques=items, hll_precision=14)
    assert log.unique_count() == log.stats()[6] == distinct
    assert log.total_events() == 0


@pytest.mark.parametrize("precision", [4, 18])
def test_unique_count_saturates_when_the_estimate_passes_the_integer_range(backend, precision):
    # Every register at its ceiling: the raw estimate passes 2**64.
    state = backend(hll_precision=precision, cms_width=1, cms_depth=1).to_dict()
    state["uniques"]["registers"] = [65 - precision] * (1 << precision)
    log = backend.from_dict(state)
    assert log.unique_count() == MAX_U64
    assert log.stats()[6] == MAX_U64


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.add_latency("1.5"),
        lambda s: s.add_latency(10**400),
        lambda s: s.percentile(None),
        lambda s: s.count_greater_than(b"1"),
        lambda s: s.add_event(1.5),
        lambda s: s.add_event(-1),
        lambda s: s.add_event(2**64),
        lambda s: s.add_event(None),
        lambda s: s.add_event("a", 2.0),
        lambda s: s.add_event("a", 2**63),
        lambda s: s.add_event("\ud800"),
        lambda s: s.event_count(None),
        lambda s: s.add_unique(-1),
        lambda s: s.add_unique(3.0),
        lambda s: s.merge(None),
        lambda s: s.merge(object()),
        lambda s: s.merge(DDSketch()),
    ],
)
def test_arguments_that_do_not_convert_change_nothing(backend, call):
    log = busy(backend)
    before = log.to_dict()
    with pytest.raises(TypeError):
        call(log)
    assert log.to_dict() == before


def test_arguments_convert_as_the_binding_does(backend):
    log = backend(hll_precision=np.uint8(10), cms_width=Index(64))
    log.add_latency(3)
    log.add_latency(np.float32(2.0))
    log.add_event(True, np.int64(2))
    log.add_event(Index(1))
    log.add_unique(np.uint64(9))
    assert (log.latency_count(), log.event_count(1), log.unique_count()) == (2, 3, 1)
    assert log.to_dict()["events"]["width"] == 64


# ---- counters at their limits ------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.add_latency(1.0),
        lambda s: s.add_latency(0.0),
        lambda s: s.add_event("a"),
        lambda s: s.add_batch([math.nan, 2.0]),
    ],
)
def test_full_running_total_refuses_more(backend, call):
    log = backend.from_dict(saved(zeros=I64_MAX, positive={"0": I64_MAX}, events=1))
    assert log.total_events() == MAX_U64
    with pytest.raises(OverflowError, match=r"^StreamLog: total_events overflow$"):
        call(log)
    log.add_batch([math.nan, math.inf])
    log.add_unique("still fine")
    assert log.total_events() == MAX_U64


@pytest.mark.parametrize(
    "state, call, message",
    [
        (saved(events=I64_MAX), lambda s: s.add_event(3), "CountMinSketch: total_count overflow"),
        (saved(zeros=I64_MAX), lambda s: s.add_latency(-0.0), "DDSketch: zero count overflow"),
        (
            saved(positive={"21": I64_MAX}),
            lambda s: s.add_latency(1.5),
            "DDSketch: bin count overflow",
        ),
        (
            saved(negative={"21": I64_MAX}),
            lambda s: s.add_batch([-1.5]),
            "DDSketch: bin count overflow",
        ),
    ],
)
def test_counter_limits(backend, state, call, message):
    log = backend.from_dict(state)
    with pytest.raises(OverflowError, match=f"^{message}$"):
        call(log)
    assert log.to_dict() == state


def merged_with(state):
    return lambda log: log.merge(type(log).from_dict(state))


@pytest.mark.parametrize(
    "state, call, path, limit",
    [
        (saved(events=I64_MAX - 3), lambda s: s.add_event(1, 3), ["events", "total"], I64_MAX),
        (saved(events=I64_MAX - 1), merged_with(saved(events=1)), ["events", "total"], I64_MAX),
        (saved(zeros=I64_MAX - 2), merged_with(saved(zeros=2)), ["latency", "zero_count"], I64_MAX),
        (
            saved(positive={"5": I64_MAX - 1}),
            merged_with(saved(positive={"5": 1})),
            ["latency", "positive", "5"],
            I64_MAX,
        ),
        (
            saved(zeros=I64_MAX, positive={"5": I64_MAX}),
            lambda s: s.add_latency(1.0),
            ["total"],
            MAX_U64,
        ),
        (
            saved(positive={"1": I64_MAX, "2": I64_MAX, "3": 1}),
            lambda s: None,
            ["latency", "count"],
            MAX_U64,
        ),
    ],
)
def test_counters_reach_their_limits(backend, state, call, path, limit):
    log = backend.from_dict(state)
    call(log)
    value = log.to_dict()
    for key in path:
        value = value[key]
    assert value == limit


class TestMerge:
    @pytest.mark.parametrize(
        "config, latencies, message",
        [
            (dict(relative_accuracy=0.02), (), "DDSketch::merge: relative_accuracy mismatch"),
            (
                dict(relative_accuracy=0.02, cms_width=16),
                (),
                "DDSketch::merge: relative_accuracy mismatch",
            ),
            (
                dict(relative_accuracy=0.01 + 1e-12),
                (),
                "DDSketch::merge: relative_accuracy mismatch",
            ),
            (dict(cms_width=1024), (), "CountMinSketch::merge: width and depth must match"),
            (
                dict(cms_width=16, hll_precision=4),
                (3.0,),
                "CountMinSketch::merge: width and depth must match",
            ),
            (dict(cms_depth=4), (3.0,), "CountMinSketch::merge: width and depth must match"),
            (dict(hll_precision=11), (3.0,), "HyperLogLog::merge: precision mismatch"),
            (dict(hll_precision=12), (), "HyperLogLog::merge: precision mismatch"),
        ],
    )
    def test_mismatch_reports_the_first_part_and_changes_nothing(
        self, backend, config, latencies, message
    ):
        log = busy(backend)
        with pytest.raises(ValueError, match=f"^{message}$"):
            log.merge(log_of(backend, latencies, **config))
        assert log.to_dict() == busy(backend).to_dict()

    def test_equals_one_log_fed_both_streams(self, backend):
        a = busy(backend)
        a.merge(log_of(backend, [9.0, 1.5], [("checkout", 2), ("login", 1)], ["bob", 7]))
        both = busy(backend)
        for v in (9.0, 1.5):
            both.add_latency(v)
        both.add_event("checkout", 2)
        both.add_event("login", 1)
        both.add_unique("bob")
        both.add_unique(7)
        assert a.to_dict() == both.to_dict()
        assert a.total_events() == 6 + 5

    def test_adds_both_streams(self, backend):
        a = log_of(backend, [1.0, 5.0], [("x", 2)], ["u1"])
        a.merge(log_of(backend, [-1.0, 10.0, 0.0], [("x", 3)], ["u2"]))
        both = log_of(backend, [1.0, 5.0, -1.0, 10.0, 0.0], [("x", 5)], ["u1", "u2"])
        assert a.to_dict() == both.to_dict()
        assert (a.percentile(0), a.percentile(1)) == (-1.0, 10.0)

    @pytest.mark.parametrize("latencies", [(2.0, 5.0), (-2.0, -5.0)])
    def test_into_empty_copies_the_other(self, backend, latencies):
        other = log_of(backend, latencies, [("x", 1)])
        log = backend()
        log.merge(other)
        assert log.to_dict() == other.to_dict()

    def test_an_empty_log_changes_nothing(self, backend):
        log = busy(backend)
        before = log.to_dict()
        log.merge(backend())
        assert log.to_dict() == before

    @pytest.mark.parametrize(
        "mine, theirs, message",
        [
            (
                saved(zeros=I64_MAX, events=I64_MAX),
                saved(zeros=3),
                "StreamLog: total_events overflow during merge",
            ),
            (saved(zeros=I64_MAX - 1), saved(zeros=2), "DDSketch: zero count overflow"),
            (
                saved(positive={"5": I64_MAX}),
                saved(positive={"5": 1}),
                "DDSketch: bin count overflow",
            ),
            (
                saved(positive={"5": 1}, negative={"-2": I64_MAX}),
                saved(negative={"-2": 1}),
                "DDSketch: bin count overflow",
            ),
            (
                saved(events=I64_MAX),
                saved(events=1),
                "CountMinSketch: total_count overflow during merge",
            ),
        ],
    )
    def test_overflow_changes_nothing(self, backend, mine, theirs, message):
        log = backend.from_dict(mine)
        with pytest.raises(OverflowError, match=f"^{message}$"):
            log.merge(backend.from_dict(theirs))
        assert log.to_dict() == mine

    def test_refuses_a_bin_past_capacity_and_keeps_the_old_bins(self, backend):
        log = full_positive_store(backend)
        before = log.to_dict()
        with pytest.raises(
            ValueError, match=r"^DDSketch: occupied bucket count exceeds bounded sparse-store "
        ):
            log.merge(log_of(backend, [representative(3), representative(2000)]))
        assert log.to_dict() == before
        log.merge(log_of(backend, [representative(3), -1.0]))
        assert log.latency_count() == 1026

    def test_with_itself_doubles_counts(self, backend):
        log = busy(backend)
        before = log.to_dict()
        log.merge(log)
        after = log.to_dict()
        assert after["total"] == 2 * before["total"]
        assert after["latency"]["positive"] == {
            k: 2 * v for k, v in before["latency"]["positive"].items()
        }
        assert after["events"]["table"] == [
            [2 * c for c in row] for row in before["events"]["table"]
        ]
        assert after["uniques"] == before["uniques"]
        assert log.memory_bytes() == backend.from_dict(before).memory_bytes()


def test_reset_returns_to_a_new_log(backend):
    log = busy(backend)
    log.reset()
    new = backend()
    assert log.to_dict() == new.to_dict()
    assert (log.stats(), log.memory_breakdown(), repr(log)) == (
        new.stats(),
        new.memory_breakdown(),
        repr(new),
    )
    log.add_latency(2.0)
    assert log.percentile(0) == log.percentile(1) == 2.0


def test_method_order_and_docstrings():
    names = [
        n
        for n in _torvane_cpp.StreamLog.__dict__
        if not n.startswith("_") or n in ("__init__", "__repr__")
    ]
    expected = [
        "__init__",
        "add_latency",
        "add_batch",
        "percentile",
        "p50",
        "p95",
        "p99",
        "p999",
        "count_greater_than",
        "add_event",
        "event_count",
        "add_unique",
        "unique_count",
        "total_events",
        "latency_count",
        "memory_bytes",
        "memory_kb",
        "reset",
        "merge",
        "stats",
        "memory_breakdown",
        "to_dict",
        "from_dict",
        "__repr__",
    ]
    assert [n for n in names if n in expected] == expected
    assert StreamLog.add_latency.__doc__.endswith("\n\nAdd a latency measurement.\n")
    assert StreamLog.__doc__.startswith(
        "Streaming approximate analytics engine in constant memory.\n\n"
    )
    overloads = StreamLog.add_event.__doc__
    assert overloads.index("name: str") < overloads.index("key: typing.SupportsInt")
