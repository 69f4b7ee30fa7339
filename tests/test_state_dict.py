import copy
import math
import pickle
import re
import sys
from decimal import Decimal

import numpy as np
import pytest
from fuzzing import Index, IndexNotInt, LyingFloat, LyingInt, LyingList, ReorderingList
from states import DELETE, changed, saved

from torvane import StreamLog
from torvane.facade import _PythonStreamLog


def busy_log(backend=StreamLog, **config):
    log = backend(**config)
    for v in (0.5, 100.0, -0.5, 0.0, 2.0, 2.0, 1e6):
        log.add_latency(v)
    log.add_event("checkout", 3)
    log.add_event(12345, 2)
    for u in ("alice", "bob", 7):
        log.add_unique(u)
    return log


SMALL = dict(hll_precision=4, cms_width=4, cms_depth=2)
I64_MAX = 2**63 - 1
CAST_ERROR = "Unable to cast Python instance of type "


def log_of(*latencies, **config):
    log = StreamLog(**config)
    for value in latencies:
        log.add_latency(value)
    return log


class TestToDict:
    def test_new_log_layout(self, backend):
        state = backend().to_dict()
        assert list(state) == ["version", "total", "deterministic", "latency", "uniques", "events"]
        assert (state["version"], state["total"], state["deterministic"]) == (1, 0, False)
        assert list(state["latency"].items()) == [
            ("alpha", 0.01),
            ("zero_count", 0),
            ("count", 0),
            ("min", None),
            ("max", None),
            ("positive", {}),
            ("negative", {}),
        ]
        assert state["uniques"] == {"precision": 10, "registers": [0] * 1024}
        assert list(state["uniques"]) == ["precision", "registers"]
        assert list(state["events"]) == ["width", "depth", "total", "table"]
        assert state["events"] == {"width": 2048, "depth": 5, "total": 0, "table": [[0] * 2048] * 5}

    @pytest.mark.parametrize(
        "value, positive, negative",
        [
            (0.5, {"-34": 1}, {}),
            (-0.5, {}, {"-34": 1}),
            (100.0, {"231": 1}, {}),
            (1.0, {"0": 1}, {}),
            (0.0, {}, {}),
            (1.5, {"21": 1}, {}),
            (2.0, {"35": 1}, {}),
            (3.0, {"55": 1}, {}),
            (4.0, {"70": 1}, {}),
            (-2.0, {}, {"35": 1}),
        ],
    )
    def test_bin_maps(self, backend, value, positive, negative):
        log = backend()
        log.add_latency(value)
        latency = log.to_dict()["latency"]
        assert (latency["positive"], latency["negative"]) == (positive, negative)
        assert (latency["count"], latency["min"], latency["max"]) == (1, value, value)
        assert latency["zero_count"] == (1 if value == 0.0 else 0)
        assert log.to_dict()["total"] == 1

    def test_bin_keys_ascend_by_index(self, backend):
        log = backend()
        for value in (250.0, 3.0, 0.5, -2.0, 0.0, 2.0, 1.5):
            log.add_latency(value)
        latency = log.to_dict()["latency"]
        assert list(latency["positive"].items()) == [
            ("-34", 1),
            ("21", 1),
            ("35", 1),
            ("55", 1),
            ("277", 1),
        ]
        assert latency["negative"] == {"35": 1}
        assert (latency["zero_count"], latency["count"], latency["min"], latency["max"]) == (
            1,
            7,
            -2.0,
            250.0,
        )

    def test_one_event_fills_one_counter_per_row(self, backend):
        log = backend()
        log.add_event("x", 3)
        state = log.to_dict()
        assert state["total"] == 3
        assert state["events"]["total"] == 3
        for row in state["events"]["table"]:
            assert sorted(row)[-2:] == [0, 3]
            assert sum(row) == 3

    def test_fresh_dictionary_every_call(self, backend):
        log = busy_log(backend)
        state = log.to_dict()
        state["events"]["table"][0][0] += 100
        state["latency"]["positive"].clear()
        state["uniques"]["registers"][0] = 9
        assert log.to_dict() == busy_log(backend).to_dict()
        assert log.to_dict() is not log.to_dict()

    def test_oversized_table_is_written_but_refused_on_restore(self, backend):
        state = backend(cms_width=2048, cms_depth=500).to_dict()
        assert len(state["events"]["table"]) == 500
        with pytest.raises(
            ValueError, match=r"^CountMinSketch dimensions exceed bounded capacity$"
        ):
            backend.from_dict(state)


