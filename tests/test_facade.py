"""The pure-Python StreamLog backend, on its own and against the C++ DDSketch."""

import math
import pickle
import random
import subprocess
import sys
from collections import Counter
from fractions import Fraction

import numpy as np
import pytest

import _torvane_cpp
from fuzzing import Index
from states import saved
from torvane import DDSketch
from torvane.facade import _PythonStreamLog as StreamLog
from torvane.facade import _fnv1a, _integer_bytes, _item_hash, _memory_text

U64_MAX = 2**64 - 1
I64_MAX = 2**63 - 1
GAMMA = 1.01 / 0.99


def representative(index, gamma=GAMMA):
    return (2 / (gamma + 1)) * gamma**index


def log_of(*latencies, **config):
    s = StreamLog(**config)
    for value in latencies:
        s.add_latency(value)
    return s


def busy_log():
    """A StreamLog holding every kind of observation."""
    s = log_of(1.5, 2.0, 3.0, -2.0, 0.0, 250.0, 0.5)
    s.add_event("checkout", 3)
    s.add_event(42, 2)
    for user in ("ann", "bob", b"cy", 7):
        s.add_unique(user)
    return s


@pytest.fixture
def busy():
    return busy_log()


def answers(s):
    """What a StreamLog reports, through every query."""
    return (
        s.to_dict(), s.stats(), s.memory_breakdown(), repr(s), s.p95(), s.total_events(),
        [s.count_greater_than(x) for x in (-1.0, 0.0, 3.0, 1e9)],
        [s.event_count(event) for event in ("checkout", 42, "never")],
    )


# ---- item hashing, registers and counters ----------------------------------------

@pytest.mark.parametrize("data, fnv, hashed", [
    (b"", 0xCBF29CE484222325, 0xEFD01F60BA992926),
    (b"a", 0xAF63DC4C8601EC8C, 0x82A2A958A9BECE5B),
    (_integer_bytes(0), 0xA8C7F832281A39C5, 0x7BD3144F29C0CC9E),
])
def test_hash_vectors(data, fnv, hashed):
    assert _fnv1a(data) == fnv
    assert _item_hash(data) == hashed


def test_integer_items_hash_over_their_little_endian_bytes():
    assert _item_hash(_integer_bytes(1)) == 0x4A3A3A4BA6523826


@pytest.mark.parametrize("item, register, rank", [("", 15348, 6), (0, 7924, 1)])
def test_unique_item_sets_one_register(item, register, rank):
    s = StreamLog(hll_precision=14)
    s.add_unique(item)
    registers = s.to_dict()["uniques"]["registers"]
    assert registers[register] == rank
    assert sum(1 for r in registers if r) == 1


def uniques_with(precision, registers):
    state = StreamLog(hll_precision=precision, cms_width=1, cms_depth=1).to_dict()
    state["uniques"]["registers"] = registers
    return StreamLog.from_dict(state)


# Every register at 1 leaves no register empty, so the raw estimate is returned
# however small it is: alpha x m x m / (m / 2), rounded half up.
@pytest.mark.parametrize("precision, expected", [(4, 22), (5, 45), (6, 91), (7, 183)])
def test_unique_estimate_constants_by_register_count(precision, expected):
    assert uniques_with(precision, [1] * (1 << precision)).unique_count() == expected


def test_unique_estimate_uses_linear_counting_while_registers_are_empty():
    # raw would be 14.36; 16 x ln(16 / 8) is 11.09.
    assert uniques_with(4, [1] * 8 + [0] * 8).unique_count() == 11


def ranks_adding_up_to(total, count):
    """`count` register values r >= 1 whose terms 2^-r add up to `total` exactly."""
    halves, rest = divmod(Fraction(total) * 2, 1)
    ranks = Counter({1: int(halves)})
    for rank in range(2, 60):
        if rest >= Fraction(1, 2 ** (rank - 1)):
            ranks[rank] += 1
            rest -= Fraction(1, 2 ** (rank - 1))
    rank = 1
    while ranks.total() < count:  # splitting one term into two halves adds a register
        split = min(ranks[rank], count - ranks.total())
        ranks[rank] -= split
        ranks[rank + 1] += 2 * split
        rank += 1
    return list(ranks.elements())


