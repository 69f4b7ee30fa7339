"""Options that cannot be read, or cannot go together: each is refused with exit
status 2, nothing on standard output and one line on standard error (after the
usage, where argparse refuses it), before any record is read, on either reader."""

import re

import pytest
from conftest import write

FIELDS = ["--latency", "ms", "--time", "t"]
REQUEST_FIELDS = ["--latency", "ms", "--event", "endpoint", "--unique", "user"]
MINUTE = ["--interval", "1m"]
# Where argparse refuses an argument of summarize.
ARGUMENT = "torvane summarize: error: argument"
NOT_A_DURATION = "not a duration (a number and a unit: ms, s, m, h or d, as in 500ms or 5m)"
ONE_ROW = (
    "cannot be printed as CSV, which holds one row of figures: use --format text, json or jsonl"
)
PAST_64_BITS = "--no-header: {} is a column number from 1 to 2^64-1, not {!r}"
NO_COLUMN_NUMBER = "--no-header: {} is a column number from 1, not {!r}"
NEEDS_CSV = "--delimiter and --no-header need CSV input (--column)"

REFUSED = [
    # (arguments, the line on standard error); {csv}, {jsonl} and {state} name files.
    (
        ["summarize", "--column", "latency", "{csv}"],
        "torvane: {csv}: no column 'latency' in the header (columns: 'id', 'ms')",
    ),
    (
        ["summarize", "--column", "ms", "--latency", "ms", "{csv}"],
        "torvane: --column (the latency column of CSV input) cannot be combined with "
        "--latency (the latency field of JSON lines)",
    ),
    (
        ["summarize", "--top", "3", "{csv}"],
        "torvane: --top needs --event: the top events are counted by name",
    ),
    (
        ["summarize", "--hll-precision", "3", "{csv}"],
        "torvane: invalid sketch settings: HyperLogLog: precision must be in [4, 18]",
    ),
    (
        ["summarize", "--hll-precision", "256", "{csv}"],
        "torvane: invalid sketch settings: a value is too large",
    ),
    # Output formats.
    (
        ["summarize", "--format", "csv", "--event", "e", "--top", "3", "{state}"],
        f"torvane: --top {ONE_ROW}",
    ),
    (["show", "--format", "csv", "--histogram", "{state}"], f"torvane: --histogram {ONE_ROW}"),
    (["summarize", "--format", "csv", "--histogram"], f"torvane: --histogram {ONE_ROW}"),
    (
        ["summarize", "--histogram", "--by", "k", "--latency", "ms"],
        "torvane: --histogram cannot be combined with --by",
    ),
    (
        ["summarize", "--histogram", *FIELDS, *MINUTE],
        "torvane: --histogram cannot be combined with --interval",
    ),
    # JSON has no NaN or infinity to print a threshold as.
    *(
        (
            [command, "--over", "30", f"--over={text}", "--json", *given],
            f"torvane: --over: not a finite number: {shown}",
        )
        for command, given in [
            (
                "summarize",
                [*REQUEST_FIELDS, "--skip-bad", "{jsonl}"],
            ),
            ("show", ["{state}"]),
        ]
        for text, shown in [("nan", "nan"), ("NaN", "nan"), ("inf", "inf"), ("-Infinity", "-inf")]
    ),
    (
        ["summarize", "--json", "--format", "csv"],
        f"{ARGUMENT} --format: not allowed with argument --json",
    ),
    (
        ["summarize", "--format", "xml"],
        # argparse words the list of choices as its Python version does.
        re.compile(f"{ARGUMENT} --format: invalid choice: 'xml' \\(choose from .*text.*\\)"),
    ),
    *(
        (
            ["summarize", "--quantiles", text],
            f"{ARGUMENT} --quantiles: not a list of distinct quantiles from 0 to 1: {text!r}",
        )
        for text in ["", "x", "0.5,", "1.5", "-0.1", "nan", "0.5,0.5", "0.9999991,0.9999992"]
    ),
    # A summary per key.
    (
        ["summarize", "--by", "k"],
        "torvane: --by needs JSON lines or CSV input: the key is a field or a column",
    ),
    (
        ["summarize", "--by", "k", "--latency", "ms", "--save", "s.json"],
        "torvane: --save: a run with --by is saved in binary: "
        "name a file that does not end in .json",
    ),
    # CSV layouts.
    (["summarize", "--delimiter", ";"], f"torvane: {NEEDS_CSV}"),
    (["summarize", "--no-header", "--latency", "ms"], f"torvane: {NEEDS_CSV}"),
    (
        ["summarize", "--no-header", "--column", "1", "--unique", "u"],
        "torvane: " + NO_COLUMN_NUMBER.format("--unique", "u"),
    ),
    *(
        (
            ["summarize", "--no-header", "--column", column],
            "torvane: " + NO_COLUMN_NUMBER.format("--column", column),
        )
        for column in ["ms", "0"]
    ),
    (
        ["summarize", "--no-header", "--column", "1", "--by", "k"],
        "torvane: " + NO_COLUMN_NUMBER.format("--by", "k"),
    ),
    (
        ["summarize", "--no-header", "--column", "1", "--time", "t", *MINUTE],
        "torvane: " + NO_COLUMN_NUMBER.format("--time", "t"),
    ),
    (
        ["summarize", "--no-header", "--column", str(2**64)],
        "torvane: " + PAST_64_BITS.format("--column", str(2**64)),
    ),
    (
        ["summarize", "--no-header", "--column", "1", "--event", str(2**64 + 1)],
        "torvane: " + PAST_64_BITS.format("--event", str(2**64 + 1)),
    ),
    # A long number is shown cut short.
    (
        ["summarize", "--no-header", "--column", "1", "--by", "9" * 5000],
        "torvane: " + PAST_64_BITS.format("--by", "9" * 40 + "..."),
    ),
    (
        ["summarize", "--no-header", "--column", "1", "--time", f"0{2**70}", *MINUTE],
        "torvane: " + PAST_64_BITS.format("--time", f"0{2**70}"),
    ),
    *(
        (
            ["summarize", "--column", "ms", "--delimiter", text],
            f"{ARGUMENT} --delimiter: not one character other than a quote or a line break: "
            f"{text!r}",
        )
        for text in ["", ";;", '"', "\n"]
    ),
    # Windows of time.
    (
        ["summarize", "--latency", "ms", "--time", "t"],
        "torvane: --time needs --interval: the length of each window",
    ),
    (
        ["summarize", "--latency", "ms", *MINUTE],
        "torvane: --interval needs --time: the JSON field or CSV column of each line's time",
    ),
    (
        ["summarize", "--time", "t", *MINUTE],
        "torvane: --time needs JSON lines or CSV input: the time is a field or a column",
    ),
    (
        ["summarize", *FIELDS, *MINUTE, "--by", "k"],
        "torvane: --by cannot be combined with --interval",
    ),
    (
        ["summarize", *FIELDS, *MINUTE, "--event", "e", "--top", "2"],
        "torvane: --top cannot be combined with --interval",
    ),
    (
        ["summarize", *FIELDS, *MINUTE, "--save", "s.json"],
        "torvane: --save: a run with --interval is saved in binary: "
        "name a file that does not end in .json",
    ),
    *(
        (
            ["summarize", *FIELDS, f"--interval={text}"],
            f"{ARGUMENT} --interval: {message}: {text!r}",
        )
        for text, message in [
            *((text, NOT_A_DURATION) for text in ["5x", "1e3s", "-1s", "1 s", "s", "\u0661s"]),
            ("0", "not a positive duration"),
            ("0.000ms", "not a positive duration"),
            ("0.0001ms", "not a whole number of microseconds"),
        ]
    ),
]


@pytest.fixture
def files(run, tmp_path):
    """The files that the arguments name: CSV and JSON lines to read, and a saved state."""
    paths = {
        "csv": write(tmp_path / "in.csv", ["id,ms", "1,2"]),
        "jsonl": write(tmp_path / "in.jsonl", ['{"ms": 1, "endpoint": "a", "user": "u"}']),
        "state": tmp_path / "state.tvb",
    }
    assert run("summarize", "--save", paths["state"], paths["csv"], "--column", "ms")[0] == 0
    return paths


@pytest.mark.parametrize("args, line", REFUSED, ids=[" ".join(args)[:60] for args, _ in REFUSED])
def test_refused_in_one_line(on_both_readers, files, args, line):
    code, out, err = on_both_readers(*(arg.format(**files) for arg in args), stdin=b"1,2,3\n")
    usage, _, last = err.removesuffix("\n").rpartition("\n")
    assert (code, out) == (2, "")
    assert err.endswith("\n")
    if isinstance(line, re.Pattern):
        assert line.fullmatch(last)
    else:
        assert last == line.format(**files)
    if last.startswith(ARGUMENT):
        assert usage.startswith("usage: torvane summarize ")
    else:
        assert usage == ""