@pytest.fixture(params=["passthrough", "python-backend"])
def facade(request):
    if request.param == "passthrough":
        request.getfixturevalue("passthrough_facade")
    return request.param


@pytest.fixture(params=["cpp-reader", "cpp", "python"])
def restorer(request):
    """The class whose from_dict reads a state: the C++ StreamLog with the passthrough
    facade (its own reader alone), the C++ StreamLog, and the pure-Python one."""
    if request.param == "cpp-reader":
        request.getfixturevalue("passthrough_facade")
    return _PythonStreamLog if request.param == "python" else StreamLog


def assert_same_answers(a, b):
    assert a.to_dict() == b.to_dict()
    for q in (0.0, 0.1, 0.5, 0.99, 1.0):
        assert a.percentile(q) == b.percentile(q)
    for name in ("checkout", 12345, "missing"):
        assert a.event_count(name) == b.event_count(name)
    assert (a.stats(), a.memory_breakdown(), repr(a)) == (b.stats(), b.memory_breakdown(), repr(b))
    for threshold in (-1.0, 0.0, 1.0, 1e5):
        assert a.count_greater_than(threshold) == b.count_greater_than(threshold)


class TestRoundTrip:
    @pytest.mark.parametrize(
        "config",
        [
            dict(),
            SMALL,
            dict(hll_precision=18, cms_width=1_000_000, cms_depth=1),
            dict(cms_width=1000, cms_depth=1000),
            dict(relative_accuracy=1e-6),
        ],
    )
    def test_restored_log_answers_as_the_original(self, facade, config):
        log = busy_log(**config) if config.get("relative_accuracy") != 1e-6 else StreamLog(**config)
        restored = StreamLog.from_dict(log.to_dict())
        assert type(restored) is StreamLog
        assert_same_answers(restored, log)

    def test_full_bin_stores(self, facade):
        log = StreamLog()
        gamma = 1.01 / 0.99
        log.add_batch([gamma ** (i - 0.5) for i in range(-300, 724)])
        log.add_batch([-(gamma ** (i - 0.5)) for i in range(0, 1024)])
        assert log.memory_breakdown()["latency"] == 184 + 40 * 2048
        assert_same_answers(StreamLog.from_dict(log.to_dict()), log)

    def test_restored_empty_log_takes_next_latency_as_extremes(self, facade):
        restored = StreamLog.from_dict(StreamLog().to_dict())
        restored.add_latency(4.0)
        assert (restored.percentile(0), restored.percentile(1)) == (4.0, 4.0)

    @pytest.mark.parametrize("section_as_pairs", [False, True])
    def test_alternate_container_types_are_accepted(self, restorer, section_as_pairs):
        state = busy_log(**SMALL).to_dict()
        state["latency"]["positive"] = list(state["latency"]["positive"].items())
        state["latency"]["negative"] = {int(k): v for k, v in state["latency"]["negative"].items()}
        if section_as_pairs:
            state["latency"] = list(state["latency"].items())
        state["uniques"]["registers"] = tuple(state["uniques"]["registers"])
        state["events"]["table"] = tuple(tuple(row) for row in state["events"]["table"])
        assert restorer.from_dict(state).to_dict() == busy_log(**SMALL).to_dict()

    @pytest.mark.parametrize(
        "copier",
        [
            copy.copy,
            copy.deepcopy,
            lambda log: pickle.loads(pickle.dumps(log)),
        ],
        ids=["copy", "deepcopy", "pickle"],
    )
    def test_copies_are_independent(self, backend, copier):
        log = busy_log(backend)
        clone = copier(log)
        assert clone is not log
        assert type(clone) is backend
        assert_same_answers(clone, log)
        before = log.to_dict()
        clone.add_latency(9.0)
        clone.add_event("checkout")
        assert log.to_dict() == before


