"""Parquet and Arrow IPC input: read by record batches, each row as its JSON line."""

import io
import json
import math
import os
import subprocess
import sys
from decimal import Decimal

import pyarrow as pa
import pyarrow.ipc
import pyarrow.parquet as pq
import pytest

from torvane import cli
from torvane.cli import columnar, summarize

FIELDS = ["--latency", "ms", "--event", "e", "--unique", "u"]


def parquet(path, table, **options):
    pq.write_table(table, path, **options)
    return path


def arrow_file(path, table):
    with pa.ipc.new_file(path, table.schema) as writer:
        writer.write_table(table)
    return path


def arrow_stream(path, table):
    with pa.ipc.new_stream(path, table.schema) as writer:
        writer.write_table(table)
    return path


WRITERS = {"parquet": parquet, "arrow": arrow_file, "stream": arrow_stream}


def jsonable(value):
    return float(value) if isinstance(value, Decimal) else value


def json_lines(path, table):
    rows = [{key: jsonable(value) for key, value in row.items()} for row in table.to_pylist()]
    path.write_text("".join(json.dumps(row) + "\n" for row in rows))
    return path


def requests(count, **columns):
    """Requests with a latency, an event and a user, each column replaceable."""
    base = {
        "ms": pa.array([1.5 * i for i in range(count)]),
        "e": pa.array([f"e{i % 3}" for i in range(count)]),
        "u": pa.array([i % 5 for i in range(count)]),
    }
    return pa.table({**base, **columns})


NULLS = [None if i % 7 == 3 else 2.5 * i for i in range(40)]
NESTED = pa.array(
    [None if i % 9 == 4 else {"ms": None if i % 11 == 5 else i / 4} for i in range(40)],
    pa.struct([("ms", pa.float64())]),
)

# Tables and the options they are read with: the JSON lines of the same rows
# must give the same output, on both readers of JSON lines.
CASES = {
    "plain": (requests(40), FIELDS),
    "int latency": (requests(40, ms=pa.array(range(40), pa.int32())), FIELDS),
    "uint64 latency": (requests(3, ms=pa.array([0, 2**53 + 1, 2**64 - 1], pa.uint64())), FIELDS),
    "float32 latency": (
        requests(40, ms=pa.array([i / 3 for i in range(40)], pa.float32())),
        FIELDS,
    ),
    "decimal latency": (
        requests(
            4,
            ms=pa.array([Decimal("1.1"), Decimal("0.3"), Decimal("2.675"), 7], pa.decimal128(8, 3)),
        ),
        FIELDS,
    ),
    "nan and inf": (requests(5, ms=pa.array([1.0, math.nan, math.inf, -math.inf, 3.0])), FIELDS),
    "nulls skipped": (requests(40, ms=pa.array(NULLS)), [*FIELDS, "--skip-bad"]),
    "nulls stop": (requests(40, ms=pa.array(NULLS)), FIELDS),
    "null event": (
        requests(6, e=pa.array(["a", None, "b", "a", None, "c"])),
        [*FIELDS, "--skip-bad"],
    ),
    "dictionary names": (
        requests(40, e=pa.array([f"e{i % 4}" for i in range(40)]).dictionary_encode()),
        FIELDS,
    ),
    "large strings": (
        requests(40, u=pa.array([f"u{i % 6}" for i in range(40)], pa.large_string())),
        FIELDS,
    ),
    "nested": (requests(40, h=NESTED), ["--latency", "h.ms", "--unique", "e", "--skip-bad"]),
    "string latency": (
        requests(5, ms=pa.array(["1", "2", None, "x", "5"])),
        [*FIELDS, "--skip-bad"],
    ),
    "bool event": (requests(3, e=pa.array([True, False, None])), FIELDS),
    "float user": (requests(3, u=pa.array([1.0, 2.5, None])), [*FIELDS, "--skip-bad"]),
    "struct latency": (requests(2, ms=pa.array([{"a": 1}, None])), [*FIELDS, "--skip-bad"]),
    "events only": (requests(40), ["--event", "e"]),
    "report options": (
        requests(40),
        [*FIELDS, "--format", "json", "--quantiles", "0.25,0.75", "--over", "10"],
    ),
    "zero rows": (requests(0), FIELDS),
    # Of two columns of one name, the last is read, as of two keys of a JSON object.
    "duplicate names": (
        pa.Table.from_arrays(
            [*requests(40).columns, pa.array(NULLS)], names=["ms", "e", "u", "ms"]
        ),
        [*FIELDS, "--skip-bad"],
    ),
}


