"""The C++ StreamLog and the pure-Python backend, fed the same random operations.

After every step both hold the same saved state, as a dictionary and byte for byte as
a binary state; every query gets the same answer,
and every refused call raises the same exception type in both, with the same message
where the message is one of ours (argument conversions only need the same type).
"""

import math

import numpy as np
import pyarrow as pa
from fuzzing import SPECIAL_LATENCIES
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, invariant, multiple, rule

from torvane import StreamLog
from torvane.facade import _PythonStreamLog

U64_MAX = 2**64 - 1
I64_MAX = 2**63 - 1
BACKENDS = (StreamLog, _PythonStreamLog)

# ---- configurations ------------------------------------------------------------

SMALL = dict(relative_accuracy=0.01, hll_precision=4, cms_width=8, cms_depth=2)
# Each differs from SMALL in one sketch, so a merge with SMALL is refused by that
# sketch. At 1e-6 a store's 1024 bins span a factor of 1.002; depth 70 takes the
# per-add row buffer off the stack.
OTHER_CONFIGS = [
    dict(SMALL, relative_accuracy=0.02),
    dict(SMALL, cms_width=9),
    dict(SMALL, hll_precision=5),
    dict(relative_accuracy=1e-6, hll_precision=4, cms_width=1, cms_depth=1),
    dict(relative_accuracy=0.05, hll_precision=10, cms_width=64, cms_depth=3),
    dict(relative_accuracy=0.5, hll_precision=6, cms_width=3, cms_depth=70),
]
configs = st.one_of(st.just(SMALL), st.sampled_from(OTHER_CONFIGS))

# Every refusal of the constructor, and arguments that do not convert. Widths and
# depths come in pairs so that no drawn table is too large to allocate.
bad_configs = st.builds(
    lambda accuracy, precision, dimensions: dict(
        relative_accuracy=accuracy,
        hll_precision=precision,
        cms_width=dimensions[0],
        cms_depth=dimensions[1],
    ),
    # Mostly valid values, so that the later checks get their turn.
    st.one_of(
        st.just(0.01),
        st.sampled_from([0.0, 1.0, 2.0, -0.01, 1e-7, math.nan, math.inf, "0.01", None]),
    ),
    st.one_of(st.just(4), st.sampled_from([3, 19, 256, -1, 10.0])),
    st.one_of(
        st.just((8, 2)),
        st.sampled_from(
            [(0, 5), (5, 0), (2**32, 2**32), (2**33, 2**31), (-1, 5), (2.0, 5), (2**64, 1)]
        ),
    ),
)

# ---- values ----------------------------------------------------------------------

latencies = st.one_of(
    st.sampled_from(SPECIAL_LATENCIES),
    st.floats(),
    st.floats(-1e3, 1e3),
    st.integers(-(10**6), 10**6),
)
latency_arguments = st.one_of(
    st.sampled_from(SPECIAL_LATENCIES),
    latencies,
    st.sampled_from(["1.5", None, 10**400, b"1", True]),
)

event_names = st.one_of(
    st.text(max_size=6),
    st.binary(max_size=9),
    st.binary(max_size=9).map(bytearray),
    st.sampled_from(["checkout", "", "\ud800"]),
)
event_keys = st.one_of(
    st.sampled_from([0, 1, U64_MAX, 0xAF63DC4C8601EC8C, True]),
    st.integers(0, U64_MAX),
    st.sampled_from([-1, 2**64, 1.5, None]),
)
events = st.one_of(event_names, event_keys)
# None stands for the default count.
counts = st.one_of(
    st.none(),
    st.integers(1, 1000),
    st.sampled_from([0, -1, -(2**63), I64_MAX, I64_MAX - 1, 2**63, 2.0]),
)
uniques = st.one_of(
    st.text(max_size=6),
    st.binary(max_size=9),
    st.integers(0, U64_MAX),
    st.sampled_from([0, U64_MAX, -1, 3.0, None]),
)
quantiles = st.one_of(
    st.sampled_from([0.0, 1.0, 0.5, 1 / 3, -3, 99, math.nan, math.inf, -math.inf, None, "0.5"]),
    st.floats(0.0, 1.0),
    st.floats(),
)
thresholds = st.one_of(latencies, st.sampled_from([None, "1"]))


