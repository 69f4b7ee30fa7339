"""Bad input lines: a run stops at the first, naming it, or with --skip-bad skips
each and counts it, alike on the native reader and on the Python reader."""

import io
import json
import os
import sys

import pytest
from conftest import T0, write

from torvane import cli
from torvane.cli import inputs, summarize

# Each value in a bin of its own: the 1,025th finds the latency sketch full.
SPREAD = [str(1.03**i) for i in range(1025)]
CSV_ROWS = [f"{i},{i % 50 + 1}" for i in range(1000)]
WINDOW_FIELDS = ["--latency", "ms", "--time", "t", "--interval", "1m"]
# The window of the good line of the time cases, {"ms": 1, "t": T0}.
ONE_WINDOW = {
    "window": "2026-12-15T14:40:00Z",
    "count": 1,
    **dict.fromkeys(["min", "p50", "p90", "p95", "p99", "p99.9", "max"], 1.0),
    "over": [],
    "events": 0,
    "distinct": 0,
    "distinct_error": 0.0325,
}
NOT_A_TIME = "field 't' is not Unix seconds or an RFC 3339 time: {!r}"
OUT_OF_RANGE = "field 't' is out of range (years 1 to 9999 UTC): {!r}"


def kept(count=0, events=0, distinct=0, skipped=1):
    """The figures of a summary that skips its bad lines."""
    return {"count": count, "events": events, "distinct": distinct, "skipped": skipped}


def kept_windows(windows, skipped=1):
    """The figures of a summary per window that skips its bad lines."""
    return {"windows": windows, "skipped": skipped}


BAD_LINES = [
    # (arguments, lines, the first bad line, the reason, the figures with --skip-bad)
    ([], ["1", "x2", "3"], 2, "not a number: 'x2'", kept(count=2)),
    ([], ["1", "", "nan?"], 3, "not a number: 'nan?'", kept(count=1)),
    (
        [],
        SPREAD,
        1025,
        "DDSketch: value range exceeds the bounded dense-store capacity",
        kept(count=1024),
    ),
    # Only JSON's and C's decimal numbers are numbers.
    *(
        ([], [text], 1, f"not a number: {text!r}", kept())
        for text in [
            "1_000",
            "\uff11\uff12",
            "\u0663",
            "0x10",
            "1e",
            "e5",
            "--1",
            "+-1",
            ".",
            "1.2.3",
            "in",
            "nanx",
            "infinit",
            "1 2",
            "1e5.0",
        ]
    ),
    # CSV records: a bad one is named where it starts, and every line of it is skipped.
    (["--column", "ms"], ["id,ms", "1,2", "2"], 3, "missing field 'ms'", kept(count=1)),
    (["--column", "ms"], ["id,ms", "1,fast"], 2, "not a number: 'fast'", kept()),
    # A stray quote: the record it opens is cut off at the bound; the rows after it count.
    (
        ["--column", "ms"],
        ["id,ms", "0,1", '2,"7', *CSV_ROWS],
        3,
        "malformed CSV: a quoted field is still open after 100 lines",
        kept(count=902, skipped=100),
    ),
    (
        ["--column", "ms"],
        ["id,ms", "0,1", '2,"7', "3,3", "4,4"],
        3,
        "not a number: '7\\n3,3\\n4,4'",
        kept(count=1, skipped=3),
    ),
    (
        ["--column", "ms"],
        ["id,ms", "0,1", "1,1", '2,"0', '5",3', "x,y"],
        4,
        "not a number: '0\\n5'",
        kept(count=2, skipped=3),
    ),
    (
        ["--column", "ms"],
        ["id,ms", "0,1", "1,1", "2,x", "3,3"],
        4,
        "not a number: 'x'",
        kept(count=3),
    ),
    # JSON lines.
    (
        ["--latency", "ms"],
        ['{"ms": 1}', '{"ms": 1'],
        2,
        "malformed JSON: Expecting ',' delimiter: line 1 column 9 (char 8)",
        kept(count=1),
    ),
    (["--latency", "ms"], ["[1, 2]"], 1, "not a JSON object", kept()),
    (["--latency", "ms"], ['{"ms": 1}', '{"us": 1}'], 2, "missing field 'ms'", kept(count=1)),
    (["--latency", "ms"], ['{"ms": "12"}'], 1, "field 'ms' is not a number: '\"12\"'", kept()),
    (["--latency", "ms"], ['{"ms": true}'], 1, "field 'ms' is not a number: 'true'", kept()),
    (
        ["--event", "e"],
        ['{"e": null}'],
        1,
        "field 'e' is not a string or an integer: 'null'",
        kept(),
    ),
    (
        ["--event", "e"],
        ['{"e": "a"}', '{"e": "x\\ud800"}'],
        2,
        "field 'e' holds a lone surrogate: 'x\\ud800'",
        kept(events=1),
    ),
    (
        ["--latency", "ms", "--unique", "u"],
        ['{"ms": 1, "u": "\\udfff"}'],
        1,
        "field 'u' holds a lone surrogate: '\\udfff'",
        kept(),
    ),
    (
        ["--latency", "ms", "--unique", "u"],
        ['{"ms": 1, "u": "a"}', '{"ms": 2}'],
        2,
        "missing field 'u'",
        kept(count=1, distinct=1),
    ),
    # Not UTF-8: Latin-1 names would all read as one name with U+FFFD.
    ([], [b"1", b"2\xb5s", b"3"], 2, "not valid UTF-8 (byte 2 is 0xb5)", kept(count=2)),
    (
        ["--column", "ms"],
        [b"id,ms", b"1,1", b"2\xff,2", b"3,3"],
        3,
        "not valid UTF-8 (byte 2 is 0xff)",
        kept(count=2),
    ),
    (
        ["--event", "e", "--unique", "e"],
        [b'{"e": "jos\xc3\xa9"}', b'{"e": "jos\xe9"}', b'{"e": "jos\xe8"}'],
        2,
        "not valid UTF-8 (byte 11 is 0xe9)",
        kept(events=1, distinct=1, skipped=2),
    ),
    # Times of windows: JSON values, then CSV fields.
    *(
        (
            WINDOW_FIELDS,
            [
                json.dumps({"ms": 1, "t": T0}),
                '{"ms": 2}' if time is None else f'{{"ms": 2, "t": {time}}}',
            ],
            2,
            reason,
            kept_windows([ONE_WINDOW]),
        )
        for time, reason in [
            (None, "missing field 't'"),
            ('"x"', NOT_A_TIME.format('"x"')),
            ("true", NOT_A_TIME.format("true")),
            ('"1797345600"', NOT_A_TIME.format('"1797345600"')),
            (
                '"2026-12-15T14:38:41"',
                "field 't' has no UTC offset (Z or +01:00, say): '\"2026-12-15T14:38:41\"'",
            ),
            *(
                (f'"{text}"', NOT_A_TIME.format(f'"{text}"'))
                for text in [
                    "2026-13-01T00:00:00Z",
                    "2026-02-29T00:00:00Z",
                    "2026-12-15T24:00:00Z",
                    "2026-12-15T14:38:41+24:00",
                    "2026-12-15T14:38:41.Z",
                    "2026-12-15T14:38Z",
                    "10000-01-01T00:00:00Z",
                ]
            ),
            ("NaN", "field 't' is not a finite number: 'NaN'"),
            ("1e300", OUT_OF_RANGE.format("1e300")),
            # Read from its text, as in CSV: no Decimal holds the exponent.
            ("1e-99999999999999999999", NOT_A_TIME.format("1e-99999999999999999999")),
            *(
                (f'"{text}"', OUT_OF_RANGE.format(f'"{text}"'))
                for text in ["0000-01-01T00:00:00Z", "9999-12-31T23:30:00-01:00"]
            ),
        ]
    ),
    *(
        (
            ["--column", "ms", "--time", "t", "--interval", "1m"],
            ["ms,t", f"1,{field}"],
            2,
            reason,
            kept_windows([]),
        )
        for field, reason in [
            ("x", NOT_A_TIME.format("x")),
            ("nan", "field 't' is not a finite number: 'nan'"),
            ("1_797_345_600", NOT_A_TIME.format("1_797_345_600")),
            ("1e12", OUT_OF_RANGE.format("1e12")),
        ]
    ),
]


