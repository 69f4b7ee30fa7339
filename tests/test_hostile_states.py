"""StreamLog.from_dict on malformed states derived from valid ones.

Every restore either raises a Python exception or succeeds with a log whose state
restores again to itself; it never crashes (the sanitizer build runs this file, so
an out-of-bounds read cannot hide). `passthrough_facade` hands each state to the C++
reader unchanged; wherever the C++ reader and the Python backend read the same
values, they must refuse with the same exception type or restore the same state.
"""

import math

import pytest
from fuzzing import Index, IndexNotInt, LyingFloat, LyingInt, LyingList, ReorderingList, Trap

from torvane import StreamLog
from torvane.facade import _PythonStreamLog

pytestmark = pytest.mark.usefixtures("passthrough_facade")

SMALL = dict(relative_accuracy=0.01, hll_precision=4, cms_width=8, cms_depth=2)
REGISTERS = ("uniques", "registers")
TABLE = ("events", "table")
POSITIVE = ("latency", "positive")


def valid_state():
    log = StreamLog(**SMALL)
    for value in (0.5, 2.0, 2.0, -3.0, 0.0):
        log.add_latency(value)
    log.add_event("checkout", 3)
    log.add_event(7, 2)
    for item in ("ann", "bob", 7):
        log.add_unique(item)
    return log.to_dict()


def restored(backend, state):
    """The state of the restored log, or the exception the restore raised."""
    try:
        log = backend.from_dict(state)
    except Exception as error:
        return error
    saved = log.to_dict()
    # Whatever was accepted must be a state the same backend takes back unchanged.
    assert repr(backend.from_dict(saved).to_dict()) == repr(saved)
    return saved


def restore_both(make):
    """Restores a fresh make() with each backend: make() may build objects that
    change their containers while they are read."""
    return restored(StreamLog, make()), restored(_PythonStreamLog, make())


def assert_agree(make, case=None):
    cpp, py = restore_both(make)
    if isinstance(cpp, Exception) or isinstance(py, Exception):
        assert type(cpp) is type(py), (case, cpp, py)
    else:
        assert repr(cpp) == repr(py), case


# ---- paths into a state -------------------------------------------------------------


def field_paths(value, path=()):
    """Every key of every dictionary, and the first and last item of every list."""
    if path:
        yield path
    if isinstance(value, dict):
        children = list(value.items())
    elif isinstance(value, list):
        children = [(0, value[0]), (len(value) - 1, value[-1])]
    else:
        children = []
    for key, child in children:
        yield from field_paths(child, (*path, key))


PATHS = list(field_paths(valid_state()))
# The Python backend checks "version" and keeps "deterministic"; the C++ reader
# ignores the first and refuses a true second.
BACKEND_SPECIFIC = ("version", "deterministic")


def parent_of(state, path):
    for key in path[:-1]:
        state = state[key]
    return state


def changed_at(path, change):
    """Makes valid states whose field at path holds change(old value, state); the
    new value can be tied to the containers it sits in."""

    def make():
        state = valid_state()
        parent = parent_of(state, path)
        parent[path[-1]] = change(parent[path[-1]], state)
        return state

    return make


def replaced(path, value):
    return changed_at(path, lambda old, state: value)


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def nested_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"latency": value, "uniques": value, "events": value}
    return value


class IntOnly(Index):
    """Only __int__ works, which casters fall back to when __index__ fails."""

    def __index__(self):
        raise ValueError("no index")

    def __int__(self):
        return self.value


JUNK = [
    None,
    "1",
    "",
    b"1",
    bytearray(b"1"),
    1.5,
    -0.0,
    math.nan,
    math.inf,
    True,
    False,
    -1,
    0,
    2**31,
    -(2**31) - 1,
    2**63,
    -(2**63) - 1,
    2**64,
    -(2**64),
    10**100,
    [],
    {},
    [1, 2],
    {"1": 1},
    (0,) * 16,
    object(),
    Index(1),
    Index(2**64),
    Trap(),
    nested_list(100_000),
    nested_dict(10),
]


@pytest.mark.parametrize("path", PATHS, ids=map(str, PATHS))
def test_every_field_replaced_by_junk(path):
    for value in JUNK:
        make = replaced(path, value)
        if path[0] in BACKEND_SPECIFIC:
            restore_both(make)
        else:
            assert_agree(make, case=type(value))


