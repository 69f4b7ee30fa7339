"""The pure-Python backend's own parts: its hashing, its sketches against the C++ ones,
its memory text, its import without NumPy and its flag for deterministic states; and,
over both backends, registers, estimates and counter columns to their exact values.
The rest of what both backends do alike is tested over the `backend` fixture in
tests/test_stream_log.py and beside it."""

import math
import pickle
import random
import subprocess
import sys
from collections import Counter
from fractions import Fraction

import numpy as np
import pytest
from states import full_positive_store

import _torvane_cpp
from torvane import DDSketch
from torvane._pure.hashing import fnv1a, integer_bytes, item_hash
from torvane._pure.stream_log import memory_text
from torvane.facade import _PythonStreamLog as StreamLog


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


def answers(s):
    """What a StreamLog reports, through every query."""
    return (
        s.to_dict(),
        s.stats(),
        s.memory_breakdown(),
        repr(s),
        s.p95(),
        s.total_events(),
        [s.count_greater_than(x) for x in (-1.0, 0.0, 3.0, 1e9)],
        [s.event_count(event) for event in ("checkout", 42, "never")],
    )


# ---- item hashing, registers and counters ----------------------------------------


@pytest.mark.parametrize(
    "data, fnv, hashed",
    [
        (b"", 0xCBF29CE484222325, 0xEFD01F60BA992926),
        (b"a", 0xAF63DC4C8601EC8C, 0x82A2A958A9BECE5B),
        (integer_bytes(0), 0xA8C7F832281A39C5, 0x7BD3144F29C0CC9E),
    ],
)
def test_hash_vectors(data, fnv, hashed):
    assert fnv1a(data) == fnv
    assert item_hash(data) == hashed


def test_integer_items_hash_over_their_little_endian_bytes():
    assert item_hash(integer_bytes(1)) == 0x4A3A3A4BA6523826


@pytest.mark.parametrize("item, register, rank", [("", 15348, 6), (0, 7924, 1)])
def test_unique_item_sets_one_register(backend, item, register, rank):
    s = backend(hll_precision=14)
    s.add_unique(item)
    registers = s.to_dict()["uniques"]["registers"]
    assert registers[register] == rank
    assert sum(1 for r in registers if r) == 1


def uniques_with(backend, precision, registers):
    state = backend(hll_precision=precision, cms_width=1, cms_depth=1).to_dict()
    state["uniques"]["registers"] = registers
    return backend.from_dict(state)


# Every register at 1 leaves no register empty, so the raw estimate is returned
# however small it is: alpha x m x m / (m / 2), rounded half up.
@pytest.mark.parametrize("precision, expected", [(4, 22), (5, 45), (6, 91), (7, 183)])
def test_unique_estimate_constants_by_register_count(backend, precision, expected):
    assert uniques_with(backend, precision, [1] * (1 << precision)).unique_count() == expected


def test_unique_estimate_uses_linear_counting_while_registers_are_empty(backend):
    # raw would be 14.36; 16 x ln(16 / 8) is 11.09.
    assert uniques_with(backend, 4, [1] * 8 + [0] * 8).unique_count() == 11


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
    s = uniques_with(StreamLog, 14, [1] * 8192 + [51] * 8192)
    assert s._uniques.estimate() == RAW_NUMERATOR_14 / 4096.0


@pytest.mark.parametrize(
    "raw, empty, expected",
    [
        # raw exactly 2.5 x m with an empty register: linear counting, m x ln(m / 1).
        (2.5 * M14, 1, round(M14 * math.log(M14))),
        # A raw estimate halfway between two integers rounds up.
        (30000.5, 0, 30001),
    ],
)
def test_unique_count_rounding_edges(backend, raw, empty, expected):
    z = RAW_NUMERATOR_14 / raw
    assert RAW_NUMERATOR_14 / z == raw
    registers = [0] * empty + ranks_adding_up_to(z - empty, M14 - empty)
    assert uniques_with(backend, 14, registers).unique_count() == expected


def random_items(rng, n):
    return [
        rng.choice([rng.getrandbits(64), str(rng.random()), rng.randbytes(rng.randrange(9))])
        for _ in range(n)
    ]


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


def test_event_key_zero_lands_in_known_columns(backend):
    s = backend()
    s.add_event(0, 7)
    rows = s.to_dict()["events"]["table"]
    assert [row.index(7) for row in rows] == [392, 755, 961, 501, 1441]
    assert all(sum(row) == 7 for row in rows)


# ---- latencies -----------------------------------------------------------------------


@pytest.mark.parametrize("alpha", [0.01, 0.05, 0.6, 1e-6])
def test_latencies_answer_as_the_cpp_sketch_does(alpha):
    """Same bins, same refusals, same quantiles, bit for bit."""
    rng = random.Random(alpha)
    ours, theirs = StreamLog(relative_accuracy=alpha), DDSketch(alpha)
    gamma = (1 + alpha) / (1 - alpha)
    # Powers of gamma are bin bounds, where the order of the float operations
    # decides the bin; the smallest and largest doubles test the clamped bins.
    values = [gamma**i for i in range(-400, 400)] + [5e-324, -5e-324, sys.float_info.max]
    values += [
        rng.choice(
            [rng.lognormvariate(0, 3), -rng.lognormvariate(0, 3), 0.0, 10 ** rng.uniform(-300, 300)]
        )
        for _ in range(1500)
    ]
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


# ---- add_batch -----------------------------------------------------------------------------


def test_module_import_and_iterables_need_no_numpy():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "from torvane.facade import _PythonStreamLog as S\n"
        "s = S(); s.add_batch([1.0, 2.0]); print(s.latency_count())\n"
        "try:\n    s.add_batch(memoryview(b'x'))\nexcept ImportError:\n    print('import')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["2", "import"]


# ---- views ---------------------------------------------------------------------------------------


# The figure is truncated to two decimals, never rounded, and loses no integer digit
# however large it grows.
@pytest.mark.parametrize(
    "kb, text",
    [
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
    ],
)
def test_memory_figure_text(kb, text):
    assert memory_text(kb) == text


# ---- state dictionary ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        StreamLog,
        busy_log,
        lambda: log_of(-0.0),
        lambda: StreamLog(relative_accuracy=0.05, hll_precision=4, cms_width=3, cms_depth=7),
        lambda: full_positive_store(StreamLog),
    ],
)
def test_restore_round_trip(make):
    s = make()
    restored = StreamLog.from_dict(s.to_dict())
    assert answers(restored) == answers(s)
    for log in (s, restored):
        log.add_latency(3.5)
        log.add_event(9)
        log.add_unique("u")
    assert answers(restored) == answers(s)


@pytest.mark.parametrize(
    "flag, kept",
    [
        (True, True),
        (1, True),
        (0.0, False),
        (None, False),
        (np.bool_(True), True),
    ],
)
def test_deterministic_flag_is_carried_through(flag, kept):
    state = StreamLog().to_dict()
    state["deterministic"] = flag
    s = StreamLog.from_dict(state)
    assert s.to_dict()["deterministic"] is kept
    assert pickle.loads(pickle.dumps(s)).to_dict()["deterministic"] is kept
