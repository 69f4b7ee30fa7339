"""FrequentEvents on both backends: the guarantee against exact counts, the name cut,
every input of add_batch, refusals that change nothing, and the binary state; and the
two backends fed the same streams, holding the same bytes and raising the same errors.
"""

import copy
import pickle
import random
import struct
import threading
from collections import Counter

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from torvane import FrequentEvents
from torvane._pure.crc32c import crc32c
from torvane._pure.frequent_events import FrequentItem, PythonFrequentEvents

I64_MAX = 2**63 - 1
BACKENDS = (FrequentEvents, PythonFrequentEvents)


@pytest.fixture(params=BACKENDS, ids=["cpp", "python"])
def backend(request):
    return request.param


def fed(cls, stream, capacity):
    sketch = cls(capacity)
    for name, count in stream:
        sketch.add(name, count)
    return sketch


def check_guarantee(sketch, exact):
    """The bounds of every kept name, the error within total / (capacity + 1), and
    every name counted more than the error kept."""
    total = sum(exact.values())
    assert sketch.total == total
    assert 0 <= sketch.maximum_error <= total // (sketch.capacity + 1)
    kept = {item.name: item for item in sketch.top()}
    assert len(kept) <= sketch.capacity
    for name, item in kept.items():
        assert item.lower <= exact[name] <= item.upper
        assert item.upper - item.lower == sketch.maximum_error
    assert {name for name, count in exact.items() if count > sketch.maximum_error} <= set(kept)


# ---- the guarantee, and both backends alike ------------------------------------------

names = st.one_of(
    st.sampled_from(["a", "b", "c", "GET /", "é", ""]),
    st.text(max_size=4),
    st.integers(0, 10**6).map(lambda n: f"n{n}"),
)
streams = st.lists(st.tuples(names, st.integers(1, 50)), max_size=300)


@settings(max_examples=150, deadline=None)
@given(stream=streams, capacity=st.integers(1, 8))
def test_both_backends_keep_the_same_names_and_the_guarantee(stream, capacity):
    cpp, python = (fed(cls, stream, capacity) for cls in BACKENDS)
    assert cpp.to_bytes() == python.to_bytes()
    assert cpp.top() == python.top()
    exact = Counter()
    for name, count in stream:
        exact[name] += count
    check_guarantee(cpp, exact)


def zipf_stream(seed, n=20_000):
    rng = random.Random(seed)
    return [(f"/api/{int(rng.paretovariate(1.1))}", 1) for _ in range(n)]


@pytest.mark.parametrize("shape", ["chain", "tree"])
def test_merges_keep_the_guarantee_and_agree(shape):
    streams = [
        zipf_stream(seed, 3_000) + [(f"single-{seed}-{i}", 1) for i in range(500)]
        for seed in range(16)
    ]
    exact = Counter()
    for stream in streams:
        for name, count in stream:
            exact[name] += count
    results = []
    for cls in BACKENDS:
        parts = [fed(cls, stream, 8) for stream in streams]
        if shape == "chain":
            merged = sum(parts)
        else:
            while len(parts) > 1:
                parts = [parts[k] + parts[k + 1] for k in range(0, len(parts), 2)]
            merged = parts[0]
        check_guarantee(merged, exact)
        results.append(merged.to_bytes())
    assert results[0] == results[1]


@pytest.mark.parametrize(
    "order",
    ["heavy first", "heavy last", "interleaved"],
)
def test_a_heavy_name_among_singletons_is_kept(backend, order):
    singles = [(f"s{i}", 1) for i in range(30_000)]
    heavy = [("heavy", 1)] * 4_000
    stream = {
        "heavy first": heavy + singles,
        "heavy last": singles + heavy,
        "interleaved": [
            pair for k in range(4_000) for pair in [*singles[k * 7 : k * 7 + 7], heavy[k]]
        ]
        + singles[28_000:],
    }[order]
    sketch = fed(backend, stream, 9)
    exact = Counter(name for name, _ in stream)
    check_guarantee(sketch, exact)
    assert sketch.top(1)[0].name == "heavy"


def test_the_example_of_the_core_header(backend):
    sketch = backend(capacity=2)
    for name, count in [("a", 5), ("b", 3), ("c", 2), ("d", 4)]:
        sketch.add(name, count)
    assert sketch.top() == [FrequentItem("d", 3, 6), FrequentItem("a", 2, 5)]
    assert (sketch.total, sketch.maximum_error, len(sketch)) == (14, 3, 2)
    assert repr(sketch) == f"{backend.__name__}(capacity=2, total=14, maximum_error=3, names=2)"