ROWS = [[0] * 2048 for _ in range(5)]
BINS = ["latency", "positive"]
REGISTERS = ["uniques", "registers"]
TABLE = ["events", "table"]
NOT_CANONICAL = "DDSketch bucket keys must be canonical integer strings"
NOT_A_KEY = "DDSketch bucket keys must be integers or canonical integer strings"
NOT_POSITIVE = "DDSketch restored bin counts must be positive"
EXTREMA = "DDSketch restored extrema are invalid"
REGISTER_RANGE = "HyperLogLog register value out of range"

# Refusals of a state of a log of 1.5 and 2.0: the change, its exception and the start
# of its message.
REFUSALS = [
    (["deterministic"], "no", RuntimeError, CAST_ERROR),
    (["deterministic"], DELETE, KeyError, "deterministic"),
    (["latency"], DELETE, KeyError, "latency"),
    (["latency"], 5, TypeError, "'int' object is not iterable"),
    (REGISTERS, 5, TypeError, "'int' object is not iterable"),
    (["events", "width"], 200_001, ValueError, "CountMinSketch dimensions exceed bounded capacity"),
    (["events", "width"], 2048.0, RuntimeError, CAST_ERROR),
    (["events", "width"], Decimal(2048), RuntimeError, CAST_ERROR),
    (["events", "total"], np.float32(1), RuntimeError, CAST_ERROR),
    (["events", "depth"], -5, RuntimeError, CAST_ERROR),
    (["uniques", "precision"], 3, ValueError, r"HyperLogLog: precision must be in \[4, 18\]"),
    (["uniques", "precision"], 256, RuntimeError, CAST_ERROR),
    (
        ["latency", "alpha"],
        1.0,
        ValueError,
        r"DDSketch: relative_accuracy must be in \[1e-6, 1.0\)",
    ),
    (["latency", "alpha"], "0.01", RuntimeError, CAST_ERROR),
    (["latency", "zero_count"], -1, ValueError, "Cannot restore state with negative zero_count"),
    (["latency", "count"], -1, RuntimeError, CAST_ERROR),
    (["latency", "min"], DELETE, KeyError, "min"),
    (["latency", "max"], None, RuntimeError, CAST_ERROR),
    ([*BINS, "07"], 1, ValueError, NOT_CANONICAL),
    ([*BINS, ""], 1, ValueError, "Invalid DDSketch bucket key"),
    ([*BINS, 7.0], 1, ValueError, NOT_A_KEY),
    ([*BINS, 2**31], 1, RuntimeError, CAST_ERROR),
    (["latency", "negative", "x"], 1.0, RuntimeError, CAST_ERROR),
    ([*BINS, 21], 1, ValueError, "DDSketch restored indexes must be strictly increasing"),
    ([*BINS, "21"], 0, ValueError, NOT_POSITIVE),
    # Bins of one index are ordered by count, so the zero count is checked first.
    ([*BINS, 21], 0, ValueError, NOT_POSITIVE),
    (
        BINS,
        {str(i): 1 for i in range(1025)},
        ValueError,
        "DDSketch store has an invalid bounded size",
    ),
    (
        ["latency", "negative"],
        dict.fromkeys("123", I64_MAX),
        ValueError,
        "DDSketch bin totals overflow",
    ),
    (
        ["latency", "count"],
        lambda c: c + 1,
        ValueError,
        "DDSketch restored bins do not sum to count",
    ),
    (["latency", "min"], math.nan, ValueError, EXTREMA),
    (["latency", "max"], -10.0, ValueError, EXTREMA),
    (REGISTERS, [0] * 1023, ValueError, "HyperLogLog register count mismatch"),
    (REGISTERS, [56] + [0] * 1023, ValueError, REGISTER_RANGE),
    (REGISTERS, [-1] + [0] * 1023, ValueError, REGISTER_RANGE),
    (REGISTERS, [2**31] + [0] * 1023, RuntimeError, CAST_ERROR),
    (["events", "total"], 2**63, RuntimeError, CAST_ERROR),
    (TABLE, ROWS[:4], ValueError, "CountMinSketch row count mismatch"),
    (TABLE, [row[:-1] for row in ROWS], ValueError, "CountMinSketch column count mismatch"),
    (TABLE, [[1.0, *row[1:]] for row in ROWS], RuntimeError, CAST_ERROR),
    (["events", "total"], -1, ValueError, "Cannot restore state with negative total_count"),
    (
        TABLE,
        [[-1, 1, *row[2:]] for row in ROWS],
        ValueError,
        "Cannot restore state with negative counts in CMS table",
    ),
    (
        TABLE,
        [[I64_MAX, 1, *row[2:]] for row in ROWS],
        ValueError,
        "Cannot restore state with overflowing CMS row",
    ),
    (
        TABLE,
        [[1, *row[1:]] for row in ROWS],
        ValueError,
        "Cannot restore state whose CMS row sums differ from total_count",
    ),
    (
        ["total"],
        lambda t: t + 1,
        ValueError,
        "StreamLog total does not match latency and event totals",
    ),
    (["total"], DELETE, KeyError, "total"),
]


