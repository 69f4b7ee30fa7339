import importlib
import subprocess
import sys

import pytest

import _torvane_cpp
import torvane


def test_module_docstring_and_classes():
    assert (
        _torvane_cpp.__doc__ == "torvane C++ core \u2014 constant-memory streaming analytics engine"
    )
    assert _torvane_cpp.DDSketch.__module__ == "_torvane_cpp"


@pytest.mark.parametrize("name", ["DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog"])
def test_package_classes_extend_the_module_classes(name):
    cls = getattr(torvane, name)
    assert issubclass(cls, getattr(_torvane_cpp, name))
    assert f"{cls.__module__}.{cls.__qualname__}" == f"torvane.{name}"


def test_reimport_returns_the_module_created_first():
    first = sys.modules.pop("_torvane_cpp")
    try:
        again = importlib.import_module("_torvane_cpp")
        assert again is first
        assert again.DDSketch is first.DDSketch
    finally:
        sys.modules["_torvane_cpp"] = first


def test_import_needs_no_numpy():
    code = "import sys; sys.modules['numpy'] = None; import torvane; s = torvane.DDSketch(); s.add(1.5); print(s.count())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"


@pytest.mark.parametrize(
    "method, doc",
    [("add", "Add a single observation.")],
)
def test_docstrings_follow_signature(method, doc):
    text = getattr(_torvane_cpp.DDSketch, method).__doc__
    signature, _, rest = text.partition("\n\n")
    assert signature.startswith(f"{method}(self: _torvane_cpp.DDSketch")
    assert rest.strip() == doc
