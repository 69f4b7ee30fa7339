import math

import pytest

import _torvane_cpp
from torvane import StreamLog

MAX_U64 = 2**64 - 1


def log_of(latencies=(), events=(), uniques=(), **config):
    log = StreamLog(**config)
    for v in latencies:
        log.add_latency(v)
    for name, count in events:
        log.add_event(name, count)
    for item in uniques:
        log.add_unique(item)
    return log


def test_new_log_with_defaults():
    log = StreamLog()
    assert (log.total_events(), log.latency_count(), log.unique_count()) == (0, 0, 0)
    assert (log.p50(), log.p95(), log.p99(), log.p999(), log.percentile(0.5)) == (0.0,) * 5
    assert log.event_count("checkout") == 0 and log.event_count(12) == 0
    assert [log.count_greater_than(x) for x in (-1.0, 0.0, 1.0)] == [0, 0, 0]
    assert log.memory_bytes() == 83240 and log.memory_kb() == 81.2890625


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(hll_precision=3), "HyperLogLog: precision must be in [4, 18]"),
        (dict(relative_accuracy=2.0, hll_precision=3), "DDSketch: relative_accuracy must be in [1e-6, 1.0)"),
        (dict(cms_width=0, hll_precision=3), "CountMinSketch: width and depth must be > 0"),
        (dict(cms_width=2**32, cms_depth=2**32), "CountMinSketch: width * depth overflows size_t"),
    ],
)
def test_constructor_reports_first_bad_argument(kwargs, message):
    with pytest.raises(ValueError) as excinfo:
        StreamLog(**kwargs)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("kwargs", [dict(hll_precision=256), dict(hll_precision=-1), dict(cms_width=-1), dict(cms_depth=5.0)])
def test_constructor_conversion_failures_are_type_errors(kwargs):
    with pytest.raises(TypeError):
        StreamLog(**kwargs)


def test_latencies():
    log = log_of([5.0, math.nan, math.inf, -math.inf])
    assert (log.total_events(), log.latency_count()) == (1, 1)
    assert log.percentile(0.0) == 5.0 and log.percentile(1.0) == 5.0
    assert round(log.p50(), 5) == 5.00283
    assert log.memory_bytes() == 83280
    log = log_of([1.0, 2.0, 3.0, 4.0])
    assert log.percentile(-3) == 1.0 and log.percentile(99) == 4.0
    assert log.percentile(0.99) == log.p99()


@pytest.mark.parametrize("empty", [True, False])
def test_percentile_refuses_nan(empty):
    log = StreamLog() if empty else log_of([1.0])
    with pytest.raises(ValueError, match=r"^Quantile must be in \[0, 1\]$"):
        log.percentile(math.nan)


@pytest.mark.parametrize(
    "latencies, threshold, expected",
    [
        ([1.5, 2.0, 3.0], 3.0, 0),
        ([1.5, 2.0, 3.0], 1.0, 3),
        ([1.5, 2.0, 3.0], 0.0, 3),
        ([1.5, 2.0, 3.0], 2.5, 1),
        ([1.5, 2.0, 3.0], 2.0, 2),
        ([1.5, 2.0, 3.0], 1.5, 3),
        ([1.5, 2.0, 3.0], math.nan, 3),
        ([-3.0, -1.5, 0.0, 2.0], -2.0, 3),
        ([-3.0, -1.5, 0.0, 2.0], -3.0, 4),
        ([-3.0, -1.5, 0.0, 2.0], -4.0, 4),
        ([-3.0, -1.5, 0.0, 2.0], -0.0, 1),
        ([-3.0, -1.5, 0.0, 2.0], math.nan, 1),
    ],
)
def test_count_greater_than(latencies, threshold, expected):
    assert log_of(latencies).count_greater_than(threshold) == expected


def test_count_greater_than_never_undercounts():
    import random
    rng = random.Random(5)
    values = [rng.lognormvariate(4, 1) for _ in range(3000)]
    log = log_of(values)
    for threshold in (10.0, 50.0, 250.0, 1000.0):
        exact = sum(v > threshold for v in values)
        assert exact <= log.count_greater_than(threshold) <= exact + sum(abs(v - threshold) <= 0.03 * threshold for v in values)


