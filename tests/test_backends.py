"""The C++ module and the pure-Python backend take the same calls: the same keyword
names, and the same arguments accepted or refused; and both save only what loads."""

import copy
import importlib
import multiprocessing
import multiprocessing.pool
import pickle
import re

import pytest

import _torvane_cpp
from torvane.facade import _PythonStreamLog

BACKENDS = (_torvane_cpp.StreamLog, _PythonStreamLog)

# ---- keyword names ---------------------------------------------------------------------

SAMPLES = {
    "relative_accuracy": 0.02, "hll_precision": 8, "cms_width": 64, "cms_depth": 3,
    "value": 1.5, "values": [1.5, 2.5], "q": 0.5, "threshold": 1.0,
    "name": "checkout", "key": 7, "count": 2, "item": "ann", "id": 9,
}


def module_signatures():
    """(method, parameter names) for every form of every method of the module's
    StreamLog, read from the signatures pybind11 writes into the docstrings."""
    for method in vars(_torvane_cpp.StreamLog):
        member = getattr(_torvane_cpp.StreamLog, method)
        if method.startswith("_") and method != "__init__" or not callable(member):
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


@pytest.mark.parametrize("method, args, kwargs", [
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
])
def test_calls_the_module_refuses_the_backend_refuses(method, args, kwargs):
    for backend in BACKENDS:
        log = busy(backend)
        before = log.to_dict()
        if method == "from_dict" and "state" in kwargs:
            kwargs = {"state": before}
        with pytest.raises(TypeError):
            getattr(log, method)(*args, **kwargs)
        assert log.to_dict() == before


# ---- saving --------------------------------------------------------------------------

COPIERS = {"pickle": pickle.dumps, "copy": copy.copy, "deepcopy": copy.deepcopy}


@pytest.mark.parametrize("backend", BACKENDS, ids=["module", "backend"])
@pytest.mark.parametrize("width, depth", [(1_000_001, 1), (2048, 489), (2048, 500), (4_000_000, 1)])
@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS)
def test_a_table_that_from_dict_refuses_is_not_saved(backend, width, depth, copier):
    log = backend(hll_precision=4, cms_width=width, cms_depth=depth)
    with pytest.raises(ValueError, match=r"^StreamLog: cannot save an event table of more "
                                         r"than 1,000,000 counters \(cms_width \* cms_depth\)$"):
        copier(log)


@pytest.mark.parametrize("backend", BACKENDS, ids=["module", "backend"])
@pytest.mark.parametrize("width, depth", [(1_000_000, 1), (1000, 1000)])
def test_the_largest_table_from_dict_takes_is_saved(backend, width, depth):
    log = backend(hll_precision=4, cms_width=width, cms_depth=depth)
    log.add_event("a", 3)
    assert pickle.loads(pickle.dumps(log)).to_dict() == log.to_dict()


def test_a_pool_worker_returning_an_unsaveable_log_fails_the_call():
    # Spawned workers import nothing by themselves; torvane registers the pickling.
    context = multiprocessing.get_context("spawn")
    with context.Pool(1, initializer=importlib.import_module, initargs=("torvane",)) as pool:
        result = pool.apply_async(_torvane_cpp.StreamLog, kwds={"cms_width": 2048, "cms_depth": 500})
        with pytest.raises(multiprocessing.pool.MaybeEncodingError, match="cannot save"):
            result.get(timeout=120)