def test_top_ranks_ties_by_name_and_takes_k(backend):
    sketch = fed(backend, [("d", 2), ("b", 2), ("c", 3), ("a", 2)], 4)
    assert [item.name for item in sketch.top()] == ["c", "a", "b", "d"]
    assert sketch.top(2) == sketch.top()[:2]
    assert sketch.top(0) == []


# ---- names ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, kept",
    [
        ("a" * 300, "a" * 256),
        ("é" * 200, "é" * 128),
        ("a" * 255 + "é", "a" * 255),
        ("a" * 254 + "€", "a" * 254),
        ("a" * 253 + "😀", "a" * 253),
        ("a" * 256, "a" * 256),
        (b"a" * 255 + b"\xc3b" * 3, "a" * 255 + "\udcc3"),
        (b"\xff" + b"a" * 300, "\udcff" + "a" * 255),
    ],
)
def test_a_long_name_is_cut_at_a_character_boundary(backend, name, kept):
    sketch = backend()
    sketch.add(name)
    assert sketch.top() == [(kept, 1, 1)]


def test_names_equal_in_their_first_256_bytes_share_a_counter(backend):
    sketch = backend()
    sketch.add("x" * 256 + "one")
    sketch.add("x" * 256 + "two", 2)
    assert sketch.top() == [("x" * 256, 3, 3)]


def test_a_name_that_is_not_utf8_comes_back_as_the_same_bytes(backend):
    sketch = backend()
    sketch.add(b"\xff\xfe")
    [(name, _, _)] = sketch.top()
    assert name == "\udcff\udcfe"
    sketch.add(name)
    sketch.add(bytearray(b"\xff\xfe"))
    assert sketch.top() == [(name, 3, 3)]


# ---- refusals ---------------------------------------------------------------------------

REFUSALS = [
    (
        "capacity 0",
        lambda cls, s: cls(0),
        ValueError,
        "FrequentEvents: capacity must be between 1 and 1048576",
    ),
    (
        "capacity too large",
        lambda cls, s: cls(2**20 + 1),
        ValueError,
        "FrequentEvents: capacity must be between 1 and 1048576",
    ),
    (
        "capacity float",
        lambda cls, s: cls(4.0),
        TypeError,
        "FrequentEvents(): capacity must be an integer, not float",
    ),
    ("name int", lambda cls, s: s.add(5), TypeError, "add(): name must be str or bytes, not 5"),
    (
        "lone surrogate",
        lambda cls, s: s.add("\ud800"),
        TypeError,
        "add(): name '\\ud800' cannot be encoded as UTF-8",
    ),
    ("count 0", lambda cls, s: s.add("a", 0), ValueError, "FrequentEvents: count must be >= 1"),
    (
        "count negative",
        lambda cls, s: s.add("a", -3),
        ValueError,
        "FrequentEvents: count must be >= 1",
    ),
    (
        "count float",
        lambda cls, s: s.add("a", 1.0),
        TypeError,
        "add(): count must be an integer, not float",
    ),
    (
        "count past int64",
        lambda cls, s: s.add("a", 2**63),
        OverflowError,
        "FrequentEvents: total overflow",
    ),
    (
        "total overflow",
        lambda cls, s: s.add("a", I64_MAX),
        OverflowError,
        "FrequentEvents: total overflow",
    ),
    (
        "merge capacity",
        lambda cls, s: s.merge(type(s)(3)),
        ValueError,
        "FrequentEvents::merge: capacities must match",
    ),
    (
        "merge other type",
        lambda cls, s: s.merge([]),
        TypeError,
        "merge(): other must be a FrequentEvents, not []",
    ),
    (
        "merge overflow",
        lambda cls, s: s.merge(fed(type(s), [("z", I64_MAX - 1)], 4)),
        OverflowError,
        "FrequentEvents: total overflow during merge",
    ),
    ("top negative", lambda cls, s: s.top(-1), ValueError, "top(): k must be >= 0"),
    (
        "top float",
        lambda cls, s: s.top(1.0),
        TypeError,
        "top(): k must be an integer or None, not float",
    ),
    (
        "batch of one str",
        lambda cls, s: s.add_batch("abc"),
        TypeError,
        "Expected a collection of items, not a single str or bytes",
    ),
    (
        "batch item",
        lambda cls, s: s.add_batch(["a", None]),
        TypeError,
        "add_batch(): item 1 cannot be converted: None",
    ),
    (
        "batch int",
        lambda cls, s: s.add_batch(np.arange(3)),
        TypeError,
        "add_batch(): item 0 cannot be converted: np.int64(0)",
    ),
    (
        "batch 2-D",
        lambda cls, s: s.add_batch(np.array([["a"]])),
        ValueError,
        "NumPy batch input must be one-dimensional",
    ),
    (
        "arrow null",
        lambda cls, s: s.add_batch(pa.array(["a", None, "b"])),
        ValueError,
        "add_batch(): item 1 is null",
    ),
    (
        "arrow integers",
        lambda cls, s: s.add_batch(pa.array([1, 2])),
        TypeError,
        "Arrow columns of format 'l' are not supported here",
    ),
    (
        "batch overflow",
        lambda cls, s: s.add_batch(["b"] * 4),
        OverflowError,
        "FrequentEvents: total overflow",
    ),
]


