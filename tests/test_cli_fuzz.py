"""The command line on generated and mutated input: whatever it reads, it ends
with a summary (exit status 0) or with one line on standard error (exit status 2),
never with a traceback."""

import json

import hypothesis.strategies as st
import pytest
from fuzzing import FUZZ
from hypothesis import given

from torvane import cli

NUMBERS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(10**400), max_value=10**400),
    st.sampled_from([0.0, -0.0, 5e-324, 1e-310, 1e308, 1.0, 1e-9]),
)
NAMES = st.one_of(st.text(max_size=8), st.integers(), st.sampled_from(["\ud800", "a\udfff", "", None]))
# Pieces that break or bend a line: quotes, separators, escapes, surrogates,
# spellings of numbers that are not numbers, bytes that are not UTF-8.
PIECES = st.sampled_from([
    b'"', b",", b"{", b"}", b"[", b":", b"\\", b"\\ud800", b"\x00", b"\r", b"\n", b"1_0",
    "\uff11".encode(), b"nan", b"e999", b"\xe9", b"\xc3", b"\xef\xbb\xbf", b" ", b"-", b"0" * 400,
])


def number_line(value):
    return repr(value).encode()


def csv_line(value):
    return f"{len(repr(value))},{value!r}".encode()


def json_line(fields):
    return json.dumps(fields).encode()


JSON_FIELDS = st.fixed_dictionaries({}, optional={"ms": NUMBERS, "e": NAMES, "u": NAMES})
KINDS = {
    "numbers": (NUMBERS.map(number_line), [], []),
    "csv": (NUMBERS.map(csv_line), [b"id,ms"], ["--column", "ms"]),
    "json": (JSON_FIELDS.map(json_line), [], None),
}


@st.composite
def mutated(draw, lines):
    line = draw(st.one_of(lines, st.binary(max_size=30)))
    for position, piece in draw(st.lists(st.tuples(st.integers(0, 500), PIECES), max_size=3)):
        cut = position % (len(line) + 1)
        line = line[:cut] + piece + line[cut + draw(st.integers(0, 2)):]
    return line


@st.composite
def runs(draw):
    """(arguments, file contents) of one summarize run."""
    lines, header, args = KINDS[draw(st.sampled_from(sorted(KINDS)))]
    if args is None:
        fields = draw(st.lists(st.sampled_from(["--latency", "--event", "--unique"]),
                               min_size=1, max_size=3, unique=True))
        args = [part for field in fields for part in (field, {"--latency": "ms", "--event": "e", "--unique": "u"}[field])]
        if "--event" in fields and draw(st.booleans()):
            args += ["--top", "3"]
    args = [*args, *draw(st.sampled_from([[], ["--skip-bad"]])), *draw(st.sampled_from([[], ["--json"]]))]
    args += ["--relative-accuracy", draw(st.sampled_from(["0.01", "0.3", "0.05"]))]
    body = draw(st.lists(st.one_of(lines, mutated(lines)), max_size=12))
    return args, b"\n".join(header + body) + draw(st.sampled_from([b"", b"\n"]))


@pytest.fixture
def small_limits(monkeypatch):
    # Small enough that generated lines reach them: overlong lines, and chunks
    # whose batch is refused and applied line by line.
    monkeypatch.setattr(cli, "_MAX_LINE_BYTES", 64)
    monkeypatch.setattr(cli, "_CHUNK_RECORDS", 3)


@FUZZ
@given(run=runs())
def test_any_input_ends_in_a_summary_or_one_line_of_error(small_limits, tmp_path, capsys, run):
    args, contents = run
    path = tmp_path / "in"
    path.write_bytes(contents)
    code = cli.main(["summarize", *args, str(path)])
    out, err = capsys.readouterr()
    if code == 0:
        assert err == "" or (err.startswith("torvane: skipped ") and err.count("\n") == 1)
        assert out
    else:
        assert code == 2
        assert err.startswith(f"torvane: {path}:") and err.endswith("\n") and err.count("\n") == 1
        assert out == ""
