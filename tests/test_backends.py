"""The C++ module and the pure-Python backend take the same calls: the same keyword
names, and the same arguments accepted or refused; and both save what they hold."""

import copy
import functools
import importlib
import inspect
import multiprocessing
import multiprocessing.pool
import pickle
import re
import typing
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from fuzzing import Index, IndexNotInt, LyingInt

import _torvane_cpp
import torvane
from torvane import _arguments, _native
from torvane._pure import binary_state as pure_binary_state
from torvane._pure import count_min_sketch, ddsketch
from torvane._pure.count_min_sketch import PythonCountMinSketch
from torvane._pure.ddsketch import PythonDDSketch
from torvane._pure.frequent_events import PythonFrequentEvents
from torvane._pure.hyperloglog import PythonHyperLogLog
from torvane.facade import _PythonStreamLog

BACKENDS = (_torvane_cpp.StreamLog, _PythonStreamLog)

# ---- keyword names ---------------------------------------------------------------------

SAMPLES = {
    "relative_accuracy": 0.02,
    "hll_precision": 8,
    "cms_width": 64,
    "cms_depth": 3,
    "value": 1.5,
    "values": [1.5, 2.5],
    "q": 0.5,
    "threshold": 1.0,
    "name": "checkout",
    "key": 7,
    "count": 2,
    "item": "ann",
    "id": 9,
}


def module_signatures():
    """(method, parameter names) for every form of every method of the module's
    StreamLog, read from the signatures pybind11 writes into the docstrings."""
    for method in vars(_torvane_cpp.StreamLog):
        member = getattr(_torvane_cpp.StreamLog, method)
        if (method.startswith("_") and method != "__init__") or not callable(member):
            continue
        for line in member.__doc__.splitlines():
            signature = re.fullmatch(rf"(?:\d+\. )?{method}\((.*)\) -> .*", line)
            if signature:
                names = [p.split(":")[0] for p in signature.group(1).split(", ")]
                yield method, tuple(name for name in names if name != "self")


SIGNATURES = list(module_signatures())


def test_every_method_form_is_listed():
    methods = {method for method, _ in SIGNATURES}
    assert {"__init__", "add_event", "event_count", "add_unique", "from_dict"} <= methods
    assert sum(method == "add_event" for method, _ in SIGNATURES) == 2


CONFIG = {"relative_accuracy": 0.02, "hll_precision": 8, "cms_width": 64, "cms_depth": 3}


def busy(backend):
    log = backend(**CONFIG)
    log.add_latency(3.0)
    log.add_event("checkout", 3)
    log.add_unique("bob")
    return log


def comparable(result):
    return result.to_dict() if isinstance(result, BACKENDS) else result


def call_by_keyword(backend, method, names):
    """The result of the call, with every named parameter given by keyword, and the
    state it leaves. Unnamed parameters (arg0, ...) are positional only."""
    if method == "__init__":
        return comparable(backend(**{name: SAMPLES[name] for name in names})), None
    log = busy(backend)
    samples = dict(SAMPLES, other=busy(backend), arg0=busy(backend).to_dict())
    positional = [samples[name] for name in names if re.fullmatch(r"arg\d+", name)]
    keywords = {name: samples[name] for name in names if not re.fullmatch(r"arg\d+", name)}
    result = getattr(log, method)(*positional, **keywords)
    return comparable(result), log.to_dict()


@pytest.mark.parametrize("method, names", SIGNATURES, ids=[f"{m}{n}" for m, n in SIGNATURES])
def test_every_keyword_the_module_takes_the_backend_takes(method, names):
    module, backend = (call_by_keyword(b, method, names) for b in BACKENDS)
    assert module == backend