@pytest.mark.parametrize("python_reader", [False, True], ids=["native", "python"])
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("case", CASES)
def test_reads_as_the_json_lines_of_the_same_rows(
    run, tmp_path, monkeypatch, case, writer, python_reader
):
    table, options = CASES[case]
    monkeypatch.setattr(summarize, "PYTHON_READER", python_reader)
    lines = run("summarize", *options, json_lines(tmp_path / "in", table))
    columns = run("summarize", *options, WRITERS[writer](tmp_path / "in", table))
    assert columns == lines


def test_saves_the_state_of_the_json_lines(run, tmp_path):
    table = requests(100, ms=pa.array(NULLS * 2 + [1.0] * 20))
    for name, write in (("lines", json_lines), ("columns", parquet)):
        source = write(tmp_path / name, table)
        assert (
            run("summarize", *FIELDS, "--skip-bad", "--save", tmp_path / f"{name}.state", source)[0]
            == 0
        )
    assert (tmp_path / "lines.state").read_bytes() == (tmp_path / "columns.state").read_bytes()


def test_batches_are_counted_in_rows_across_the_file(run, tmp_path, monkeypatch):
    # Small batches and row groups: the row named is the row of the whole file.
    monkeypatch.setattr(columnar, "BATCH_ROWS", 7)
    table = requests(40, ms=pa.array(NULLS))
    expected = run("summarize", *FIELDS, "--skip-bad", json_lines(tmp_path / "in", table))
    source = parquet(tmp_path / "in", table, row_group_size=10)
    assert run("summarize", *FIELDS, "--skip-bad", source) == expected
    assert "in:4: field 'ms' is not a number: 'null'" in expected[2]


def test_column_names_the_latency_as_latency_does(run, tmp_path):
    source = parquet(tmp_path / "in.parquet", requests(40))
    assert run("summarize", "--column", "ms", source) == run("summarize", "--latency", "ms", source)


def test_a_file_of_huge_batches_is_read_in_slices(run, tmp_path, monkeypatch):
    monkeypatch.setattr(columnar, "BATCH_ROWS", 1000)
    table = requests(25_000)
    lines = run("summarize", *FIELDS, json_lines(tmp_path / "in", table))
    assert run("summarize", *FIELDS, arrow_file(tmp_path / "in", table)) == lines


def test_a_refused_latency_is_found_row_by_row(run, tmp_path):
    # Past the store's bins the log refuses a latency, and with it the whole
    # batch: row by row, each other row still counts.
    table = requests(1100, ms=pa.array([1.03**i for i in range(1100)]))
    lines = run("summarize", *FIELDS, "--skip-bad", json_lines(tmp_path / "in", table))
    assert run("summarize", *FIELDS, "--skip-bad", parquet(tmp_path / "in", table)) == lines
    assert "torvane: skipped 76 bad lines, the first at" in lines[2]