@st.composite
def batches(draw):
    kind = draw(st.sampled_from(["list", "float64", "float32", "int64", "strided", "refused"]))
    if kind == "int64":
        return np.array(draw(st.lists(st.integers(-(10**6), 10**6), max_size=20)), dtype=np.int64)
    if kind == "refused":
        return draw(
            st.sampled_from(
                [
                    [1.0, "3.5"],
                    [1.0, 10**400],
                    [None],
                    1.5,
                    np.array([[1.0, 2.0]]),
                    np.array(1.5),
                    np.array(["x"]),
                    b"12",
                    np.array([1.0, None], dtype=object),
                    np.array([5], dtype="timedelta64[s]"),
                    np.array(["2024-01-01"], dtype="datetime64[D]"),
                    np.array([1 + 2j]),
                ]
            )
        )
    values = draw(st.lists(latencies, max_size=20))
    if kind == "list":
        return values
    array = np.array(values, dtype=np.float64)
    if kind == "float32":
        with np.errstate(over="ignore"):
            return array.astype(np.float32)
    if kind == "strided":
        return np.repeat(array, 2)[::2]
    return array


# Bulk inputs: each a function making a fresh input, so both sides read their own.
count_values = st.one_of(st.integers(1, 1000), st.sampled_from([0, -1, I64_MAX, 2**63, 2.0, None]))
texts = st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="\0"), max_size=5)


@st.composite
def bulk_items(draw):
    kind = draw(
        st.sampled_from(
            [
                "list",
                "generator",
                "object array",
                "U array",
                "uint64 array",
                "arrow strings",
                "arrow ints",
            ]
        )
    )
    if kind == "U array":
        return lambda values=draw(st.lists(texts, max_size=8)): np.array(values, dtype=str)
    if kind == "uint64 array":
        return lambda values=draw(st.lists(st.integers(0, U64_MAX), max_size=8)): np.array(
            values, dtype=np.uint64
        )
    if kind == "arrow strings":
        values = draw(st.lists(st.one_of(texts, st.just(None)), max_size=8))
        return lambda: pa.array(values, pa.string())
    if kind == "arrow ints":
        values = draw(st.lists(st.one_of(st.integers(-5, I64_MAX), st.just(None)), max_size=8))
        return lambda: pa.array(values, pa.int64())
    values = draw(st.lists(events, max_size=8))
    if kind == "generator":
        return lambda: (value for value in values)
    if kind == "object array":
        return lambda: np.array([*values, None], dtype=object)[:-1]
    return lambda: list(values)


@st.composite
def bulk_counts(draw, size):
    if draw(st.booleans()):
        return lambda: None
    values = draw(
        st.one_of(
            st.lists(count_values, min_size=size, max_size=size), st.lists(count_values, max_size=9)
        )
    )
    if all(type(v) is int and v <= I64_MAX for v in values) and draw(st.booleans()):
        return lambda: pa.array(values, pa.int64())
    return lambda: list(values)


# Asked of every log after each step that used it.
ANSWERS = [
    *(
        (view, ())
        for view in (
            "stats",
            "memory_breakdown",
            "__repr__",
            "unique_count",
            "total_events",
            "latency_count",
            "memory_bytes",
            "memory_kb",
            "p50",
            "p95",
            "p99",
            "p999",
        )
    ),
    *(("percentile", (q,)) for q in (0.0, 0.1, 0.5, 0.9, 1.0)),
    *(("count_greater_than", (x,)) for x in (-100.0, -1.0, -0.0, 0.0, 1.0, 100.0, math.nan)),
    *(("event_count", (event,)) for event in ("checkout", b"", 0, U64_MAX)),
    ("quantiles", ([0.0, 0.001, 0.25, 0.5, 0.75, 0.999, 1.0],)),
    ("cdf", ([-math.inf, -100.0, -1.0, -0.0, 0.0, 1.0, 100.0, math.inf],)),
    ("count_between", (-1.0, 100.0)),
]