@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("add_event", (), {"event": "a"}),
        ("add_event", (), {"name": 5}),
        ("add_event", (), {"key": "a"}),
        ("add_event", (), {"name": "a", "key": 5}),
        ("add_event", ("a",), {"name": "b"}),
        ("add_event", (5,), {"key": 6}),
        ("add_event", ("a", 2), {"count": 3}),
        ("add_event", ("a", 2, 3), {}),
        ("add_event", (), {"count": 3}),
        ("event_count", (), {"event": "a"}),
        ("event_count", (), {"name": 5}),
        ("event_count", (), {"key": b"a"}),
        ("event_count", ("a",), {"count": 1}),
        ("add_unique", (), {"item": 5}),
        ("add_unique", (), {"id": "a"}),
        ("add_unique", (), {"value": "a"}),
        ("add_unique", ("a",), {"item": "b"}),
        ("add_unique", (), {}),
        ("add_latency", (), {"latency": 1.0}),
        ("from_dict", (), {"state": None}),
    ],
)
def test_calls_the_module_refuses_the_backend_refuses(method, args, kwargs):
    for backend in BACKENDS:
        log = busy(backend)
        before = log.to_dict()
        if method == "from_dict" and "state" in kwargs:
            kwargs = {"state": before}
        with pytest.raises(TypeError):
            getattr(log, method)(*args, **kwargs)
        assert log.to_dict() == before


# ---- integer parameters --------------------------------------------------------------