@pytest.mark.parametrize("path", PATHS, ids=map(str, PATHS))
def test_every_field_removed(path):
    def make():
        state = valid_state()
        del parent_of(state, path)[path[-1]]
        return state

    assert_agree(make)


@pytest.mark.parametrize(
    "key",
    [
        None,
        1.5,
        b"5",
        (5,),
        Index(5),
        True,
        LyingInt(5),
        2**31,
        -(2**31) - 1,
        10**100,
        "05",
        " 5",
        "",
        "-",
        "٥",
        "5\x00",
        "9" * 100_000,
    ],
)
def test_bin_keys_of_every_kind(key):
    def make():
        state = valid_state()
        positive = state["latency"]["positive"]
        first = next(iter(positive))
        positive[key] = positive.pop(first)
        return state

    assert_agree(make)


# ---- numbers that convert badly -------------------------------------------------------


INTEGER_FIELDS = [
    ("total",),
    ("latency", "zero_count"),
    ("latency", "count"),
    ("uniques", "precision"),
    ("events", "width"),
    ("events", "depth"),
    ("events", "total"),
    (*REGISTERS, 3),
    (*TABLE, 1, 5),
    (*POSITIVE, "35"),
]
FLOAT_FIELDS = [("latency", "alpha"), ("latency", "min"), ("latency", "max")]


@pytest.mark.parametrize(
    "path", INTEGER_FIELDS + FLOAT_FIELDS, ids=map(str, INTEGER_FIELDS + FLOAT_FIELDS)
)
@pytest.mark.parametrize(
    "convert",
    [IndexNotInt, IntOnly, LyingInt, LyingFloat, lambda v: Trap()],
    ids=["index-only", "int-only", "lying-int", "lying-float", "raises"],
)
def test_numbers_that_convert_badly(path, convert):
    assert_agree(changed_at(path, lambda old, state: convert(old)))


class Mutator:
    """A number that changes the state it is read from whenever it is converted. The
    C++ reader converts some fields twice, so the changes there are idempotent."""

    def __init__(self, value, change):
        self.value, self.change = value, change

    def __index__(self):
        self.change()
        return self.value

    def __float__(self):
        self.change()
        return float(self.value)


def mutating(path, change):
    return changed_at(path, lambda old, state: Mutator(old, lambda: change(state)))


def registers(state):
    return state["uniques"]["registers"]


def rows(state):
    return state["events"]["table"]


def bins(state):
    return state["latency"]["positive"]


MUTATIONS = {
    "registers cleared while read": mutating((*REGISTERS, 3), lambda s: registers(s).clear()),
    "registers grow while read": mutating((*REGISTERS, 3), lambda s: registers(s).append(0)),
    "registers cut after the read one": mutating(
        (*REGISTERS, 3), lambda s: registers(s).__delitem__(slice(4, None))
    ),
    "row cleared while read": mutating((*TABLE, 0, 2), lambda s: rows(s)[0].clear()),
    "row grows while read": mutating((*TABLE, 0, 2), lambda s: rows(s)[0].append(0)),
    "later row removed": mutating((*TABLE, 0, 2), lambda s: rows(s)[1:] and rows(s).pop()),
    "table emptied": mutating((*TABLE, 1, 7), lambda s: rows(s).clear()),
    "bin added while bins are read": mutating(
        (*POSITIVE, "-34"), lambda s: bins(s).setdefault("500", 1)
    ),
    "bin removed while bins are read": mutating(
        (*POSITIVE, "-34"), lambda s: bins(s).pop("55", None)
    ),
    "later bin changed": mutating((*POSITIVE, "-34"), lambda s: bins(s).update({"55": 7})),
    "latency keys removed": mutating(
        ("latency", "alpha"), lambda s: s["latency"].pop("zero_count", None)
    ),
    "events section emptied": mutating(("events", "width"), lambda s: s["events"].clear()),
    "registers replaced": mutating(
        ("uniques", "precision"), lambda s: s["uniques"].update(registers=[0])
    ),
}


@pytest.mark.parametrize("make", MUTATIONS.values(), ids=MUTATIONS.keys())
def test_numbers_that_change_the_state_being_read(make):
    assert_agree(make)


# ---- containers that lie --------------------------------------------------------------------