# ---- comparing the two backends ----------------------------------------------------


def same_value(a, b):
    # repr tells 0.0 from -0.0, 1 from 1.0 and True, and shows key order.
    return type(a) is type(b) and repr(a) == repr(b)


def run_both(action):
    """Runs action(0) on the C++ side and action(1) on the Python side; returns
    the shared result, or the shared exception type when both refused."""
    outcomes = []
    for side in (0, 1):
        try:
            outcomes.append((None, action(side)))
        except Exception as error:
            outcomes.append((error, None))
    (cpp_error, cpp_result), (py_error, py_result) = outcomes
    assert (cpp_error is None) == (py_error is None), outcomes
    if cpp_error is None:
        assert same_value(cpp_result, py_result), outcomes
        return cpp_result
    assert type(cpp_error) is type(py_error), outcomes
    if isinstance(cpp_error, (ValueError, OverflowError)):
        assert str(cpp_error) == str(py_error)
    return type(cpp_error)


class Pair:
    """One StreamLog of each backend, meant to stay identical."""

    def __init__(self, logs):
        self.logs = logs
        self.saved = self.state()

    def state(self):
        cpp, py = (repr(log.to_dict()) for log in self.logs)
        assert cpp == py
        assert self.logs[0].to_bytes() == self.logs[1].to_bytes()
        return cpp


def new_pair(make):
    """A Pair of make(StreamLog) and make(_PythonStreamLog), or None when both refuse."""
    logs = []
    outcome = run_both(lambda side: logs.append(make(BACKENDS[side])))
    return None if isinstance(outcome, type) else Pair(tuple(logs))


def heavy_state(zeros, bin_count, events_total):
    """A saved SMALL log whose counters sit at or near their limits."""
    state = StreamLog(**SMALL).to_dict()
    count = zeros + bin_count
    state["latency"].update(
        zero_count=zeros,
        count=count,
        positive={"0": bin_count} if bin_count else {},
        min=(0.0 if zeros else 1.0) if count else None,
        max=(1.0 if bin_count else 0.0) if count else None,
    )
    row = [events_total] + [0] * (SMALL["cms_width"] - 1)
    state["events"].update(total=events_total, table=[row] * SMALL["cms_depth"])
    state["total"] = count + events_total
    return state


def assert_round_trips(pair):
    state = pair.logs[0].to_dict()
    binary = pair.logs[0].to_bytes()
    for backend in BACKENDS:
        assert repr(backend.from_dict(state).to_dict()) == repr(state)
        assert backend.from_bytes(binary).to_bytes() == binary


