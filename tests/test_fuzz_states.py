"""Generated hostile saved states for `StreamLog.from_dict`.

Each example starts from a valid saved state and applies a few mutations: any
field replaced, retyped, removed or nudged past a limit, sequences truncated or
extended, dictionaries swapped for subclasses whose lookups change between reads,
and values whose conversion changes the very containers being read. Whatever the
state, `from_dict` either refuses it with a documented exception or returns a log
that keeps its invariants; it never crashes (the sanitizer build runs this file
too). States go through the Python backend, as users' do, and also straight into
the C++ reader, which the backend would otherwise shield.
"""

import copy
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
from fuzzing import FUZZ, Hostile, Index, Liar, Trap, cast_error
from hypothesis import given
from hypothesis import strategies as st

from torvane import StreamLog

I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1


def changed_under_iteration(error):
    # The Python backend iterates bin maps; a value that empties the map it sits
    # in stops that iteration with Python's own error.
    return isinstance(error, RuntimeError) and "changed size during iteration" in str(error)


DOCUMENTED = (ValueError, OverflowError, TypeError, KeyError, Hostile)

# ---- valid starting points ------------------------------------------------------

SMALL = dict(hll_precision=4, cms_width=4, cms_depth=2)


def busy(**config):
    log = StreamLog(**config)
    log.add_batch([0.5, 100.0, -0.5, 0.0, 2.0, 2.0, 1e6, -3e-3])
    log.add_event("checkout", 3)
    log.add_event(12345, 2)
    for item in ("alice", "bob", 7):
        log.add_unique(item)
    return log


def near_limits():
    # Totals one step below their ceilings, so that nudged values overflow them.
    log = StreamLog(**SMALL)
    log.add_event("x", I64_MAX)
    log.add_latency(1.0)
    return log


BASES = [
    StreamLog(**SMALL).to_dict(),
    busy(**SMALL).to_dict(),
    busy(relative_accuracy=1e-6, hll_precision=5, cms_width=1, cms_depth=3).to_dict(),
    near_limits().to_dict(),
]

# ---- hostile values ---------------------------------------------------------------


LIMITS = [
    0,
    1,
    -1,
    2,
    2**31 - 1,
    2**31,
    -(2**31),
    -(2**31) - 1,
    I64_MAX,
    I64_MAX + 1,
    -(2**63),
    -(2**63) - 1,
    U64_MAX,
    U64_MAX + 1,
    255,
    256,
    10**30,
]

scalars = st.one_of(
    st.sampled_from(LIMITS),
    st.integers(),
    st.floats(),
    st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 5e-324, 1e308]),
    st.booleans(),
    st.none(),
    st.text(max_size=4),
    st.sampled_from(["1", "0", "-0", "07", " 7", "1e3", "nan", "\ud800"]),
    st.binary(max_size=4),
    st.integers(-10, 10).map(Decimal),
    st.integers(-10, 10).map(lambda n: Fraction(n, 3)),
    st.integers(0, 2**64 - 1).map(np.uint64),
    st.integers(-(2**63), I64_MAX).map(np.int64),
    st.floats(width=32).map(np.float32),
    st.sampled_from(LIMITS).map(Index),
    st.builds(Trap),
    st.builds(Liar),
)
hostile_values = st.one_of(
    scalars,
    st.lists(scalars, max_size=3),
    st.lists(scalars, max_size=3).map(tuple),
    st.dictionaries(st.text(max_size=3), scalars, max_size=3),
)

# ---- mutations ------------------------------------------------------------------------


class ChangingLookups(dict):
    """Answers one key with the next of a list of values on every lookup."""

    def __init__(self, data, key, answers):
        super().__init__(data)
        self._key, self._answers, self._lookups = key, answers, 0

    def __getitem__(self, key):
        if key == self._key and self._answers:
            self._lookups += 1
            return self._answers[(self._lookups - 1) % len(self._answers)]
        return super().__getitem__(key)