def skipped_note(count, place):
    return f"torvane: skipped {count} bad line{'s' if count > 1 else ''}, the first at {place}\n"


class TestBadInput:
    @pytest.mark.parametrize("args, lines, line, reason, figures", BAD_LINES)
    def test_a_bad_line_stops_the_run_or_is_skipped_alike_on_both_readers(
        self, on_both_readers, tmp_path, args, lines, line, reason, figures
    ):
        data = b"".join(
            (text if isinstance(text, bytes) else text.encode()) + b"\n" for text in lines
        )
        path = tmp_path / "in"
        path.write_bytes(data)
        # Nothing is written either: no saved state (which windows cannot have).
        save = [] if "--interval" in args else ["--save", tmp_path / "state.json"]
        assert on_both_readers("summarize", *args, *save, path) == (
            2,
            "",
            f"torvane: {path}:{line}: {reason}\n",
        )
        assert os.listdir(tmp_path) == ["in"]
        assert on_both_readers("summarize", *args, stdin=data) == (
            2,
            "",
            f"torvane: <stdin>:{line}: {reason}\n",
        )
        code, out, err = on_both_readers("summarize", *args, "--skip-bad", "--json", path)
        report = json.loads(out)
        assert (code, err) == (0, skipped_note(figures["skipped"], f"{path}:{line}: {reason}"))
        assert {key: report[key] for key in figures} == figures

    def test_skip_bad_reports_the_first_of_several(self, run, tmp_path):
        path = write(tmp_path / "in", ["1", "x", "2", "y", "3"])
        code, out, err = run("summarize", "--skip-bad", path)
        assert code == 0
        assert err == f"torvane: skipped 2 bad lines, the first at {path}:2: not a number: 'x'\n"
        assert out.splitlines()[-1].split() == ["skipped", "2"]

    def test_a_refused_latency_drops_its_whole_line(self, run, tmp_path):
        path = write(tmp_path / "in", [f'{{"ms": {value}, "e": "x"}}' for value in SPREAD])
        code, out, _ = run(
            "summarize", "--latency", "ms", "--event", "e", "--skip-bad", "--json", path
        )
        report = json.loads(out)
        assert code == 0
        assert (report["count"], report["events"], report["skipped"]) == (1024, 1024, 1)

    def test_skip_bad_reports_the_earliest_line_though_a_refused_latency_shows_late(
        self, run, tmp_path, monkeypatch
    ):
        monkeypatch.setattr(summarize, "CHUNK_RECORDS", 2000)
        path = write(tmp_path / "in", [*SPREAD, "x"])
        code, _, err = run("summarize", "--skip-bad", path)
        assert code == 0
        assert err == (
            f"torvane: skipped 2 bad lines, the first at {path}:1025: "
            "DDSketch: value range exceeds the bounded dense-store capacity\n"
        )

    def test_an_overlong_line_is_bad_and_the_next_one_is_read(self, run, tmp_path, monkeypatch):
        monkeypatch.setattr(inputs, "MAX_LINE_BYTES", 8)
        path = write(tmp_path / "in", ["1", "2" * 30, "3", "4" * 7])
        code, out, err = run("summarize", "--skip-bad", "--json", path)
        assert code == 0
        assert (
            err
            == f"torvane: skipped 1 bad line, the first at {path}:2: line is longer than 8 bytes\n"
        )
        assert json.loads(out)["count"] == 3

    def test_a_last_line_as_long_as_the_cap_is_read(self, run, tmp_path, monkeypatch):
        monkeypatch.setattr(inputs, "MAX_LINE_BYTES", 8)
        path = tmp_path / "in"
        path.write_bytes(b"1\n12345678")
        code, out, _ = run("summarize", "--json", path)
        assert (code, json.loads(out)["max"]) == (0, 12345678.0)

    def test_an_endless_line_stops_the_run_at_once(self, monkeypatch, capsys):
        monkeypatch.setattr(inputs, "MAX_LINE_BYTES", 8)

        class Zeros(io.RawIOBase):
            """/dev/zero, but failing the test instead of reading forever."""

            read_calls = 0

            def readable(self):
                return True

            def readinto(self, buffer):
                Zeros.read_calls += 1
                assert Zeros.read_calls < 100, "kept reading an endless line"
                buffer[:] = bytes(len(buffer))
                return len(buffer)

        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BufferedReader(Zeros())))
        assert cli.main(["summarize"]) == 2
        assert capsys.readouterr().err == "torvane: <stdin>:1: line is longer than 8 bytes\n"

    def test_missing_file(self, run, tmp_path):
        code, _, err = run("summarize", tmp_path / "absent")
        assert (code, err) == (
            2,
            f"torvane: cannot read {tmp_path / 'absent'}: No such file or directory\n",
        )