def with_change(change, **config):
    state = busy_log(**(config or SMALL)).to_dict()
    change(state)
    return state


def setter(path, value):
    return lambda state: changed(state, (path, value))


LAT, UNI, EVT = "latency", "uniques", "events"

# Refusals of a state of a busy small log: the change, its exception and its message
# (None: any message, or for RuntimeError the cast error).
REFUSED = [
    (
        "alpha reported before precision",
        lambda s: (s[LAT].update(alpha=2.0), s[UNI].update(precision=3)),
        ValueError,
        "DDSketch: relative_accuracy must be in [1e-6, 1.0)",
    ),
    (
        "precision 3",
        setter([UNI, "precision"], 3),
        ValueError,
        "HyperLogLog: precision must be in [4, 18]",
    ),
    ("precision 256", setter([UNI, "precision"], 256), RuntimeError, None),
    ("min missing", setter([LAT, "min"], DELETE), KeyError, None),
    ("events missing", setter([EVT], DELETE), KeyError, None),
    ("float count", setter([LAT, "count"], 9.0), RuntimeError, None),
    (
        "negative zero count",
        setter([LAT, "zero_count"], -1),
        ValueError,
        "Cannot restore state with negative zero_count",
    ),
    (
        "count off by one",
        lambda s: s[LAT].update(count=s[LAT]["count"] + 1),
        ValueError,
        "DDSketch restored bins do not sum to count",
    ),
    (
        "min above max",
        lambda s: s[LAT].update(min=5.0, max=3.0),
        ValueError,
        "DDSketch restored extrema are invalid",
    ),
    ("string alpha", setter([LAT, "alpha"], "0.01"), RuntimeError, None),
    ("bin key 2**31", setter([LAT, "positive", 2**31], 1), RuntimeError, None),
    ("bad value before bad key", setter([LAT, "positive", 7.0], "x"), RuntimeError, None),
    (
        "same bin twice",
        lambda s: s[LAT]["positive"].update({5: 1, "5": 1}),
        ValueError,
        "DDSketch restored indexes must be strictly increasing",
    ),
    (
        "zero bin count",
        lambda s: s[LAT]["positive"].update({"5": 0}),
        ValueError,
        "DDSketch restored bin counts must be positive",
    ),
    (
        "too many bins",
        lambda s: s[LAT]["positive"].update({str(i): 1 for i in range(2000, 3100)}),
        ValueError,
        "DDSketch store has an invalid bounded size",
    ),
    (
        "register count",
        lambda s: s[UNI]["registers"].pop(),
        ValueError,
        "HyperLogLog register count mismatch",
    ),
    (
        "register 62 at precision 4",
        lambda s: s[UNI]["registers"].__setitem__(3, 62),
        ValueError,
        "HyperLogLog register value out of range",
    ),
    (
        "register -1",
        lambda s: s[UNI]["registers"].__setitem__(3, -1),
        ValueError,
        "HyperLogLog register value out of range",
    ),
    ("row count", lambda s: s[EVT]["table"].pop(), ValueError, "CountMinSketch row count mismatch"),
    (
        "column count",
        lambda s: s[EVT]["table"][1].pop(),
        ValueError,
        "CountMinSketch column count mismatch",
    ),
    (
        "negative counter",
        lambda s: s[EVT]["table"][0].__setitem__(0, -1),
        ValueError,
        "Cannot restore state with negative counts in CMS table",
    ),
    (
        "rows differ from total",
        lambda s: [row.__setitem__(0, row[0] + 1) for row in s[EVT]["table"]],
        ValueError,
        "Cannot restore state whose CMS row sums differ from total_count",
    ),
    (
        "negative events total",
        setter([EVT, "total"], -1),
        ValueError,
        "Cannot restore state with negative total_count",
    ),
    (
        "top total",
        lambda s: s.update(total=s["total"] + 1),
        ValueError,
        "StreamLog total does not match latency and event totals",
    ),
]