class Saboteur:
    """Converts to 1, after changing a container of the state being read."""

    def __init__(self, container, how):
        self.container, self.how = container, how

    def _sabotage(self):
        container, how = self.container, self.how
        if how == "clear":
            container.clear()
        elif how == "shrink" and isinstance(container, list):
            del container[len(container) // 2 :]
        elif how == "grow" and isinstance(container, list):
            container.extend([0, 0])
        elif how == "grow":
            container["12"] = 1
        return 1

    def __index__(self):
        return self._sabotage()

    def __float__(self):
        return float(self._sabotage())

    def __bool__(self):
        return bool(self._sabotage())

    def __repr__(self):
        return f"Saboteur({type(self.container).__name__}, {self.how})"


def stored(container, key):
    """What the container holds, bypassing lookups that change their answers."""
    return dict.__getitem__(container, key) if isinstance(container, dict) else container[key]


def places(state):
    """Every (container, key) pair of the state, the top level included."""
    found = []

    def walk(container):
        keys = list(container) if isinstance(container, dict) else range(len(container))
        for key in keys:
            found.append((container, key))
            if isinstance(stored(container, key), (dict, list)):
                walk(stored(container, key))

    walk(state)
    return found


def containers(state):
    return [state] + [
        stored(c, k) for c, k in places(state) if isinstance(stored(c, k), (dict, list))
    ]


@st.composite
def mutate(draw, state):
    container, key = draw(st.sampled_from(places(state)))
    value = stored(container, key)
    kind = draw(
        st.sampled_from(
            [
                "replace",
                "remove",
                "retype",
                "nudge",
                "truncate",
                "extend",
                "change lookups",
                "sabotage",
                "add key",
            ]
        )
    )
    if kind == "replace":
        container[key] = draw(hostile_values)
    elif kind == "remove":
        del container[key]
    elif kind == "retype":
        container[key] = draw(retyped(value))
    elif kind == "nudge" and isinstance(value, int):
        container[key] = value + draw(st.sampled_from([-1, 1, -(2**63), 2**63, 2**64]))
    elif kind == "truncate" and isinstance(value, (list, dict)):
        keep = draw(st.integers(0, max(len(value) - 1, 0)))
        container[key] = (
            value[:keep] if isinstance(value, list) else dict(list(value.items())[:keep])
        )
    elif kind == "extend" and isinstance(value, list):
        value.extend(
            draw(
                st.lists(
                    st.one_of(st.sampled_from(value or [0]), hostile_values), min_size=1, max_size=3
                )
            )
        )
    elif kind == "change lookups" and isinstance(value, dict) and value:
        watched = draw(st.sampled_from(list(value)))
        answers = draw(
            st.lists(st.one_of(st.just(stored(value, watched)), hostile_values), max_size=3)
        )
        container[key] = ChangingLookups(value, watched, answers)
    elif kind == "sabotage":
        target = draw(st.sampled_from(containers(state)))
        container[key] = Saboteur(target, draw(st.sampled_from(["clear", "shrink", "grow"])))
    elif kind == "add key" and isinstance(value, dict):
        value[draw(st.one_of(st.sampled_from(["5", "-5", "05", "x", "alpha"]), scalars))] = draw(
            st.one_of(st.integers(-2, 3), hostile_values)
        )


def retyped(value):
    if isinstance(value, list):
        return st.sampled_from([tuple(value), iter(value), {i: v for i, v in enumerate(value)}])
    if isinstance(value, dict):
        return st.sampled_from([list(value.items()), tuple(value), type("Sub", (dict,), {})(value)])
    if isinstance(value, bool):
        return st.sampled_from([int(value), str(value), np.bool_(value)])
    if isinstance(value, int):
        return st.sampled_from(
            [
                float(value),
                str(value),
                Decimal(value),
                Index(value),
                bool(value),
                np.int64(max(-I64_MAX - 1, min(value, I64_MAX))),
            ]
        )
    if isinstance(value, float) and math.isfinite(value):
        return st.sampled_from([int(value), str(value), np.float64(value), Fraction(value)])
    return hostile_values


@st.composite
def hostile_states(draw):
    state = copy.deepcopy(draw(st.sampled_from(BASES)))
    for _ in range(draw(st.integers(1, 4))):
        draw(mutate(state))
    if draw(st.booleans()) and state:
        watched = draw(st.sampled_from(list(state)))
        state = ChangingLookups(state, watched, draw(st.lists(hostile_values, max_size=2)))
    return state


# ---- the property -----------------------------------------------------------------------


def assert_sound(log):
    saved = log.to_dict()
    latency, events = saved["latency"], saved["events"]
    assert log.total_events() == log.latency_count() + events["total"] == saved["total"]
    assert latency["count"] == latency["zero_count"] + sum(latency["positive"].values()) + sum(
        latency["negative"].values()
    )
    assert all(sum(row) == events["total"] for row in events["table"])
    assert log.memory_breakdown()["total"] == log.memory_bytes()
    log.stats(), repr(log), log.count_greater_than(0.0), log.percentile(0.5)
    assert StreamLog.from_dict(saved).to_dict() == saved


def restore_or_refuse(state):
    try:
        log = StreamLog.from_dict(state)
    except DOCUMENTED:
        return
    except RuntimeError as error:
        assert cast_error(error) or changed_under_iteration(error), error  # noqa: PT017 - of two kinds
        return
    assert_sound(log)


@FUZZ
@given(state=hostile_states())
def test_through_the_python_backend(state):
    restore_or_refuse(state)


@FUZZ
@given(state=hostile_states())
def test_straight_into_the_cpp_reader(passthrough_facade, state):
    restore_or_refuse(state)