@pytest.mark.parametrize(
    "call, error, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS]
)
def test_a_refused_call_names_its_fault_and_changes_nothing(backend, call, error, message):
    sketch = fed(backend, [("a", I64_MAX - 6), ("b", 1), ("c", 2)], 4)
    before = sketch.to_bytes()
    with pytest.raises(error) as raised:
        call(backend, sketch)
    assert str(raised.value) == message
    assert sketch.to_bytes() == before


# ---- add_batch ------------------------------------------------------------------------

WORDS = ["GET /", "POST /login", "GET /", "é", "GET /", "x" * 300, "POST /login"]


def batch_inputs():
    pandas = pytest.importorskip("pandas")
    polars = pytest.importorskip("polars")
    return {
        "list": lambda: list(WORDS),
        "generator": lambda: (word for word in WORDS),
        "bytes": lambda: [word.encode() for word in WORDS],
        "numpy str": lambda: np.array(WORDS),
        "numpy object": lambda: np.array(WORDS, dtype=object),
        "numpy bytes": lambda: np.array([word.encode() for word in WORDS]),
        "numpy masked": lambda: np.ma.masked_array(np.array(WORDS), mask=[0] * 7),
        "pandas": lambda: pandas.Series(WORDS),
        "polars": lambda: polars.Series(WORDS),
        "arrow string": lambda: pa.array(WORDS),
        "arrow large string": lambda: pa.array(WORDS, pa.large_string()),
        "arrow string view": lambda: pa.array(WORDS, pa.string_view()),
        "arrow binary": lambda: pa.array([w.encode() for w in WORDS], pa.binary()),
        "arrow chunked": lambda: pa.chunked_array([WORDS[:3], WORDS[3:]]),
        "arrow dictionary": lambda: pa.array(WORDS).dictionary_encode(),
    }


@pytest.mark.parametrize("kind", list(batch_inputs()))
def test_add_batch_counts_as_a_loop_of_adds(backend, kind):
    looped = fed(backend, [(word, 1) for word in WORDS], 3)
    batched = backend(3)
    batched.add_batch(batch_inputs()[kind]())
    assert batched.to_bytes() == looped.to_bytes()


@pytest.mark.parametrize(
    "column, error, message",
    [
        (
            np.array([0.5, 1.5]),
            TypeError,
            "add_batch(): item 0 cannot be converted: np.float64(0.5)",
        ),
        (np.array([True]), TypeError, "add_batch(): item 0 cannot be converted: np.True_"),
        (["a", float("nan")], TypeError, "add_batch(): item 1 cannot be converted: nan"),
    ],
)
def test_add_batch_refuses_what_is_not_a_name(backend, column, error, message):
    sketch = fed(backend, [("a", 1)], 4)
    with pytest.raises(error) as raised:
        sketch.add_batch(column)
    assert str(raised.value) == message
    assert sketch.total == 1


def test_an_error_inside_the_callers_iterable_adds_nothing(backend):
    def names():
        yield "a"
        yield "b"
        raise RuntimeError("the caller's own")

    sketch = backend()
    with pytest.raises(RuntimeError, match="the caller's own"):
        sketch.add_batch(names())
    assert sketch.total == 0
    assert sketch.top() == []


def test_a_sketch_merges_with_itself(backend):
    sketch = fed(backend, [("a", 3), ("b", 1), ("c", 1)], 2)
    sketch.merge(sketch)
    check_guarantee(sketch, Counter({"a": 6, "b": 2, "c": 2}))
    assert (sketch + sketch).total == 20