def exactly(message, error):
    if message is not None:
        return "^" + re.escape(message) + "$"
    return "^" + re.escape(CAST_ERROR) if error is RuntimeError else None


def as_found(message, error):
    # KeyError's text is the key's repr, so its message is looked for, not anchored.
    return message if error is KeyError else "^" + message


REFUSED_STATES = [
    *[
        pytest.param(
            lambda change=change: with_change(change), error, exactly(message, error), id=name
        )
        for name, change, error, message in REFUSED
    ],
    *[
        pytest.param(
            lambda path=path, value=value: changed(log_of(1.5, 2.0).to_dict(), (path, value)),
            error,
            as_found(message, error),
            id=f"{'/'.join(map(str, path))}-{k}",
        )
        for k, (path, value, error, message) in enumerate(REFUSALS)
    ],
]


@pytest.mark.parametrize("make, error, message", REFUSED_STATES)
def test_refused_states(restorer, make, error, message):
    with pytest.raises(error, match=message):
        restorer.from_dict(make())


def test_deterministic_state_is_refused_by_the_module(facade):
    state = busy_log(**SMALL).to_dict()
    state["deterministic"] = True
    with pytest.raises(
        ValueError, match=r"^Deterministic serialized state must use the Python backend$"
    ):
        StreamLog.from_dict(state)


@pytest.mark.parametrize("key", ["07", "+7", " 7", "7 ", "-0", "7a", "7\x00"])
def test_non_canonical_bin_keys(restorer, key):
    with pytest.raises(ValueError, match=f"^{NOT_CANONICAL}$"):
        restorer.from_dict(saved(positive={key: 1}))


@pytest.mark.parametrize(
    "key",
    [
        "",
        "abc",
        "-",
        " +",
        "2147483648",
        "-2147483649",
        "99999999999999999999x",
        "\u0667",
        pytest.param("9" * 5000, id="5000-digits"),
    ],
)
def test_unreadable_bin_keys(restorer, key):
    with pytest.raises(ValueError, match=r"^Invalid DDSketch bucket key$"):
        restorer.from_dict(saved(positive={key: 1}))


@pytest.mark.parametrize("key", [7.0, b"7", None, (7,), Index(7)])
def test_bin_keys_of_other_types(restorer, key):
    with pytest.raises(ValueError, match=f"^{NOT_A_KEY}$"):
        restorer.from_dict(saved(positive={key: 1}))


@pytest.mark.parametrize(
    "state, message",
    [
        # The bin value is read before its key is looked at.
        (changed(saved(), ([*BINS, "07"], "1")), "^" + CAST_ERROR),
        # Every bin is read before any is checked: a bad negative key beats a positive duplicate.
        (saved(positive={5: 1, "5": 1}, negative={"x": 1}), "^Invalid DDSketch bucket key$"),
        # Capacity before conversions of later sections, accuracy before precision.
        (
            changed(saved(), (["events", "width"], 0), (["latency", "alpha"], "x")),
            "^CountMinSketch dimensions exceed bounded capacity$",
        ),
        (
            changed(saved(), (["latency", "alpha"], 2.0), (["uniques", "precision"], 3)),
            r"^DDSketch: relative_accuracy must be in",
        ),
        # Every counter is read before the table is checked.
        (changed(saved(), (["events", "depth"], 2), (TABLE, [[-1], ["x"]])), "^" + CAST_ERROR),
        # The positive store is checked whole before the negative one.
        (
            changed(
                saved(positive=dict.fromkeys("123", I64_MAX), negative={"5": 0}),
                (["latency", "count"], 0),
            ),
            "^DDSketch bin totals overflow$",
        ),
    ],
)
def test_restore_reports_the_first_refusal(restorer, state, message):
    with pytest.raises((ValueError, RuntimeError), match=message):
        restorer.from_dict(state)