M14 = 16384
RAW_NUMERATOR_14 = (0.7213 / (1 + 1.079 / M14) * M14) * M14


def test_unique_estimate_adds_register_terms_in_register_order():
    # Added one by one, the 8192 terms of 2^-51 vanish against 4096; a compensated
    # or reordered sum would keep them.
    s = uniques_with(14, [1] * 8192 + [51] * 8192)
    assert s._uniques.estimate() == RAW_NUMERATOR_14 / 4096.0


@pytest.mark.parametrize("raw, empty, expected", [
    # raw exactly 2.5 x m with an empty register: linear counting, m x ln(m / 1).
    (2.5 * M14, 1, round(M14 * math.log(M14))),
    # A raw estimate halfway between two integers rounds up.
    (30000.5, 0, 30001),
])
def test_unique_count_rounding_edges(raw, empty, expected):
    z = RAW_NUMERATOR_14 / raw
    assert RAW_NUMERATOR_14 / z == raw
    registers = [0] * empty + ranks_adding_up_to(z - empty, M14 - empty)
    assert uniques_with(14, registers).unique_count() == expected


def random_items(rng, n):
    return [rng.choice([rng.getrandbits(64), str(rng.random()), rng.randbytes(rng.randrange(9))])
            for _ in range(n)]


@pytest.mark.parametrize("precision", [4, 7, 10, 14, 18])
def test_unique_estimates_equal_the_cpp_sketch(precision):
    rng = random.Random(precision)
    ours, theirs = StreamLog(hll_precision=precision), _torvane_cpp.HyperLogLog(precision)
    for item in random_items(rng, 3000):
        ours.add_unique(item)
        (theirs.add_int if isinstance(item, int) else theirs.add_string)(item)
    assert ours._uniques.estimate() == theirs.estimate()


def test_event_counts_equal_the_cpp_sketch():
    rng = random.Random(3)
    ours, theirs = StreamLog(cms_width=97, cms_depth=7), _torvane_cpp.CountMinSketch(97, 7)
    items = random_items(rng, 500)
    for item in items:
        count = rng.randrange(1, 5)
        ours.add_event(item, count)
        (theirs.add_int if isinstance(item, int) else theirs.add_string)(item, count)
    for item in items + random_items(rng, 100):
        estimate = theirs.estimate_int if isinstance(item, int) else theirs.estimate_string
        assert ours.event_count(item) == estimate(item)


def test_event_key_zero_lands_in_known_columns():
    s = StreamLog()
    s.add_event(0, 7)
    rows = s.to_dict()["events"]["table"]
    assert [row.index(7) for row in rows] == [392, 755, 961, 501, 1441]
    assert all(sum(row) == 7 for row in rows)


# ---- latencies -----------------------------------------------------------------------


def full_positive_store():
    """A StreamLog whose 1024 positive bins are 0 to 1023."""
    s = StreamLog()
    s.add_batch(representative(i) for i in range(1024))
    return s


def test_full_store_refuses_a_new_bin_only():
    s = full_positive_store()
    before = s.to_dict()
    with pytest.raises(ValueError, match="^DDSketch: value range exceeds the bounded dense-store capacity$"):
        s.add_latency(representative(1024))
    assert s.to_dict() == before
    for value in (representative(5), 0.0, -representative(2000)):
        s.add_latency(value)
    assert s.latency_count() == 1027
    assert s.memory_bytes() == 83240 + 40 * 1025


@pytest.mark.parametrize("alpha", [0.01, 0.05, 0.6, 1e-6])
def test_latencies_answer_as_the_cpp_sketch_does(alpha):
    """Same bins, same refusals, same quantiles, bit for bit."""
    rng = random.Random(alpha)
    ours, theirs = StreamLog(relative_accuracy=alpha), DDSketch(alpha)
    gamma = (1 + alpha) / (1 - alpha)
    # Powers of gamma are bin bounds, where the order of the float operations
    # decides the bin; the smallest and largest doubles test the clamped bins.
    values = [gamma**i for i in range(-400, 400)] + [5e-324, -5e-324, sys.float_info.max]
    values += [rng.choice([rng.lognormvariate(0, 3), -rng.lognormvariate(0, 3), 0.0,
                           10 ** rng.uniform(-300, 300)]) for _ in range(1500)]
    rng.shuffle(values)
    for value in values:
        outcomes = []
        for add in (ours.add_latency, theirs.add):
            try:
                add(value)
                outcomes.append(None)
            except (ValueError, OverflowError) as error:
                outcomes.append((type(error), str(error)))
        assert outcomes[0] == outcomes[1], value
    assert ours.latency_count() == theirs.count()
    assert ours.memory_bytes() - 83240 == theirs.memory_bytes() - 184
    for q in [rng.random() for _ in range(300)] + [0.0, 0.5, 1.0]:
        assert ours.percentile(q) == theirs.quantile(q)