@pytest.mark.parametrize(
    "options,message",
    [
        (["--latency", "nope"], "no field 'nope' (fields: 'ms', 'e', 'u', 'h.ms', 'raw', 'at')"),
        (["--latency", "ms.x"], "no field 'ms.x'"),
        (["--latency", "h"], None),
        (["--unique", "raw"], "field 'raw' holds binary, which JSON has no form for"),
        (["--latency", "at"], "field 'at' holds timestamp[us], which JSON has no form for"),
        ([], "Parquet input needs its fields named: --latency, --event or --unique"),
        (
            ["--latency", "ms", "--top", "3", "--event", "e"],
            "--top cannot be used on Parquet input",
        ),
        (["--latency", "ms", "--by", "e"], "--by cannot be used on Parquet input"),
        (["--latency", "ms", "--time", "ms", "--interval", "1m"], "--time cannot be used"),
        (["--column", "ms", "--delimiter", ";"], "--delimiter and --no-header read CSV"),
    ],
)
def test_refuses_what_it_cannot_read_in_one_line(run, tmp_path, options, message):
    table = requests(
        3,
        h=NESTED[:3],
        raw=pa.array([b"x", b"y", b"z"]),
        at=pa.array([0, 1, 2], pa.timestamp("us")),
    )
    source = parquet(tmp_path / "in.parquet", table)
    code, out, err = run("summarize", *options, source)
    if message is None:  # a struct where a number was asked for: each row, as JSON's
        assert (code, err) == (
            2,
            f"torvane: {source}:1: field 'h' is not a number: '{{\"ms\": 0.0}}'\n",
        )
        return
    assert (code, out) == (2, "")
    assert err.startswith(f"torvane: {source}")
    assert message in err
    assert err.count("\n") == 1


def good_parquet():
    sink = io.BytesIO()
    pq.write_table(requests(1000), sink)
    return sink.getvalue()


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(good_parquet()[:-100], id="truncated"),
        pytest.param(good_parquet()[: len(good_parquet()) // 2] + b"PAR1", id="cut with an end"),
        pytest.param(b"PAR1" + bytes(range(256)) * 4, id="garbage"),
        pytest.param(b"PAR1", id="magic alone"),
        pytest.param(b"ARROW1\0\0garbage", id="arrow garbage"),
        pytest.param(b"\xff\xff\xff\xff\x10\0\0\0garbage", id="stream garbage"),
    ],
)
def test_a_broken_file_is_one_line(run, tmp_path, data):
    source = tmp_path / "in"
    source.write_bytes(data)
    code, out, err = run("summarize", *FIELDS, source)
    assert (code, out) == (2, "")
    assert err.startswith(f"torvane: cannot read {source} (")
    assert err.count("\n") == 1


def cut_while_read(monkeypatch, source, length):
    """Cuts the file to `length` bytes once its first batch is read."""
    add = columnar._Batches._add

    def cut_then_add(self, batch):
        if source.stat().st_size > length:
            os.truncate(source, length)
        add(self, batch)

    monkeypatch.setattr(columnar._Batches, "_add", cut_then_add)