def test_add_batch_refuses_a_masked_entry(backend):
    sketch = backend()
    with pytest.raises(ValueError, match=r"^add_batch\(\): item 1 is null$"):
        sketch.add_batch(np.ma.masked_array(np.array(["a", "b"]), mask=[0, 1]))
    assert sketch.total == 0


# ---- the binary state ----------------------------------------------------------------


def busy(cls):
    return fed(cls, [*zipf_stream(7, 2_000), ("é" * 200, 3)], 5)


def test_every_way_of_copying_gives_an_equal_sketch(backend):
    sketch = busy(backend)
    for twin in (
        backend.from_bytes(sketch.to_bytes()),
        pickle.loads(pickle.dumps(sketch)),
        copy.copy(sketch),
        copy.deepcopy(sketch),
    ):
        assert type(twin) is backend
        assert twin == sketch
        assert twin.to_bytes() == sketch.to_bytes()
    twin.add("another")
    assert twin != sketch


def test_each_backend_reads_the_others_bytes():
    cpp, python = busy(FrequentEvents), busy(PythonFrequentEvents)
    assert PythonFrequentEvents.from_bytes(cpp.to_bytes()).top() == cpp.top()
    assert FrequentEvents.from_bytes(python.to_bytes()) == cpp


def written(capacity=3, total=10, error=1, names=((b"a", 4), (b"b", 2)), declared=None):
    """A state written field by field as docs/binary-format.md lays it out."""
    body = struct.pack(
        "<QqqQ", capacity, total, error, len(names) if declared is None else declared
    )
    for name, count in names:
        body += struct.pack("<H", len(name)) + name + struct.pack("<q", count)
    section = struct.pack("<Q", len(body)) + body
    state = b"\x89TVB" + struct.pack("<HBBQ", 1, 5, 0, 16 + len(section) + 4) + section
    return state + struct.pack("<I", crc32c(state))


def test_the_layout_of_the_document_is_the_written_one(backend):
    sketch = fed(backend, [("a", 5), ("b", 3), ("c", 1), ("d", 1)], 3)
    assert sketch.to_bytes() == written()


@pytest.mark.parametrize(
    "fields, message",
    [
        (dict(capacity=0), "capacity 0 is out of range 1 .. 1048576"),
        (dict(capacity=2**20 + 1), "capacity 1048577 is out of range 1 .. 1048576"),
        (dict(capacity=1), "2 names, more than the capacity 1"),
        (dict(declared=3), "the frequent events section declares 3 names, more than it holds"),
        (dict(declared=1), "the frequent events section is longer than its contents"),
        (dict(total=-1), "the total is negative"),
        (dict(error=-1), "the maximum error is negative"),
        (dict(names=((b"a", 4), (b"b" * 257, 2))), "name 1 is longer than 256 bytes"),
        (dict(names=((b"b", 4), (b"a", 2))), "name 1 does not follow name 0 in byte order"),
        (dict(names=((b"a", 4), (b"a", 2))), "name 1 does not follow name 0 in byte order"),
        (dict(names=((b"a", 4), (b"b", 0))), "name 1 has a count below 1"),
        (dict(names=((b"a", I64_MAX), (b"b", 2))), "the counts exceed the total"),
        (dict(error=2), "the maximum error exceeds what the total allows"),
        (dict(flags=1), "unknown flags 1"),
    ],
)
def test_a_state_no_sketch_could_hold_is_refused_alike(backend, fields, message):
    if "flags" in fields:
        data = bytearray(written())
        data[7] = fields["flags"]
        data[-4:] = struct.pack("<I", crc32c(bytes(data[:-4])))
    else:
        data = written(**fields)
    with pytest.raises(ValueError, match=r"^Cannot load binary state: ") as raised:
        backend.from_bytes(bytes(data))
    assert str(raised.value) == "Cannot load binary state: " + message


def test_the_largest_error_the_total_allows_is_read(backend):
    assert backend.from_bytes(written(total=14, error=2)).maximum_error == 2


# ---- threads ------------------------------------------------------------------------


def test_adds_from_threads_are_whole(backend):
    sketch = backend(16)
    barrier = threading.Barrier(4, timeout=30)

    def work(seed):
        barrier.wait()
        for name, count in zipf_stream(seed, 3_000):
            sketch.add(name, count)
        sketch.add_batch([f"t{seed}"] * 100)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    exact = Counter(name for seed in range(4) for name, _ in zipf_stream(seed, 3_000))
    exact.update({f"t{seed}": 100 for seed in range(4)})
    check_guarantee(sketch, exact)
