"""stats, memory_breakdown and repr, run over both backends."""

import pytest

from torvane import StreamLog

DEFAULTS_STATS = (0, 83240, 81.2890625, 0.0, 0.0, 0.0, 0)
DEFAULTS_BREAKDOWN = {"latency": 184, "events": 82032, "uniques": 1024, "total": 83240}


def test_new_log(backend):
    log = backend()
    assert log.stats() == DEFAULTS_STATS
    assert list(log.memory_breakdown().items()) == list(DEFAULTS_BREAKDOWN.items())
    # 81.2890625 is truncated, not rounded, to two decimals.
    assert repr(log) == str(log) == "StreamLog(events=0, memory=81.280 KB)"


def test_stats_types_and_values_follow_the_log(backend):
    log = backend()
    log.add_latency(5.0)
    stats = log.stats()
    assert [type(x) for x in stats] == [int, int, float, float, float, float, int]
    assert stats[:3] == (1, 83280, 81.328125)
    assert stats[3] == stats[4] == stats[5] == log.p50() == pytest.approx(5.00283, abs=1e-5)
    assert stats[6] == 0
    assert log.memory_breakdown()["latency"] == 224
    assert repr(log) == "StreamLog(events=1, memory=81.320 KB)"
    for v in range(1, 200):
        log.add_latency(float(v))
        log.add_unique(v)
    assert log.stats() == (
        log.total_events(),
        log.memory_bytes(),
        log.memory_kb(),
        log.p50(),
        log.p99(),
        log.p999(),
        log.unique_count(),
    )


def test_events_count_in_repr_but_uniques_do_not(backend):
    log = backend()
    log.add_unique("x")
    assert repr(log).startswith("StreamLog(events=0,")
    log.add_event("x", 5)
    assert repr(log).startswith("StreamLog(events=5,")


@pytest.mark.parametrize(
    "config, breakdown, memory",
    [
        (
            dict(relative_accuracy=0.5, hll_precision=4, cms_width=1, cms_depth=1),
            {"latency": 184, "events": 88, "uniques": 16, "total": 288},
            "0.2800",
        ),
        (
            dict(cms_width=1000, cms_depth=1),
            {"latency": 184, "events": 8080, "uniques": 1024, "total": 9288},
            "9.0700",
        ),
        (
            dict(cms_width=100_000, cms_depth=1),
            {"latency": 184, "events": 800080, "uniques": 1024, "total": 801288},
            "782.50",
        ),
        (
            dict(cms_width=1_000_000, cms_depth=1),
            {"latency": 184, "events": 8000080, "uniques": 1024, "total": 8001288},
            "7813.7",
        ),
        (
            dict(cms_width=1_000_000, cms_depth=2),
            {"latency": 184, "events": 16000088, "uniques": 1024, "total": 16001296},
            "15626.",
        ),
        (
            dict(cms_width=2_000_000, cms_depth=10),
            {"latency": 184, "events": 160000152, "uniques": 1024, "total": 160001360},
            "156251",
        ),
    ],
)
def test_memory_figure_widths(backend, config, breakdown, memory):
    log = backend(**config)
    assert log.memory_breakdown() == breakdown
    assert list(log.memory_breakdown()) == ["latency", "events", "uniques", "total"]
    assert repr(log) == str(log) == f"StreamLog(events=0, memory={memory} KB)"
    assert log.stats() == (0, breakdown["total"], breakdown["total"] / 1024, 0.0, 0.0, 0.0, 0)


def test_memory_figure_keeps_every_integer_digit_past_a_million_kb():
    # 128,000,000 counters (1 GB): 1,000,001.28 KB, which a six-character cut
    # would print ten times too small. The C++ log alone: the Python one would fill
    # the gigabyte, and tests/test_facade.py checks its text on its own.
    log = StreamLog(cms_width=25_600_000, cms_depth=5)
    assert repr(log) == "StreamLog(events=0, memory=1000001 KB)"


def test_views_after_reset_equal_a_new_log(backend):
    log = backend(hll_precision=12)
    log.add_latency(3.0)
    log.add_event("a", 2)
    log.add_unique("u")
    log.reset()
    fresh = backend(hll_precision=12)
    assert (log.stats(), log.memory_breakdown(), repr(log)) == (
        fresh.stats(),
        fresh.memory_breakdown(),
        repr(fresh),
    )
