"""`add_batch` fed arbitrary objects.

Containers of every kind (iterables, iterators that raise, buffers, NumPy arrays
of any dtype, shape and layout) holding anything (numbers of every type and
size, text, objects whose conversions raise or lie). Whatever it is given,
`add_batch` either takes the whole batch or refuses it with a documented
exception and changes nothing; it never crashes (the sanitizer build runs this
file too). DDSketch and StreamLog share the batch path, and the pure-Python
backend follows it, so all three must also agree, to the text of each refusal.
"""

import array
from decimal import Decimal
from fractions import Fraction

import numpy as np
from fuzzing import FUZZ, SPECIAL_LATENCIES, Hostile, Index, Liar, Trap
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from torvane import DDSketch, StreamLog
from torvane.facade import _PythonStreamLog

DOCUMENTED = (ValueError, OverflowError, TypeError, Hostile)

# ---- elements -------------------------------------------------------------------------


numbers = st.one_of(
    st.floats(),
    st.sampled_from(SPECIAL_LATENCIES),
    st.integers(-(10**6), 10**6),
    st.sampled_from([2**63, 2**64, -(2**63) - 1, 10**308, 10**400, -(10**400)]),
    st.booleans(),
    st.integers(-10, 10).map(Decimal),
    st.integers(-10, 10).map(lambda n: Fraction(n, 7)),
    st.floats(width=32).map(np.float32),
    st.floats(width=16).map(np.float16),
    st.integers(0, 2**64 - 1).map(np.uint64),
    st.integers(-(10**9), 10**9).map(Index),
)
elements = st.one_of(
    numbers,
    numbers,
    numbers,
    st.text(max_size=3),
    st.sampled_from(["1.5", "nan", "", "\ud800"]),
    st.binary(max_size=3),
    st.none(),
    st.just(complex(1, 2)),
    st.just(np.complex128(1 + 0j)),
    st.builds(Trap),
    st.builds(Liar),
    st.lists(numbers, max_size=2),
)

# ---- containers ------------------------------------------------------------------------


def raising_after(values, count):
    yield from values[:count]
    raise Hostile


class Exhausting:
    """An iterator whose __next__ raises part-way through."""

    def __init__(self, values, count):
        self.values, self.count = iter(values), count

    def __iter__(self):
        return self

    def __next__(self):
        self.count -= 1
        if self.count < 0:
            raise Hostile
        return next(self.values)


ARRAY_TYPECODES = "bBhHiIlLqQfd"


@st.composite
def iterables(draw):
    values = draw(st.lists(elements, max_size=12))
    kind = draw(
        st.sampled_from(
            [
                "list",
                "tuple",
                "generator",
                "raising generator",
                "raising iterator",
                "set",
                "dict",
                "range",
                "str",
            ]
        )
    )
    count = draw(st.integers(0, len(values)))
    makers = {
        "list": lambda: list(values),
        "tuple": lambda: tuple(values),
        "generator": lambda: (v for v in values),
        "raising generator": lambda: raising_after(values, count),
        "raising iterator": lambda: Exhausting(values, count),
        "set": lambda: {v for v in values if _hashable(v)},
        "dict": lambda: {i: v for i, v in enumerate(values)},
        "range": lambda: range(-count, count * 3),
        "str": lambda: "12.5",
    }
    return makers[kind]


def _hashable(value):
    try:
        hash(value)
    except TypeError:
        return False
    return True


@st.composite
def buffers(draw):
    typecode = draw(st.sampled_from(ARRAY_TYPECODES))
    info = np.iinfo(typecode) if typecode not in "fd" else None
    values = draw(
        st.lists(
            st.integers(int(info.min), int(info.max))
            if info
            else st.floats(width=32 if typecode == "f" else 64),
            max_size=10,
        )
    )
    kind = draw(
        st.sampled_from(
            ["array", "memoryview", "2-d memoryview", "bytes", "bytearray", "sliced memoryview"]
        )
    )
    raw = array.array(typecode, values).tobytes()
    makers = {
        "array": lambda: array.array(typecode, values),
        "memoryview": lambda: memoryview(array.array(typecode, values)),
        # A view cannot be cast to a shape with a zero in it.
        "2-d memoryview": lambda: memoryview(raw or b"\0").cast("B", (1, len(raw or b"\0"))),
        "bytes": lambda: raw,
        "bytearray": lambda: bytearray(raw),
        "sliced memoryview": lambda: memoryview(array.array(typecode, values))[::2],
    }
    return makers[kind]


any_dtype = st.one_of(
    hnp.scalar_dtypes(),
    hnp.byte_string_dtypes(max_len=3),
    hnp.unicode_string_dtypes(max_len=3),
    st.just(np.dtype(object)),
    st.just(np.dtype([("a", "<f8"), ("b", "<i4")])),
    hnp.floating_dtypes(endianness=">"),
    hnp.integer_dtypes(endianness=">"),
)


@st.composite
def arrays(draw):
    dtype = draw(any_dtype)
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=2, min_side=0, max_side=5))
    made = draw(hnp.arrays(dtype, shape, elements=elements if dtype.kind == "O" else None))
    layout = draw(st.sampled_from(["as made", "strided", "reversed", "read-only", "fortran"]))
    if layout == "strided" and made.ndim:
        made = made[::2]
    elif layout == "reversed" and made.ndim:
        made = made[::-1]
    elif layout == "read-only":
        made.setflags(write=False)
    elif layout == "fortran":
        made = np.asfortranarray(made)
    return lambda: made


inputs = st.one_of(
    iterables(),
    buffers(),
    arrays(),
    st.sampled_from([None, 3.5, 7, object(), Trap()]).map(lambda value: lambda: value),
)

# ---- the property -----------------------------------------------------------------------


def fed(kind):
    target = kind()
    target.add_batch([1.5, -2.0, 0.0, 1e6])
    return target


def observe(target):
    """The target's answers, or its saved state; equal observations mean equal targets."""
    if isinstance(target, (StreamLog, _PythonStreamLog)):
        saved = target.to_dict()
        assert target.total_events() == target.latency_count() + saved["events"]["total"]
        return target.latency_count(), [target.percentile(q) for q in (0.0, 0.3, 0.9, 1.0)], saved
    return target.count(), [target.quantile(q) for q in (0.0, 0.3, 0.9, 1.0)], target.memory_bytes()


def batch_outcome(kind, make):
    """What add_batch did to a fed target: (error type and text or None, answers after)."""
    target = fed(kind)
    before = observe(target)
    try:
        target.add_batch(make())
    except DOCUMENTED as error:
        refusal = (type(error), str(error))
    else:
        return None, observe(target)[:2]
    assert observe(target) == before, "a refused batch changes nothing"
    return refusal, observe(target)[:2]


@FUZZ
@given(make=inputs)
def test_arbitrary_objects(make):
    outcomes = [batch_outcome(kind, make) for kind in (DDSketch, StreamLog, _PythonStreamLog)]
    assert outcomes[0] == outcomes[1] == outcomes[2]
