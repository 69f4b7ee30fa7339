"""The installed package's types: its stubs match the module and a type checker uses them."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import _torvane_cpp

INSTALLED_STUB = Path(_torvane_cpp.__file__).parent / "_torvane_cpp-stubs" / "__init__.pyi"
CLASSES = ("DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog")

USE = """\
from array import array
from typing import assert_type

import numpy as np
from numpy.typing import NDArray

import torvane
from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog
from torvane.cli import main

log = StreamLog(relative_accuracy=0.02, hll_precision=12)
log.add_batch([1.0, 2, 3.5])
log.add_batch(array("d", [1.0]))
log.add_event("checkout")
log.add_event(b"x", 2)
log.add_event(7)
log.add_unique("alice")
log.add_unique(42)
assert_type(log.p99(), float)
assert_type(log.event_count("checkout"), int)
assert_type(log.stats(), tuple[int, int, float, float, float, float, int])
assert_type(log.memory_breakdown(), dict[str, int])
assert_type(StreamLog.from_dict(log.to_dict()), StreamLog)
assert_type(DDSketch().quantile(0.5), float)
assert_type(HyperLogLog().estimate(), float)
assert_type(CountMinSketch().estimate_string("a"), int)
assert_type(torvane.__version__, str)
assert_type(main(["--version"]), int)
assert_type(log.quantiles([0.5, 1]), list[float])
assert_type(DDSketch().quantiles(np.linspace(0, 1, 5)), NDArray[np.float64])
assert_type(log.cdf(np.zeros(3, dtype=np.int64)), NDArray[np.float64])
assert_type(log.rank(3), int)
assert_type(log.count_between(0, 2.5), int)
assert_type(DDSketch().mean(), float)
assert_type(log.bins().counts, array[int])
assert_type(log + StreamLog(), StreamLog)
assert_type(sum([HyperLogLog(), HyperLogLog()], start=HyperLogLog()), HyperLogLog)

from matplotlib.figure import Figure

from torvane import IntervalRecorder, KeyedLogs, RollingWindow, plot, timer
from torvane.facade import _PythonStreamLog

window = RollingWindow(60, 6)
assert_type(window, RollingWindow[StreamLog])
assert_type(window.merged(), StreamLog)
assert_type(window.quantiles([0.5, 0.99]), list[float])
assert_type(RollingWindow(factory=_PythonStreamLog).merged(), _PythonStreamLog)
assert_type(IntervalRecorder().snapshot(), StreamLog)
assert_type(KeyedLogs(10).log("GET /"), StreamLog)
assert_type(KeyedLogs(5, factory=lambda: RollingWindow(60, 6)).other, RollingWindow[StreamLog])
assert_type(plot(log), Figure)


@timer(window)
def handler(x: int) -> str:
    return str(x)


assert_type(handler(1), str)
"""

MISUSE = """\
from torvane import DDSketch, KeyedLogs, RollingWindow, StreamLog

StreamLog().add_latency("12")
StreamLog().add_event(1.5)
StreamLog().merge(DDSketch())
StreamLog(cms_width=2.5)
StreamLog().quantiles(0.5)
DDSketch().rank("1")
RollingWindow(factory=DDSketch)
KeyedLogs().add_latency(200, 1.0)
"""


def test_a_type_checker_sees_the_installed_types(tmp_path):
    (tmp_path / "use.py").write_text(USE)
    (tmp_path / "misuse.py").write_text(MISUSE)
    # Run outside the source tree, so that only the installed package is found.
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            "use.py",
            "misuse.py",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
    )
    errors = re.findall(r"^(\w+\.py):(\d+): error", result.stdout, re.MULTILINE)
    assert errors == [("misuse.py", str(line)) for line in range(3, 11)], result.stdout


def runtime_signatures(function):
    """(parameter names and defaults, return type) of each overload, from the
    signatures that pybind11 writes into the docstring."""
    signatures = re.findall(r"^(?:\d+\. )?\w+\((.*)\) -> ([\w.]+)$", function.__doc__, re.MULTILINE)
    return [
        (
            [
                (name, default)
                for name, default in re.findall(r"(\w+): [^,=]+?(?: = ([^,]+))?(?:, |$)", params)
                if name != "self"
            ],
            result.removeprefix("_torvane_cpp."),
        )
        for params, result in signatures
    ]


def stub_signatures(tree):
    signatures = {}
    for cls in (node for node in tree.body if isinstance(node, ast.ClassDef)):
        for function in (node for node in cls.body if isinstance(node, ast.FunctionDef)):
            args = function.args.posonlyargs + function.args.args
            names = [arg.arg for arg in args if arg.arg != "self"]
            defaults = [None] * (len(names) - len(function.args.defaults))
            defaults += [ast.unparse(default) for default in function.args.defaults]
            returns = ast.unparse(function.returns).split("[")[0]
            signatures.setdefault((cls.name, function.name), []).append(
                (list(zip(names, [d or "" for d in defaults])), returns)
            )
    return signatures


def test_the_installed_stubs_name_every_parameter_and_default_as_the_module_does():
    stubs = stub_signatures(ast.parse(INSTALLED_STUB.read_text()))
    runtime = {
        (name, attribute): runtime_signatures(getattr(getattr(_torvane_cpp, name), attribute))
        for name in CLASSES
        for attribute in vars(getattr(_torvane_cpp, name))
        if not attribute.startswith("_") or attribute == "__init__"
    }
    assert stubs == runtime