# ---- construction, arguments and events ----------------------------------------------


def test_arguments_convert_as_the_binding_does():
    s = StreamLog(hll_precision=np.uint8(10), cms_width=Index(64))
    s.add_latency(3)
    s.add_latency(np.float32(2.0))
    s.add_event(True, np.int64(2))
    s.add_event(Index(1))
    s.add_unique(np.uint64(9))
    assert (s.latency_count(), s.event_count(1), s.unique_count()) == (2, 3, 1)
    assert s.to_dict()["events"]["width"] == 64


@pytest.mark.parametrize("call", [
    lambda s: s.add_latency(1.0),
    lambda s: s.add_latency(0.0),
    lambda s: s.add_event("a"),
    lambda s: s.add_batch([math.nan, 2.0]),
])
def test_full_running_total_refuses_more(call):
    s = StreamLog.from_dict(saved(zeros=I64_MAX, positive={"0": I64_MAX}, events=1))
    assert s.total_events() == U64_MAX
    with pytest.raises(OverflowError, match="^StreamLog: total_events overflow$"):
        call(s)
    s.add_batch([math.nan, math.inf])
    s.add_unique("still fine")
    assert s.total_events() == U64_MAX


@pytest.mark.parametrize("state, call, message", [
    (saved(events=I64_MAX), lambda s: s.add_event(3), "CountMinSketch: total_count overflow"),
    (saved(zeros=I64_MAX), lambda s: s.add_latency(-0.0), "DDSketch: zero count overflow"),
    (saved(positive={"21": I64_MAX}), lambda s: s.add_latency(1.5), "DDSketch: bin count overflow"),
    (saved(negative={"21": I64_MAX}), lambda s: s.add_batch([-1.5]), "DDSketch: bin count overflow"),
])
def test_counter_limits(state, call, message):
    s = StreamLog.from_dict(state)
    with pytest.raises(OverflowError, match=f"^{message}$"):
        call(s)
    assert s.to_dict() == state


def merged_with(state):
    return lambda s: s.merge(StreamLog.from_dict(state))


@pytest.mark.parametrize("state, call, path, limit", [
    (saved(events=I64_MAX - 3), lambda s: s.add_event(1, 3), ["events", "total"], I64_MAX),
    (saved(events=I64_MAX - 1), merged_with(saved(events=1)), ["events", "total"], I64_MAX),
    (saved(zeros=I64_MAX - 2), merged_with(saved(zeros=2)), ["latency", "zero_count"], I64_MAX),
    (saved(positive={"5": I64_MAX - 1}), merged_with(saved(positive={"5": 1})),
     ["latency", "positive", "5"], I64_MAX),
    (saved(zeros=I64_MAX, positive={"5": I64_MAX}), lambda s: s.add_latency(1.0), ["total"], U64_MAX),
    (saved(positive={"1": I64_MAX, "2": I64_MAX, "3": 1}), lambda s: None, ["latency", "count"], U64_MAX),
])
def test_counters_reach_their_limits(state, call, path, limit):
    s = StreamLog.from_dict(state)
    call(s)
    value = s.to_dict()
    for key in path:
        value = value[key]
    assert value == limit


# ---- add_batch -----------------------------------------------------------------------------

def test_batch_of_integers_and_their_arrays():
    s, t = StreamLog(), StreamLog()
    s.add_batch([1, True, np.int64(7)])
    t.add_batch(np.array([1, 1, 7], dtype=np.int64))
    assert s.to_dict() == t.to_dict() == log_of(1.0, 1.0, 7.0).to_dict()


def test_batch_on_a_full_store_keeps_nothing():
    s = full_positive_store()
    before = s.to_dict()
    with pytest.raises(ValueError, match="dense-store capacity"):
        s.add_batch([representative(3), representative(1500)])
    assert s.to_dict() == before


