"""The command line on generated and mutated input: whatever it reads, it ends
with a summary (exit status 0) or with one line on standard error (exit status 2),
never with a traceback."""

import json
import random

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
NAMES = st.one_of(
    st.text(max_size=8), st.integers(), st.sampled_from(["\ud800", "a\udfff", "", None])
)
# Pieces that break or bend a line: quotes, separators, escapes, surrogates,
# spellings of numbers that are not numbers, bytes that are not UTF-8.
PIECES = st.sampled_from(
    [
        b'"',
        b",",
        b"{",
        b"}",
        b"[",
        b":",
        b"\\",
        b"\\ud800",
        b"\x00",
        b"\r",
        b"\n",
        b"1_0",
        "\uff11".encode(),
        b"nan",
        b"e999",
        b"\xe9",
        b"\xc3",
        b"\xef\xbb\xbf",
        b" ",
        b"-",
        b"0" * 400,
    ]
)


def number_line(value):
    return repr(value).encode()


def csv_line(value):
    return f"{len(repr(value))},{value!r}".encode()


def json_line(fields):
    return json.dumps(fields).encode()


JSON_FIELDS = st.fixed_dictionaries({}, optional={"ms": NUMBERS, "e": NAMES, "u": NAMES})
JSON_VALUES = st.recursive(
    st.none() | st.booleans() | NUMBERS | st.text(max_size=4),
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3)
    ),
    max_leaves=6,
)
# Keys spelled with escapes, repeated keys (the last counts), values nested or
# of every type, NaN and Infinity, spaces of other scripts around the object.
KEYS = st.sampled_from(['"ms"', '"e"', '"u"', '"m\\u0073"', '"\\u0065"', '"x"'])
EDGES = st.sampled_from(["", " ", "\t", "\x0c", "\x1f", "\xa0", "\u2028", "\u3000", "\ufeff"])


@st.composite
def json_objects(draw):
    ensure_ascii = draw(st.booleans())
    pairs = draw(st.lists(st.tuples(KEYS, st.one_of(NUMBERS, NAMES, JSON_VALUES)), max_size=5))
    separator = draw(st.sampled_from([", ", ",", " ,\t"]))
    body = separator.join(
        f"{key}: {json.dumps(value, ensure_ascii=ensure_ascii)}" for key, value in pairs
    )
    return f"{draw(EDGES)}{{{body}}}{draw(EDGES)}".encode("utf-8", "surrogatepass")


KINDS = {
    "numbers": (NUMBERS.map(number_line), [], []),
    "csv": (NUMBERS.map(csv_line), [b"id,ms"], ["--column", "ms"]),
    "csv without a header": (NUMBERS.map(csv_line), [], ["--no-header", "--column", "2"]),
    "json": (JSON_FIELDS.map(json_line), [], None),
    "json objects": (json_objects(), [], None),
}


@st.composite
def mutated(draw, lines):
    line = draw(st.one_of(lines, st.binary(max_size=30)))
    for position, piece in draw(st.lists(st.tuples(st.integers(0, 500), PIECES), max_size=3)):
        cut = position % (len(line) + 1)
        line = line[:cut] + piece + line[cut + draw(st.integers(0, 2)) :]
    return line


@st.composite
def runs(draw):
    """(arguments, file contents) of one summarize run."""
    lines, header, args = KINDS[draw(st.sampled_from(sorted(KINDS)))]
    if args is None:
        fields = draw(
            st.lists(
                st.sampled_from(["--latency", "--event", "--unique"]),
                min_size=1,
                max_size=3,
                unique=True,
            )
        )
        args = [
            part
            for field in fields
            for part in (field, {"--latency": "ms", "--event": "e", "--unique": "u"}[field])
        ]
        if "--event" in fields and draw(st.booleans()):
            args += ["--top", "3"]
    args = [
        *args,
        *draw(st.sampled_from([[], ["--skip-bad"]])),
        *draw(st.sampled_from([[], ["--json"], ["--format", "jsonl"]])),
    ]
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


def summarize(monkeypatch, capsys, tmp_path, args, path, python_reader, jobs):
    """(exit status, stdout, stderr, saved state or None) of one run."""
    monkeypatch.setattr(cli, "_PYTHON_READER", python_reader)
    state = tmp_path / "state.json"
    state.unlink(missing_ok=True)
    code = cli.main(["summarize", *args, "--jobs", str(jobs), "--save", str(state), str(path)])
    out, err = capsys.readouterr()
    return code, out, err, json.loads(state.read_text()) if state.exists() else None


@FUZZ
@given(run=runs())
def test_the_native_reader_reads_every_input_as_the_python_reader_does(
    small_limits, monkeypatch, tmp_path, capsys, run
):
    args, contents = run
    path = tmp_path / "in"
    path.write_bytes(contents)
    expected = summarize(monkeypatch, capsys, tmp_path, args, path, True, 1)
    for jobs in (1, 2):
        assert summarize(monkeypatch, capsys, tmp_path, args, path, False, jobs) == expected


def long_input(kind, seed):
    """Some megabytes of records with bad, blank, overlong and mutated lines
    among them, and CSV records that span lines: enough lines that the native
    reader splits them between threads and batches."""
    rng = random.Random(seed)
    lines = [b"id,note,ms"] if kind == "csv" else []
    odd = [
        b"",
        b"x",
        b"\xff",
        b"  \t",
        b"1" * 300,
        b'{"ms": NaN, "e": "n", "u": 1}',
        b"1e999",
        b'{"ms": 1, "e": "\\ud800"}',
        b'{"ms": 1, "e": 7, "u": "\\u00e9"}',
        b'7,"a\nb",3',
        b'8,"open',
        b'9,"x""y",4',
        b"10,,",
        b"\xef\xbb\xbf5",
        b"\r",
        b'{"ms": 2',
        b"nan",
    ]
    for number in range(60_000):
        latency = round(rng.lognormvariate(3, 1), 3)
        if rng.random() < 0.002:
            lines.append(rng.choice(odd))
        elif kind == "numbers":
            lines.append(str(latency).encode())
        elif kind == "csv":
            lines.append(f"{number},n{number % 7},{latency}".encode())
        else:
            lines.append(
                json.dumps(
                    {"ms": latency, "e": f"/api/{rng.randrange(40)}", "u": rng.randrange(5000)}
                ).encode()
            )
    return b"\n".join(lines) + b"\n"


@pytest.mark.parametrize(
    "kind, args",
    [
        ("numbers", []),
        ("csv", ["--column", "ms"]),
        ("json", ["--latency", "ms", "--event", "e", "--unique", "u", "--top", "5"]),
    ],
)
@pytest.mark.parametrize("skip_bad", [True, False])
def test_threads_and_batches_read_a_long_input_as_one_python_reader(
    monkeypatch, tmp_path, capsys, kind, args, skip_bad
):
    monkeypatch.setattr(cli, "_MAX_LINE_BYTES", 200)
    path = tmp_path / "in"
    path.write_bytes(long_input(kind, seed=len(kind)))
    args = [*args, "--json", *(["--skip-bad"] if skip_bad else [])]
    expected = summarize(monkeypatch, capsys, tmp_path, args, path, True, 1)
    assert expected[0] == (0 if skip_bad else 2)
    for jobs in (1, 3):
        assert summarize(monkeypatch, capsys, tmp_path, args, path, False, jobs) == expected