class TestEvents:
    def test_name_and_key_share_counters(self):
        log = log_of(events=[("a", 3)])
        assert log.event_count("a") >= 3
        assert log.event_count("a") == log.event_count(0xAF63DC4C8601EC8C)
        assert log.event_count(b"a") == log.event_count(bytearray(b"a")) == log.event_count("a")

    def test_default_count_and_total(self):
        log = log_of([1.0, 2.0, 3.0], events=[("x", 4)])
        log.add_event("y")
        log.add_event(99)
        assert log.total_events() == 3 + 4 + 1 + 1

    @pytest.mark.parametrize("name", ["a", 7])
    @pytest.mark.parametrize("count", [0, -1])
    def test_refuses_non_positive_count(self, name, count):
        log = StreamLog()
        with pytest.raises(ValueError, match="^Event count must be strictly positive$"):
            log.add_event(name, count)
        assert log.total_events() == 0 and log.event_count(name) == 0

    @pytest.mark.parametrize("bad", [1.5, -1, 2**64, None, "\ud800"])
    def test_unconvertible_keys(self, bad):
        with pytest.raises(TypeError):
            StreamLog().add_event(bad)

    def test_count_overflow_is_refused_without_change(self):
        log = StreamLog()
        log.add_event("a", 2**63 - 1)
        before = log.to_dict()
        with pytest.raises(OverflowError, match="^CountMinSketch: total_count overflow$"):
            log.add_event("b", 1)
        assert log.to_dict() == before


def test_uniques():
    log = log_of(uniques=["x", b"x", bytearray(b"x"), 42, 42])
    assert log.unique_count() == 2
    assert log.total_events() == 0
    with pytest.raises(TypeError):
        log.add_unique(-1)


class TestMerge:
    @staticmethod
    def busy(**config):
        return log_of([1.5, -2.0, 0.0], [("checkout", 3)], ["alice", 7], **config)

    @pytest.mark.parametrize(
        "config, message",
        [
            (dict(relative_accuracy=0.02), "DDSketch::merge: relative_accuracy mismatch"),
            (dict(cms_width=1024), "CountMinSketch::merge: width and depth must match"),
            (dict(hll_precision=12), "HyperLogLog::merge: precision mismatch"),
        ],
    )
    def test_refusal_leaves_receiver_unchanged(self, config, message):
        log = self.busy()
        with pytest.raises(ValueError) as excinfo:
            log.merge(self.busy(**config))
        assert str(excinfo.value) == message
        assert log.to_dict() == self.busy().to_dict()

    def test_equals_one_log_fed_both_streams(self):
        a = self.busy()
        a.merge(log_of([9.0, 1.5], [("checkout", 2), ("login", 1)], ["bob", 7]))
        both = self.busy()
        for v in (9.0, 1.5):
            both.add_latency(v)
        both.add_event("checkout", 2)
        both.add_event("login", 1)
        both.add_unique("bob")
        both.add_unique(7)
        assert a.to_dict() == both.to_dict()
        assert a.total_events() == 6 + 5

    def test_with_itself(self):
        log = self.busy()
        uniques = log.unique_count()
        log.merge(log)
        assert (log.total_events(), log.latency_count(), log.unique_count()) == (12, 6, uniques)
        assert log.event_count("checkout") >= 6

    @pytest.mark.parametrize("bad", [None, object()])
    def test_refuses_other_types(self, bad):
        with pytest.raises(TypeError):
            StreamLog().merge(bad)


def test_reset_returns_to_new_state():
    log = TestMerge.busy()
    log.reset()
    assert log.to_dict() == StreamLog().to_dict()
    assert log.memory_bytes() == 83240


def test_method_order_and_docstrings():
    names = [n for n in _torvane_cpp.StreamLog.__dict__ if not n.startswith("_") or n in ("__init__", "__repr__")]
    expected = ["__init__", "add_latency", "add_batch", "percentile", "p50", "p95", "p99", "p999",
                "count_greater_than", "add_event", "event_count", "add_unique", "unique_count",
                "total_events", "latency_count", "memory_bytes", "memory_kb", "reset", "merge",
                "stats", "memory_breakdown", "to_dict", "from_dict", "__repr__"]
    assert [n for n in names if n in expected] == expected
    assert StreamLog.add_latency.__doc__.endswith("\n\nAdd a latency measurement.\n")
    assert StreamLog.__doc__.startswith("Streaming approximate analytics engine in constant memory.\n\n")
    overloads = StreamLog.add_event.__doc__
    assert overloads.index("name: str") < overloads.index("key: typing.SupportsInt")


def test_unique_count_saturates_when_the_estimate_passes_the_integer_range():
    # Every register at its ceiling: the raw estimate is about 2.5e19 > 2**64.
    state = StreamLog(hll_precision=4).to_dict()
    state["uniques"]["registers"] = [61] * 16
    log = StreamLog.from_dict(state)
    assert log.unique_count() == MAX_U64
    assert log.stats()[6] == MAX_U64
