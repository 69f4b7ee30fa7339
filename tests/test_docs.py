"""Every example in the markdown files runs and prints what the file shows, and every
relative link in them leads to a file or heading that exists."""

import doctest
import os
import re
import subprocess
import sys
import unicodedata
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
MARKDOWN = sorted(
    path.relative_to(ROOT).as_posix()
    for pattern in ("*.md", "docs/*.md", "bench/*.md")
    for path in ROOT.glob(pattern)
)
FENCED = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def text_of(name):
    return (ROOT / name).read_text(encoding="utf-8")


def blocks(name, language):
    return [code for kind, code in FENCED.findall(text_of(name)) if kind == language]


def examples(language):
    """Every block in `language`, as (file, block) with an id naming both."""
    return [
        pytest.param(name, code, id=f"{name}:{language}{number}")
        for name in MARKDOWN
        for number, code in enumerate(blocks(name, language))
    ]


PYTHON = examples("python")
SCRIPTS = [example for example in PYTHON if not example.values[1].startswith(">>>")]


@pytest.mark.parametrize("name, code", PYTHON)
def test_python_examples_run(name, code):
    if code.startswith(">>>"):
        test = doctest.DocTestParser().get_doctest(code, {}, name, name, 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test)
        assert runner.summarize(verbose=False).failed == 0
    else:
        exec(compile(code, name, "exec"), {"__name__": "__main__"})


@pytest.mark.parametrize("name, code", SCRIPTS)
def test_python_examples_run_as_saved_scripts(name, code, tmp_path):
    # A saved script is the main module of its process, which Dask's worker processes
    # import again as they start: only the work under its guard runs once.
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    result = subprocess.run(
        [sys.executable, script],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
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


@pytest.mark.parametrize("name", [name for name in MARKDOWN if blocks(name, "console")])
def test_console_examples_print_what_the_file_shows(name, tmp_path):
    # A file's examples run where `make demo` leaves its sample, one after another,
    # since later ones read what earlier ones saved.
    sample = tmp_path / "build" / "sample" / "requests.jsonl"
    subprocess.run([sys.executable, ROOT / "examples" / "make_sample.py", sample], check=True)
    environment = dict(
        os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"
    )
    for block in blocks(name, "console"):
        for command, expected in commands(block):
            result = subprocess.run(
                ["bash", "-c", command],
                cwd=tmp_path,
                env=environment,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                timeout=300,
                check=False,
            )
            assert (command, result.stdout) == (command, expected)


def anchor(heading):
    """The anchor a heading gets on GitHub: lower case, punctuation but - and _ dropped,
    spaces as -."""
    text = re.sub(r"<[^>]*>", "", heading).strip().lower()
    kept = (c for c in text if c in " -_" or unicodedata.category(c)[0] in "LNM")
    return "".join(kept).replace(" ", "-")


def anchors(name):
    headings = re.findall(r"^#+ (.*)$", FENCED.sub("", text_of(name)), re.MULTILINE)
    seen = {}
    for heading in map(anchor, headings):
        seen[heading] = seen.get(heading, -1) + 1
        yield heading if not seen[heading] else f"{heading}-{seen[heading]}"


def relative_links(name):
    prose = re.sub(r"`[^`\n]*`", "", FENCED.sub("", text_of(name)))
    targets = re.findall(r"\]\(([^)\s]+)\)", prose)
    return [target for target in targets if not re.match(r"[a-z]+:", target)]


LINKS = [(name, target) for name in MARKDOWN for target in relative_links(name)]


@pytest.mark.parametrize("name, target", LINKS, ids=[f"{n}->{t}" for n, t in LINKS])
def test_relative_links_lead_somewhere(name, target):
    path, _, fragment = target.partition("#")
    destination = (ROOT / name).parent / path if path else ROOT / name
    assert destination.exists(), f"{name} links to {target}, which does not exist"
    if fragment:
        assert fragment in set(anchors(destination.relative_to(ROOT).as_posix()))