class TestCsvRecords:
    def test_quoted_line_breaks_are_one_record(self, run, tmp_path):
        path = write(tmp_path / "in.csv", ["id,note,ms", '1,"two', 'lines",5', "2,,x"])
        assert run("summarize", "--column", "ms", path)[::2] == (
            2,
            f"torvane: {path}:4: not a number: 'x'\n",
        )
        code, out, _ = run("summarize", "--column", "ms", "--skip-bad", "--json", path)
        assert (code, json.loads(out)["count"], json.loads(out)["skipped"]) == (0, 1, 1)

    def test_a_refused_latency_counts_every_line_of_its_record(self, run, tmp_path):
        # The 1,025th bin is refused; its record spans two lines.
        rows = [f"{i},{value}" for i, value in enumerate(SPREAD[:1024])] + ['x,"1e300', '"']
        path = write(tmp_path / "in.csv", ["id,ms", *rows])
        code, out, err = run("summarize", "--column", "ms", "--skip-bad", "--json", path)
        assert code == 0
        assert err == (
            f"torvane: skipped 2 bad lines, the first at {path}:1026: "
            "DDSketch: value range exceeds the bounded dense-store capacity\n"
        )
        assert (json.loads(out)["count"], json.loads(out)["skipped"]) == (1024, 2)

    def test_a_record_is_no_longer_than_a_line_may_be(self, run, tmp_path, monkeypatch):
        monkeypatch.setattr(inputs, "MAX_LINE_BYTES", 8)
        path = write(tmp_path / "in.csv", ["id,ms", '1,"2', "3", "4", "5", "6", '7",8', "2,2"])
        code, out, err = run("summarize", "--column", "ms", "--skip-bad", "--json", path)
        assert code == 0
        # Lines 2-4 make the record too long; 5 and 6 then lack the field.
        assert err == (
            f"torvane: skipped 5 bad lines, the first at {path}:2: "
            "malformed CSV: a record is longer than 8 bytes\n"
        )
        assert json.loads(out)["count"] == 2