class IntOnly:
    """A number through __int__ alone, as Decimal and Fraction are."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


# Each value, and the plain int it must act as (TypeError: refused by conversion).
INTEGER_VALUES = [
    (5, 5),
    (True, 1),
    (np.int8(5), 5),
    (np.int64(5), 5),
    (np.uint8(5), 5),
    (np.uint64(5), 5),
    (Index(5), 5),
    (IndexNotInt(5), 5),
    (LyingInt(6), 6),
    (LyingInt(-1), -1),
    (LyingInt(2**64), 2**64),
    (-1, -1),
    (2**63, 2**63),
    (2**64, 2**64),
    (5.0, TypeError),
    (5.7, TypeError),
    (np.float64(5.0), TypeError),
    (np.float32(5.7), TypeError),
    (np.float16(5.0), TypeError),
    (np.longdouble(5.0), TypeError),
    (Decimal(5), TypeError),
    (Decimal("5.9"), TypeError),
    (Fraction(5), TypeError),
    (Fraction(11, 2), TypeError),
    (IntOnly(5), TypeError),
    (np.True_, TypeError),
    (complex(5), TypeError),
    (None, TypeError),
]


def called(make, method, *args):
    target = make()
    return target, getattr(target, method)(*args)


def small_cms():
    sketch = _torvane_cpp.CountMinSketch(8, 2)
    sketch.add_int(5, 3)
    sketch.add_string("a", 2)
    return sketch


def small_log(backend):
    log = backend(hll_precision=4, cms_width=8, cms_depth=2)
    log.add_event(5, 3)
    return log


HyperLogLog, CountMinSketch = _torvane_cpp.HyperLogLog, _torvane_cpp.CountMinSketch
MODULE_ONLY = {
    "HyperLogLog(precision)": lambda v: (HyperLogLog(precision=v), None),
    "HyperLogLog.add_int(id)": lambda v: called(lambda: HyperLogLog(4), "add_int", v),
    "CountMinSketch(width)": lambda v: (CountMinSketch(width=v), None),
    "CountMinSketch(depth)": lambda v: (CountMinSketch(width=8, depth=v), None),
    "CountMinSketch.add_int(key)": lambda v: called(small_cms, "add_int", v),
    "CountMinSketch.add_int(count)": lambda v: called(small_cms, "add_int", 5, v),
    "CountMinSketch.add_string(count)": lambda v: called(small_cms, "add_string", "a", v),
    "CountMinSketch.estimate_int(key)": lambda v: called(small_cms, "estimate_int", v),
}
BOTH_BACKENDS = {
    "StreamLog(hll_precision)": lambda S, v: (S(hll_precision=v, cms_width=8, cms_depth=2), None),
    "StreamLog(cms_width)": lambda S, v: (S(hll_precision=4, cms_width=v, cms_depth=2), None),
    "StreamLog(cms_depth)": lambda S, v: (S(hll_precision=4, cms_width=8, cms_depth=v), None),
    "StreamLog.add_event(key)": lambda S, v: called(lambda: small_log(S), "add_event", v),
    "StreamLog.add_event(key, count)": lambda S, v: called(lambda: small_log(S), "add_event", 5, v),
    "StreamLog.add_event(name, count)": lambda S, v: called(
        lambda: small_log(S), "add_event", "a", v
    ),
    "StreamLog.event_count(key)": lambda S, v: called(lambda: small_log(S), "event_count", v),
    "StreamLog.add_unique(id)": lambda S, v: called(lambda: small_log(S), "add_unique", v),
}
INTEGER_PARAMETERS = [pytest.param(call, id=name) for name, call in MODULE_ONLY.items()] + [
    pytest.param(functools.partial(call, backend), id=f"{name}-{kind}")
    for name, call in BOTH_BACKENDS.items()
    for kind, backend in zip(("module", "backend"), BACKENDS)
]


def fingerprint(target):
    if isinstance(target, HyperLogLog):
        return target.precision(), target.estimate()
    if isinstance(target, CountMinSketch):
        return (
            target.width(),
            target.depth(),
            target.total_count(),
            target.estimate_int(5),
            target.estimate_string("a"),
        )
    return target.to_dict()


def outcome(call, value):
    """What the call does with value: TypeError, a ValueError with its message, or the
    state it leaves and the answer it gives."""
    try:
        target, answer = call(value)
    except TypeError:
        return TypeError
    except ValueError as error:
        return ValueError, str(error)
    return fingerprint(target), answer


@pytest.mark.parametrize("call", INTEGER_PARAMETERS)
@pytest.mark.parametrize("value, plain", INTEGER_VALUES, ids=[repr(v) for v, _ in INTEGER_VALUES])
def test_integer_parameters_take_ints_and_index_objects_only(call, value, plain):
    assert outcome(call, value) == (TypeError if plain is TypeError else outcome(call, plain))


# ---- saving --------------------------------------------------------------------------

COPIERS = {"pickle": pickle.dumps, "copy": copy.copy, "deepcopy": copy.deepcopy}


def binary_state(log):
    return log.to_bytes() if isinstance(log, _PythonStreamLog) else _native.to_bytes(log)


# The pure-Python backend checksums a few megabytes a second: one case of it.
@pytest.mark.parametrize(
    "backend, width, depth, copier",
    [
        *(
            (_torvane_cpp.StreamLog, width, depth, copier)
            for width, depth in [(1_000_000, 1), (1_000_001, 1), (2048, 500)]
            for copier in COPIERS.values()
        ),
        (_PythonStreamLog, 2048, 500, pickle.dumps),
    ],
)
def test_tables_past_what_from_dict_takes_are_saved_and_restored(backend, width, depth, copier):
    log = backend(hll_precision=4, cms_width=width, cms_depth=depth)
    log.add_event("a", 3)
    copied = copier(log)
    twin = pickle.loads(copied) if isinstance(copied, bytes) else copied
    assert binary_state(twin) == binary_state(log)
    assert twin.event_count("a") == 3


def test_a_pool_worker_returns_a_log_larger_than_from_dict_takes():
    # Spawned workers import nothing by themselves; torvane registers the pickling.
    context = multiprocessing.get_context("spawn")
    with context.Pool(1, initializer=importlib.import_module, initargs=("torvane",)) as pool:
        result = pool.apply_async(
            _torvane_cpp.StreamLog, kwds={"cms_width": 2048, "cms_depth": 500}
        )
        log = result.get(timeout=120)
    assert type(log) is torvane.StreamLog
    assert log.to_bytes() == torvane.StreamLog(cms_width=2048, cms_depth=500).to_bytes()


# ---- the core's numbers ----------------------------------------------------------------


@pytest.mark.parametrize(
    "module, name, native_name",
    [
        (_arguments, "STORE_CAPACITY", "STORE_CAPACITY"),
        (_arguments, "MIN_PRECISION", "MIN_PRECISION"),
        (_arguments, "MAX_PRECISION", "MAX_PRECISION"),
        (_arguments, "MAX_TABLE_SIZE", "MAX_TABLE_SIZE"),
        (_arguments, "MAX_RESTORED_COUNTERS", "MAX_RESTORED_COUNTERS"),
        (_arguments, "FREQUENT_MAX_CAPACITY", "FREQUENT_MAX_CAPACITY"),
        (_arguments, "MAX_NAME_BYTES", "FREQUENT_MAX_NAME_BYTES"),
        (ddsketch, "MEMORY_BASE", "DDSKETCH_MEMORY_BASE"),
        (ddsketch, "MEMORY_PER_BIN", "DDSKETCH_MEMORY_PER_BIN"),
        (count_min_sketch, "FIXED_MEMORY", "COUNT_MIN_FIXED_MEMORY"),
        (pure_binary_state, "MAGIC", "BINARY_MAGIC"),
        (pure_binary_state, "VERSION", "BINARY_VERSION"),
        (pure_binary_state, "HEADER_SIZE", "BINARY_HEADER_SIZE"),
        (pure_binary_state, "CHECKSUM_SIZE", "BINARY_CHECKSUM_SIZE"),
        (pure_binary_state, "DETERMINISTIC_FLAG", "BINARY_DETERMINISTIC_FLAG"),
    ],
    ids=lambda value: value if isinstance(value, str) else value.__name__,
)
def test_numbers_the_python_side_repeats_are_the_cores(module, name, native_name):
    assert getattr(module, name) == getattr(_native, native_name)


# ---- public surfaces -------------------------------------------------------------------


def forms(cls, method):
    """The parameter names of each form of a method, without self: a Python method's
    overloads (or its one signature), or the forms pybind11 writes into a docstring.
    A positional-only parameter is named by its position, as pybind11 names one."""
    member = getattr(cls, method)
    function = getattr(member, "__func__", member)
    if inspect.isfunction(function):
        found = set()
        for form in typing.get_overloads(function) or [function]:
            parameters = list(inspect.signature(form).parameters.values())[1:]
            found.add(
                tuple(
                    f"arg{i}" if p.kind is p.POSITIONAL_ONLY else p.name
                    for i, p in enumerate(parameters)
                )
            )
        return found
    found = set()
    for line in member.__doc__.splitlines():
        signature = re.fullmatch(rf"(?:\d+\. )?{method}\((.*)\) -> .*", line)
        if signature and signature.group(1):
            names = (p.split(":")[0] for p in signature.group(1).split(", "))
            found.add(tuple(name for name in names if name != "self"))
        elif signature:
            found.add(())
    return found


def public_methods(cls):
    return {name for name in dir(cls) if not name.startswith("_") and callable(getattr(cls, name))}


# The pure-Python sketches pair with the classes of the C++ core, which the log is made
# of, and not with the user's classes of those names: what either side has alone is
# listed, so that a method added to one side only fails here until it is added to the
# other or listed.
SURFACES = [
    (torvane.StreamLog, _PythonStreamLog, set(), set()),
    (
        torvane.DDSketch,
        PythonDDSketch,
        {"bins", "cdf", "count", "count_between", "from_bytes", "max", "mean", "min"}
        | {"quantiles", "rank", "to_bytes"},
        {"bin_index", "check_extremes", "copy", "get_state", "representative", "set_state"},
    ),
    (
        torvane.HyperLogLog,
        PythonHyperLogLog,
        {"add_batch", "from_bytes", "precision", "to_bytes"},
        {"add_hashes", "copy", "restore_registers"},
    ),
    (
        torvane.CountMinSketch,
        PythonCountMinSketch,
        {"add_batch", "add_int", "add_string", "depth", "estimate_int", "estimate_string"}
        | {"from_bytes", "to_bytes", "total_count", "width"},
        {"add", "copy", "estimate", "restore_table", "rows"},
    ),
    (torvane.FrequentEvents, PythonFrequentEvents, set(), set()),
]


@pytest.mark.parametrize(
    "users, pure, users_alone, pure_alone", SURFACES, ids=[s[0].__name__ for s in SURFACES]
)
def test_both_backends_have_the_same_public_methods(users, pure, users_alone, pure_alone):
    assert public_methods(users) - public_methods(pure) == users_alone
    assert public_methods(pure) - public_methods(users) == pure_alone


# The package's log takes the state by keyword too; the backend, as _torvane_cpp's
# StreamLog, by position alone.
BY_KEYWORD_ON_THE_PACKAGE_ALONE = {"from_bytes": "data", "from_dict": "state"}


@pytest.mark.parametrize("method", sorted(public_methods(torvane.StreamLog)))
def test_every_method_of_the_log_takes_the_same_parameters_on_both_backends(method):
    expected = forms(_PythonStreamLog, method)
    if method in BY_KEYWORD_ON_THE_PACKAGE_ALONE:
        assert expected == {("arg0",)}
        expected = {(BY_KEYWORD_ON_THE_PACKAGE_ALONE[method],)}
    assert forms(torvane.StreamLog, method) == expected