def test_restored_count_overflow(restorer):
    state = saved(zeros=I64_MAX, positive={"1": 2**62, "2": 2**62}, negative={"1": 2})
    state["latency"]["count"] = 0
    with pytest.raises(ValueError, match=r"^DDSketch restored count overflows$"):
        restorer.from_dict(state)


@pytest.mark.parametrize("width, depth", [(1001, 1000), (0, 5), (5, 0), (2048, 500)])
def test_restore_refuses_larger_tables(restorer, width, depth):
    state = StreamLog(hll_precision=4).to_dict()
    state["events"].update(width=width, depth=depth)
    with pytest.raises(ValueError, match=r"^CountMinSketch dimensions exceed bounded capacity$"):
        restorer.from_dict(state)


@pytest.mark.parametrize(
    "field, value, stored",
    [
        (["events", "width"], Index(1), 1),
        (["events", "total"], True, 1),
        (["latency", "alpha"], np.float32(0.25), 0.25),
        (["deterministic"], 0, False),
        (["events", "total"], IndexNotInt(1), 1),
        (["events", "width"], IndexNotInt(1), 1),
        (["events", "width"], LyingInt(1), 1),
        (["latency", "alpha"], LyingFloat(0.25), 0.25),
    ],
)
def test_restore_converts_values_as_the_binding_does(restorer, field, value, stored):
    state = saved(events=1)
    state["latency"]["alpha"] = 0.25
    changed(state, (field, value))
    result = restorer.from_dict(state).to_dict()
    for key in field:
        result = result[key]
    assert result == stored
    assert type(result) is type(stored)


@pytest.mark.parametrize(
    "path, make, message",
    [
        (
            REGISTERS,
            lambda registers: LyingList([*registers, 0], 1024),
            "^Cannot restore state with mismatched register count$",
        ),
        (
            REGISTERS,
            lambda registers: LyingList(registers[:-1], 1024),
            "^Cannot restore state with mismatched register count$",
        ),
        (
            TABLE,
            lambda rows: LyingList(rows[:-1], 5),
            "^Cannot restore state: table size mismatch$",
        ),
        (
            TABLE,
            lambda rows: [LyingList(rows[0] + [0], 2048), *rows[1:]],
            "^Cannot restore state: table size mismatch$",
        ),
    ],
)
def test_restore_counts_the_items_a_list_holds_not_its_length(restorer, path, make, message):
    state = changed(log_of(1.5).to_dict(), (path, make))
    with pytest.raises(ValueError, match=message):
        restorer.from_dict(state)


def test_restore_reads_a_list_in_its_own_order(restorer):
    state = StreamLog(hll_precision=4, cms_width=1, cms_depth=1).to_dict()
    state["uniques"]["registers"] = ReorderingList(range(16))
    assert restorer.from_dict(state).to_dict()["uniques"]["registers"] == list(range(16))


def test_restore_reads_bins_as_they_were_when_reading_began(restorer):
    state = saved(positive={"21": 1, "35": 1})
    positive = state["latency"]["positive"]

    class Changer(Index):
        def __index__(self):
            positive.update({"35": 5, "55": 1})
            return 1

    positive["21"] = Changer(1)
    assert restorer.from_dict(state).to_dict()["latency"]["positive"] == {"21": 1, "35": 1}


def test_deterministic_is_refused_before_anything_else_is_read(passthrough_facade):
    with pytest.raises(
        ValueError, match=r"^Deterministic serialized state must use the Python backend$"
    ):
        StreamLog.from_dict({"deterministic": True, "latency": None})