SEQUENCES = {"registers": (REGISTERS, 16), "table": (TABLE, 2), "row": ((*TABLE, 1), 8)}
LIES = {
    "longer than it says": (lambda items: [*items, 0, 0], lambda n: n),
    "shorter than it says": (lambda items: items[:-2], lambda n: n),
    "empty but says full": (lambda items: [], lambda n: n),
    "says one more": (lambda items: items, lambda n: n + 1),
    "says zero": (lambda items: items, lambda n: 0),
    "says negative": (lambda items: items, lambda n: -1),
    "says too much for an index": (lambda items: items, lambda n: 2**63),
    "length raises": (lambda items: items, lambda n: ArithmeticError("no length")),
}


@pytest.mark.parametrize("sequence", SEQUENCES)
@pytest.mark.parametrize("lie", LIES)
def test_lists_whose_length_lies(sequence, lie):
    path, expected = SEQUENCES[sequence]
    items, length = LIES[lie]
    assert_agree(changed_at(path, lambda old, state: LyingList(items(old), length(expected))))


@pytest.mark.parametrize("sequence", SEQUENCES)
def test_lists_whose_iteration_lies(sequence):
    path, _ = SEQUENCES[sequence]
    assert_agree(changed_at(path, lambda old, state: ReorderingList(old)))


class Drifting(dict):
    """Answers the saved value on the first lookup of `key` and `later` after it;
    a `later` that is an exception is raised."""

    def __init__(self, data, key, later):
        super().__init__(data)
        self.key, self.later, self.reads = key, later, 0

    def __getitem__(self, key):
        if key != self.key:
            return super().__getitem__(key)
        self.reads += 1
        if self.reads == 1:
            return super().__getitem__(key)
        if isinstance(self.later, Exception):
            raise self.later
        return self.later


DRIFTS = [
    ("events", "width", 9),
    ("events", "width", 2**20),
    ("events", "depth", 1),
    ("events", "depth", 70),
    ("uniques", "precision", 5),
    ("uniques", "precision", 18),
    ("uniques", "precision", 200),
    ("latency", "alpha", 0.02),
    ("latency", "alpha", 2.0),
    ("latency", "count", 0),
    ("uniques", "registers", [0] * 17),
    ("events", "table", [[0] * 8] * 2),
    ("events", "width", KeyError("width")),
    ("latency", "alpha", KeyError("alpha")),
]


@pytest.mark.parametrize("section, key, later", DRIFTS)
def test_sections_whose_lookups_change_between_reads(section, key, later):
    # The two backends read some keys a different number of times, so only a
    # consistent outcome is asked of each.
    def make():
        state = valid_state()
        state[section] = Drifting(state[section], key, later)
        return state

    for outcome in restore_both(make):
        if not isinstance(outcome, Exception):
            assert outcome == valid_state()


# ---- sizes ------------------------------------------------------------------------------------


def made_at(path, make_value):
    """Builds the value only when a state is made, so that the big ones do not
    live through the whole session."""
    return changed_at(path, lambda old, state: make_value())


LONG = {
    "a million registers": made_at(REGISTERS, lambda: [0] * 10**6),
    "a million rows": made_at(TABLE, lambda: [[0] * 8] * 10**6),
    "a row of a million": made_at((*TABLE, 0), lambda: [0] * 10**6),
    "a million bins by text": made_at(POSITIVE, lambda: {str(i): 1 for i in range(10**6)}),
    "a million bins by integer": made_at(POSITIVE, lambda: dict.fromkeys(range(10**6), 1)),
    "a bin key of a million digits": made_at(POSITIVE, lambda: {"1" * 10**6: 1}),
    "1025 bins": made_at(POSITIVE, lambda: {str(i): 1 for i in range(1025)}),
}


@pytest.mark.parametrize("make", LONG.values(), ids=LONG.keys())
def test_very_long_sequences(make):
    cpp, py = restore_both(make)
    assert type(cpp) is type(py) is ValueError


DEEP = {
    "state inside itself": changed_at(POSITIVE, lambda old, state: state),
    "sections nested in sections": lambda: nested_dict(10_000),
    "registers nested": replaced(REGISTERS, nested_list(100_000)),
    "table nested": replaced(TABLE, nested_list(100_000)),
    "row of nested lists": replaced((*TABLE, 0), [nested_list(100_000)] * 8),
    "bin map of nested pairs": replaced(POSITIVE, [[nested_list(1000), nested_list(1000)]]),
}


@pytest.mark.parametrize("make", DEEP.values(), ids=DEEP.keys())
def test_deeply_nested_junk(make):
    assert_agree(make)