def test_module_import_and_iterables_need_no_numpy():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "from torvane.facade import _PythonStreamLog as S\n"
        "s = S(); s.add_batch([1.0, 2.0]); print(s.latency_count())\n"
        "try:\n    s.add_batch(memoryview(b'x'))\nexcept ImportError:\n    print('import')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["2", "import"]


# ---- merge ---------------------------------------------------------------------------------


@pytest.mark.parametrize("latencies", [(2.0, 5.0), (-2.0, -5.0)])
def test_merge_into_empty_copies_the_other(latencies):
    other = log_of(*latencies)
    other.add_event("x")
    s = StreamLog()
    s.merge(other)
    assert s.to_dict() == other.to_dict()


def test_merging_an_empty_log_changes_nothing(busy):
    before = busy.to_dict()
    busy.merge(StreamLog())
    assert busy.to_dict() == before


@pytest.mark.parametrize("mine, theirs, message", [
    (saved(zeros=I64_MAX, events=I64_MAX), saved(zeros=3), "StreamLog: total_events overflow during merge"),
    (saved(zeros=I64_MAX - 1), saved(zeros=2), "DDSketch: zero count overflow"),
    (saved(positive={"5": I64_MAX}), saved(positive={"5": 1}), "DDSketch: bin count overflow"),
    (saved(positive={"5": 1}, negative={"-2": I64_MAX}), saved(negative={"-2": 1}),
     "DDSketch: bin count overflow"),
    (saved(events=I64_MAX), saved(events=1), "CountMinSketch: total_count overflow during merge"),
])
def test_merge_overflow_changes_nothing(mine, theirs, message):
    s = StreamLog.from_dict(mine)
    with pytest.raises(OverflowError, match=f"^{message}$"):
        s.merge(StreamLog.from_dict(theirs))
    assert s.to_dict() == mine


def test_merge_refuses_a_bin_past_capacity_and_keeps_the_old_bins():
    s = full_positive_store()
    before = s.to_dict()
    other = log_of(representative(3), representative(2000))
    with pytest.raises(ValueError, match="^DDSketch: occupied bucket count exceeds bounded sparse-store "):
        s.merge(other)
    assert s.to_dict() == before
    s.merge(log_of(representative(3), -1.0))
    assert s.latency_count() == 1026


# ---- views ---------------------------------------------------------------------------------------


# The figure is truncated to two decimals, never rounded, and loses no integer digit
# however large it grows.
@pytest.mark.parametrize("kb, text", [
    (0.28125, "0.2800"),
    (81.2890625, "81.280"),
    (801.6484375, "801.64"),
    (1563.767578125, "1563.7"),
    (15626.265625, "15626."),
    (156251.0, "156251"),
    (999999.999, "999999"),
    (1_000_000.0, "1000000"),
    (1_562_510.25, "1562510"),
    (21_474_836.47, "21474836"),
    (21_474_836.48, "21474836"),
    (30_000_000.999, "30000000"),
    (1.8e16, "18000000000000000"),
])
def test_memory_figure_text(kb, text):
    assert _memory_text(kb) == text


# ---- state dictionary ----------------------------------------------------------------------------


@pytest.mark.parametrize("make", [
    StreamLog,
    busy_log,
    lambda: log_of(-0.0),
    lambda: StreamLog(relative_accuracy=0.05, hll_precision=4, cms_width=3, cms_depth=7),
    full_positive_store,
])
def test_restore_round_trip(make):
    s = make()
    restored = StreamLog.from_dict(s.to_dict())
    assert answers(restored) == answers(s)
    for log in (s, restored):
        log.add_latency(3.5)
        log.add_event(9)
        log.add_unique("u")
    assert answers(restored) == answers(s)


@pytest.mark.parametrize("flag, kept", [
    (True, True), (1, True), (0.0, False), (None, False), (np.bool_(True), True),
])
def test_deterministic_flag_is_carried_through(flag, kept):
    state = StreamLog().to_dict()
    state["deterministic"] = flag
    s = StreamLog.from_dict(state)
    assert s.to_dict()["deterministic"] is kept
    assert pickle.loads(pickle.dumps(s)).to_dict()["deterministic"] is kept