class BothBackends(RuleBasedStateMachine):
    logs = Bundle("logs")

    def __init__(self):
        super().__init__()
        self.pairs = []
        # The pairs the current step has used; only those can have changed.
        self.touched = []

    def _add(self, pair):
        if pair is None:
            return multiple()
        self.pairs.append(pair)
        return pair

    def _act(self, pair, action, *others):
        """One call on both sides; a refused call must leave every log it used as it was."""
        self.touched += (pair, *others)
        outcome = run_both(action)
        if isinstance(outcome, type):
            for used in (pair, *others):
                assert used.state() == used.saved
        return outcome

    @initialize(target=logs, config=configs)
    def first_log(self, config):
        return self._add(new_pair(lambda backend: backend(**config)))

    @rule(target=logs, config=configs)
    def new_log(self, config):
        return self._add(new_pair(lambda backend: backend(**config)))

    # Mostly small counters beside one near its limit; a few states pass 2^64 - 1 in
    # all and are refused.
    @rule(
        target=logs,
        zeros=st.sampled_from([0, 0, 1, I64_MAX - 1, I64_MAX]),
        bin_count=st.sampled_from([0, 0, 1, I64_MAX - 1, I64_MAX]),
        events_total=st.sampled_from([0, 0, 1, I64_MAX - 1, I64_MAX]),
    )
    def heavy_log(self, zeros, bin_count, events_total):
        state = heavy_state(zeros, bin_count, events_total)
        return self._add(new_pair(lambda backend: backend.from_dict(state)))

    @rule(target=logs, first_bin=st.integers(-600, 600))
    def full_log(self, first_bin):
        """A SMALL log whose positive store holds 1024 bins from first_bin on."""
        gamma = (1 + SMALL["relative_accuracy"]) / (1 - SMALL["relative_accuracy"])
        values = [gamma ** (i - 0.5) for i in range(first_bin, first_bin + 1024)]

        def make(backend):
            log = backend(**SMALL)
            log.add_batch(values)
            return log

        return self._add(new_pair(make))

    @rule(config=bad_configs)
    def construct(self, config):
        new_pair(lambda backend: backend(**config))

    @rule(pair=logs, value=latency_arguments)
    def add_latency(self, pair, value):
        self._act(pair, lambda side: pair.logs[side].add_latency(value))

    @rule(pair=logs, values=batches())
    def add_batch(self, pair, values):
        self._act(pair, lambda side: pair.logs[side].add_batch(values))

    @rule(
        pair=logs,
        start=st.floats(-300, 290),
        decades=st.floats(0.0, 12.0),
        size=st.integers(1, 1100),
        negative=st.booleans(),
    )
    def add_spread(self, pair, start, decades, size, negative):
        """Hundreds of distinct bins at once: enough to fill a store."""
        values = np.logspace(start, start + decades, size)
        values = -values if negative else values
        self._act(pair, lambda side: pair.logs[side].add_batch(values))

    @rule(pair=logs, event=events, count=counts)
    def add_event(self, pair, event, count):
        args = (event,) if count is None else (event, count)
        self._act(pair, lambda side: pair.logs[side].add_event(*args))

    # Several at a time, so that distinct counts grow past the first few.
    @rule(pair=logs, items=st.lists(uniques, min_size=1, max_size=40))
    def add_unique(self, pair, items):
        for item in items:
            self._act(pair, lambda side: pair.logs[side].add_unique(item))
            self.same_state_and_answers()

    @rule(pair=logs, data=st.data())
    def add_events(self, pair, data):
        names = data.draw(bulk_items())
        counts = data.draw(bulk_counts(len(list(names()))))
        self._act(pair, lambda side: pair.logs[side].add_events(names(), counts()))

    @rule(pair=logs, items=bulk_items())
    def add_uniques(self, pair, items):
        self._act(pair, lambda side: pair.logs[side].add_uniques(items()))

    @rule(
        pair=logs,
        values=st.lists(st.one_of(latencies, st.just(None)), max_size=8),
        weights=st.lists(
            st.one_of(st.integers(0, 5), st.sampled_from([-1, I64_MAX, 2**63, 1.0])), max_size=8
        ),
        arrow=st.booleans(),
    )
    def add_weighted_batch(self, pair, values, weights, arrow):
        def make():
            return pa.array(values, pa.float64()) if arrow else list(values)

        self._act(pair, lambda side: pair.logs[side].add_batch(make(), list(weights)))

    @rule(receiver=logs, other=st.one_of(logs, st.sampled_from([None, 7, "log"])))
    def merge(self, receiver, other):
        if isinstance(other, Pair):
            self._act(receiver, lambda side: receiver.logs[side].merge(other.logs[side]), other)
        else:
            assert self._act(receiver, lambda side: receiver.logs[side].merge(other)) is TypeError

    @rule(a=logs, b=logs)
    def equal(self, a, b):
        run_both(lambda side: a.logs[side] == b.logs[side])

    def _made_from(self, operands, make):
        """A Pair of make(side) on both sides; a refusal must leave the operands as they were."""
        made = []
        outcome = self._act(operands[0], lambda side: made.append(make(side)), *operands[1:])
        return multiple() if isinstance(outcome, type) else self._add(Pair(tuple(made)))

    @rule(target=logs, a=logs, b=logs)
    def add(self, a, b):
        return self._made_from((a, b), lambda side: a.logs[side] + b.logs[side])

    @rule(receiver=logs, other=logs)
    def add_in_place(self, receiver, other):
        def action(side):
            log = receiver.logs[side]
            log += other.logs[side]
            return log is receiver.logs[side]

        assert self._act(receiver, action, other) in (True, ValueError, OverflowError)

    @rule(target=logs, parts=st.lists(logs, min_size=1, max_size=3))
    def sum(self, parts):
        return self._made_from(parts, lambda side: sum(part.logs[side] for part in parts))

    # An empty partner of another configuration is refused as readily as a full one.
    @rule(receiver=logs, config=configs)
    def merge_new(self, receiver, config):
        other = new_pair(lambda backend: backend(**config))
        self._act(receiver, lambda side: receiver.logs[side].merge(other.logs[side]), other)

    @rule(pair=logs)
    def reset(self, pair):
        self._act(pair, lambda side: pair.logs[side].reset())

    @rule(pair=logs)
    def restore(self, pair):
        self.touched.append(pair)
        assert_round_trips(pair)
        pair.logs = tuple(
            backend.from_dict(log.to_dict()) for backend, log in zip(BACKENDS, pair.logs)
        )

    @rule(pair=logs)
    def restore_bytes(self, pair):
        # Each backend loads the other's bytes.
        self.touched.append(pair)
        pair.logs = (
            StreamLog.from_bytes(pair.logs[1].to_bytes()),
            _PythonStreamLog.from_bytes(pair.logs[0].to_bytes()),
        )

    @rule(pair=logs, q=quantiles)
    def percentile(self, pair, q):
        self._act(pair, lambda side: pair.logs[side].percentile(q))

    @rule(pair=logs, threshold=thresholds)
    def count_greater_than(self, pair, threshold):
        self._act(pair, lambda side: pair.logs[side].count_greater_than(threshold))

    @rule(pair=logs, qs=st.lists(quantiles, max_size=8), as_array=st.booleans())
    def quantiles(self, pair, qs, as_array):
        if as_array and all(isinstance(q, float) for q in qs):
            qs = np.array(qs)
        self._act(pair, lambda side: pair.logs[side].quantiles(qs))

    @rule(pair=logs, values=st.lists(thresholds, max_size=8), as_array=st.booleans())
    def cdf(self, pair, values, as_array):
        if as_array and all(isinstance(value, float) for value in values):
            values = np.array(values)
        self._act(pair, lambda side: pair.logs[side].cdf(values))

    @rule(pair=logs, value=thresholds)
    def rank(self, pair, value):
        self._act(pair, lambda side: pair.logs[side].rank(value))

    @rule(pair=logs, low=thresholds, high=thresholds)
    def count_between(self, pair, low, high):
        self._act(pair, lambda side: pair.logs[side].count_between(low, high))

    # Asked on their own, not after every step: both walk every bin in Python.
    @rule(pair=logs, query=st.sampled_from(["mean", "bins"]))
    def summary(self, pair, query):
        self._act(pair, lambda side: getattr(pair.logs[side], query)())

    @rule(pair=logs, event=events)
    def event_count(self, pair, event):
        self._act(pair, lambda side: pair.logs[side].event_count(event))

    @invariant()
    def same_state_and_answers(self):
        for pair in self.touched:
            pair.saved = pair.state()
            for query, args in ANSWERS:
                run_both(lambda side: getattr(pair.logs[side], query)(*args))
        self.touched.clear()

    def teardown(self):
        # One round trip per distinct final state: many logs never leave their first one.
        for pair in {pair.saved: pair for pair in self.pairs}.values():
            assert_round_trips(pair)


# Fixed examples so that CI runs the same sequences every time; about ten seconds,
# under the sanitizer build two to three times that.
BothBackends.TestCase.settings = settings(
    max_examples=150,
    stateful_step_count=50,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
TestBothBackends = BothBackends.TestCase
