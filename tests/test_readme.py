"""Every example in the README runs and prints what the README shows."""

import doctest
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
BLOCKS = re.findall(r"^```(\w+)\n(.*?)^```$", README, re.MULTILINE | re.DOTALL)
PYTHON = [code for language, code in BLOCKS if language == "python"]
CONSOLE = [text for language, text in BLOCKS if language == "console"]


IDS = [f"python{i}" for i in range(len(PYTHON))]
SCRIPTS = {name: code for name, code in zip(IDS, PYTHON, strict=True) if not code.startswith(">>>")}


@pytest.mark.parametrize("code", PYTHON, ids=IDS)
def test_python_examples_run(code):
    if code.startswith(">>>"):
        test = doctest.DocTestParser().get_doctest(code, {}, "README", "README.md", 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test)
        assert runner.summarize(verbose=False).failed == 0
    else:
        exec(compile(code, "README.md", "exec"), {"__name__": "__main__"})


@pytest.mark.parametrize("code", SCRIPTS.values(), ids=SCRIPTS)
def test_python_examples_run_as_saved_scripts(code, tmp_path):
    # A saved script is the main module of its process, which Dask's worker processes
    # import again as they start: only the work under its guard runs once.
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    result = subprocess.run(
        [sys.executable, script], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr


def commands(block):
    """(command, expected output) pairs of a console block: `$ ` starts a command."""
    pairs = []
    for line in block.splitlines():
        if line.startswith("$ "):
            pairs.append((line[2:], []))
        else:
            pairs[-1][1].append(line)
    return [(command, "".join(line + "\n" for line in output)) for command, output in pairs]


def test_console_examples_print_what_the_readme_shows(tmp_path):
    # The examples run where `make demo` leaves its sample, one after another,
    # since later ones read what earlier ones saved.
    sample = tmp_path / "build" / "sample" / "requests.jsonl"
    subprocess.run([sys.executable, ROOT / "examples" / "make_sample.py", sample], check=True)
    environment = dict(
        os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"
    )
    for block in CONSOLE:
        for command, expected in commands(block):
            result = subprocess.run(
                ["bash", "-c", command],
                cwd=tmp_path,
                env=environment,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
            )
            assert (command, result.stdout) == (command, expected)