@pytest.mark.parametrize("writer", ["parquet", "arrow"])
def test_a_file_cut_while_it_is_read_is_one_line(run, tmp_path, monkeypatch, writer):
    table = requests(100_000)
    if writer == "parquet":
        source = parquet(tmp_path / "in", table, row_group_size=10_000)
    else:
        source = tmp_path / "in"
        with pa.ipc.new_file(source, table.schema) as file:
            for batch in table.to_batches(max_chunksize=10_000):
                file.write_batch(batch)
    cut_while_read(monkeypatch, source, source.stat().st_size // 2)
    code, out, err = run("summarize", *FIELDS, source)
    assert (code, out) == (2, "")
    assert err.startswith(f"torvane: cannot read {source} (")
    assert "None" not in err
    assert err.count("\n") == 1


def test_an_empty_file_is_an_empty_input(run, tmp_path):
    (tmp_path / "in").write_bytes(b"")
    empty = run("summarize", *FIELDS, json_lines(tmp_path / "lines", requests(0)))
    assert run("summarize", *FIELDS, tmp_path / "in") == empty


class Unseekable(io.BytesIO):
    def seekable(self):
        return False


@pytest.fixture
def run_piped(monkeypatch, capsys):
    """Runs the command line on bytes piped to its standard input."""

    def run(data, *args):
        stdin = io.TextIOWrapper(io.BufferedReader(Unseekable(data)))
        monkeypatch.setattr(sys, "stdin", stdin)
        code = cli.main([str(arg) for arg in args])
        out, err = capsys.readouterr()
        return code, out, err

    return run


@pytest.mark.parametrize("writer", ["parquet", "arrow"])
def test_a_file_that_needs_seeking_is_refused_from_a_pipe(run_piped, tmp_path, writer):
    source = WRITERS[writer](tmp_path / "in", requests(10))
    code, out, err = run_piped(source.read_bytes(), "summarize", *FIELDS)
    assert (code, out) == (2, "")
    assert err.startswith("torvane: cannot read <stdin>: ")
    assert "not from a pipe" in err
    assert err.count("\n") == 1


def test_an_arrow_stream_is_read_from_a_pipe(run, run_piped, tmp_path):
    table = requests(100, ms=pa.array(NULLS * 2 + [1.0] * 20))
    expected = run("summarize", *FIELDS, "--skip-bad", json_lines(tmp_path / "lines", table))
    data = arrow_stream(tmp_path / "in", table).read_bytes()
    code, out, err = run_piped(data, "summarize", *FIELDS, "--skip-bad")
    assert (code, out) == expected[:2]
    assert err == expected[2].replace(str(tmp_path / "lines"), "<stdin>")


def test_an_arrow_stream_cut_in_a_batch_is_one_line(run_piped, tmp_path):
    sink = io.BytesIO()
    table = requests(1000)
    with pa.ipc.new_stream(sink, table.schema) as stream:
        for batch in table.to_batches(max_chunksize=100):
            stream.write_batch(batch)
    data = sink.getvalue()
    code, out, err = run_piped(data[: len(data) // 2], "summarize", *FIELDS)
    assert (code, out) == (2, "")
    assert err.startswith(
        "torvane: cannot read <stdin> (Arrow stream): Expected to be able to read"
    )
    assert err.count("\n") == 1


WITHOUT_PYARROW = """
import sys
sys.modules["pyarrow"] = None  # its import fails, as where it is not installed
from torvane.cli import main
sys.exit(main(sys.argv[1:]))
"""


def without_pyarrow(*args):
    return subprocess.run(
        [sys.executable, "-c", WITHOUT_PYARROW, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


def test_without_pyarrow_a_parquet_file_says_what_to_install(tmp_path):
    source = parquet(tmp_path / "in.parquet", requests(10))
    lines = json_lines(tmp_path / "in.jsonl", requests(10))
    done = without_pyarrow("summarize", *FIELDS, lines, source)
    assert (done.returncode, done.stdout) == (2, "")
    assert (
        done.stderr == f"torvane: reading {source} needs pyarrow: pip install 'torvane[parquet]'\n"
    )
    # Other input never needs it.
    assert without_pyarrow("summarize", *FIELDS, lines).returncode == 0


PEAK_MEMORY = """
import sys
from torvane.cli import main
code = main(sys.argv[1:])
status = open("/proc/self/status").read().split("VmHWM:")[1]
print(int(status.split()[0]) * 1024, file=sys.stderr)
sys.exit(code)
"""


def peak_memory(source):
    """The peak resident memory of a run on the file (the child's own, which
    ru_maxrss would mix with this process's at the fork)."""
    done = subprocess.run(
        [sys.executable, "-c", PEAK_MEMORY, "summarize", *FIELDS, source],
        capture_output=True,
        text=True,
        timeout=600,
        check=True,
    )
    return int(done.stderr.split()[-1])


@pytest.mark.skipif(
    os.environ.get("TORVANE_SANITIZED") == "1",
    reason="the sanitizer's allocator holds freed memory back, so the peak grows with the work",
)
def test_memory_stays_bounded_whatever_the_size_of_the_file(tmp_path):
    # One row group of every row: a reader that took a column chunk whole would
    # grow with the file.
    sizes, peaks = [], []
    for rows in (500_000, 2_000_000):
        table = requests(rows, ms=pa.array(range(rows), pa.float64()), u=pa.array(range(rows)))
        source = parquet(
            tmp_path / f"{rows}.parquet", table, row_group_size=rows, compression="none"
        )
        sizes.append(source.stat().st_size)
        peaks.append(peak_memory(source))
    assert peaks[1] - peaks[0] < (sizes[1] - sizes[0]) / 4, (sizes, peaks)