@pytest.mark.parametrize("registers, accepted", [(51, True), (52, False)])
def test_register_ceiling_at_precision_14(restorer, registers, accepted):
    state = StreamLog(hll_precision=14).to_dict()
    state["uniques"]["registers"][100] = registers
    if accepted:
        assert restorer.from_dict(state).to_dict() == state
    else:
        with pytest.raises(ValueError, match=r"^HyperLogLog register value out of range$"):
            restorer.from_dict(state)


@pytest.mark.parametrize("width, depth", [(1000, 1000), (1_000_000, 1)])
def test_largest_tables_are_accepted(restorer, width, depth):
    state = StreamLog(cms_width=width, cms_depth=depth).to_dict()
    assert (
        restorer.from_dict(state).memory_breakdown()["events"] == 72 + 8 * width * depth + 8 * depth
    )


@pytest.mark.parametrize(
    "change",
    [
        lambda latency: (latency.pop("min"), latency.pop("max")),
        lambda latency: (latency.pop("min"), latency.update(max="ignored")),
    ],
    ids=["missing", "junk"],
)
def test_count_zero_needs_no_extremes(restorer, change):
    state = StreamLog().to_dict()
    change(state["latency"])
    assert restorer.from_dict(state).to_dict() == StreamLog().to_dict()


@pytest.mark.parametrize("key, index", [(7, "7"), ("7", "7"), ("-7", "-7"), (True, "1")])
def test_bin_keys_that_are_taken(restorer, key, index):
    state = StreamLog().to_dict()
    state["latency"].update(count=2, min=1.0, max=1.0, positive={key: 2})
    state["total"] = 2
    assert restorer.from_dict(state).to_dict()["latency"]["positive"] == {index: 2}


@pytest.mark.parametrize("version", [0, 2, "1", None])
def test_version_is_not_read_by_the_module(passthrough_facade, version):
    state = StreamLog().to_dict()
    state["version"] = version
    assert StreamLog.from_dict(state).to_dict() == StreamLog().to_dict()


@pytest.mark.parametrize("version", [0, 2, "1", 1.0, None])
def test_unknown_versions_are_refused(backend, version):
    state = StreamLog().to_dict()
    state["version"] = version
    with pytest.raises(ValueError, match=f"^Unsupported state version: {version!r}$"):
        backend.from_dict(state)


def test_missing_version_is_accepted(backend):
    state = StreamLog().to_dict()
    del state["version"]
    assert backend.from_dict(state).to_dict() == StreamLog().to_dict()


def test_unimportable_facade(monkeypatch):
    monkeypatch.setitem(sys.modules, "torvane.facade", None)
    with pytest.raises(ModuleNotFoundError):
        StreamLog.from_dict({})


@pytest.mark.parametrize("bad", [None, [("version", 1)], [("total", 0)], "state"])
def test_argument_must_be_a_dict(restorer, bad):
    with pytest.raises(TypeError):
        restorer.from_dict(bad)


class FlippingDict(dict):
    """Answers a different value on every lookup of one key."""

    def __init__(self, data, key, values):
        super().__init__(data)
        self._key, self._values = key, iter(values)

    def __getitem__(self, key):
        if key == self._key:
            return next(self._values)
        return super().__getitem__(key)


@pytest.mark.parametrize(
    "section, key, values, message",
    [
        (
            EVT,
            "width",
            [4, 5],
            "Cannot restore state into CountMinSketch with different dimensions",
        ),
        (
            EVT,
            "depth",
            [2, 3],
            "Cannot restore state into CountMinSketch with different dimensions",
        ),
        (UNI, "precision", [4, 5], "HyperLogLog register count mismatch"),
        (UNI, "precision", [4, 200], "HyperLogLog register count mismatch"),
    ],
)
def test_lookups_that_change_between_reads(passthrough_facade, section, key, values, message):
    state = busy_log(**SMALL).to_dict()
    state[section] = FlippingDict(state[section], key, values)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        StreamLog.from_dict(state)


def test_list_shrinking_while_read_is_refused(passthrough_facade):
    state = busy_log(**SMALL).to_dict()
    registers = state["uniques"]["registers"]

    class Shrinker:
        def __index__(self):
            del registers[5:]
            return 1

    registers[3] = Shrinker()
    with pytest.raises(ValueError, match=r"^Cannot restore state with mismatched register count$"):
        StreamLog.from_dict(state)
