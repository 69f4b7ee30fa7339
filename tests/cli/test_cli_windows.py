"""`torvane summarize --interval DURATION --time FIELD`: a summary per window of time."""

import gzip
import io
import json
import os
import selectors
import subprocess
import sys
from datetime import UTC, datetime, timedelta, timezone
from typing import ClassVar

import hypothesis.strategies as st
import pytest
from conftest import T0, json_lines, pzstd, write
from fuzzing import FUZZ
from hypothesis import given

from torvane import cli
from torvane.cli import fields, summarize, times
from torvane.cli.options import duration

MINUTE = ["--interval", "1m"]
FIELDS = ["--latency", "ms", "--time", "t"]


def jsonl_rows(out):
    return [json.loads(line) for line in out.splitlines()]


class Trickle(io.BytesIO):
    """Bytes handed over one at a time, as a slow pipe may."""

    def read1(self, size=-1):
        return super().read1(1)

    def readinto1(self, buffer):
        return super().readinto1(memoryview(buffer)[:1])


def window_of(value, interval="1m", text=False):
    """The window a time falls in: a JSON value (read from its JSON text, as a line
    holds it), or the text of a CSV field."""
    windows = times.TimeWindows("t", duration(interval))
    if text:
        return windows.text_window(value)
    return windows.json_window(fields.json_object(json.dumps({"t": value}), windows.decoder))


class TestDuration:
    @pytest.mark.parametrize(
        "text, micros",
        [
            ("500ms", 500_000),
            ("10s", 10_000_000),
            ("1.5m", 90_000_000),
            ("2h", 7_200_000_000),
            ("1d", 86_400_000_000),
            ("0.25", 250_000),
            (".5s", 500_000),
            ("0.001ms", 1),
        ],
    )
    def test_a_number_and_a_unit(self, text, micros):
        assert duration(text) == micros


class TestTimes:
    # 2026-12-15T14:38:41Z in every form a line may give it.
    @pytest.mark.parametrize(
        "value",
        [
            T0 - 79,
            float(T0 - 79),
            "2026-12-15T14:38:41Z",
            "2026-12-15t14:38:41z",
            "2026-12-15 14:38:41.000000Z",
            "2026-12-15T15:38:41+01:00",
            "2026-12-15T13:08:41-01:30",
            "2026-12-15T14:38:41-00:00",
        ],
    )
    def test_unix_seconds_and_rfc_3339_give_the_same_window(self, value):
        assert window_of(value) == "2026-12-15T14:38:00Z"
        assert window_of(str(value), text=True) == "2026-12-15T14:38:00Z"

    @pytest.mark.parametrize(
        "value, interval, window",
        [
            # On a boundary: the window it starts.
            (T0, "1m", "2026-12-15T14:40:00Z"),
            ("2026-12-15T14:40:00Z", "1m", "2026-12-15T14:40:00Z"),
            # Just below one: a float's binary value lies under 0.1, its text does not.
            (T0 + 0.1, "100ms", "2026-12-15T14:40:00.100Z"),
            (T0 + 0.3, "100ms", "2026-12-15T14:40:00.300Z"),
            ("2026-12-15T14:39:59.999999999Z", "1m", "2026-12-15T14:39:00Z"),
            (T0 - 1e-6, "1m", "2026-12-15T14:39:00Z"),
            # Windows are aligned to the epoch, before it too.
            (-0.5, "1s", "1969-12-31T23:59:59Z"),
            (T0 + 3_600 * 5 + 17, "6h", "2026-12-15T18:00:00Z"),
            (T0 + 7, "1.5s", "2026-12-15T14:40:06.000Z"),
            (T0, "7ms", "2026-12-15T14:39:59.994Z"),
            ("2026-12-15T14:40:00.000004Z", "0.003ms", "2026-12-15T14:40:00.000003Z"),
            # A leap second is the first second of the next minute, as Unix time has it.
            ("2016-12-31T23:59:60.5Z", "1s", "2017-01-01T00:00:00Z"),
            ("0001-01-01T00:00:00Z", "1d", "0001-01-01T00:00:00Z"),
            ("9999-12-31T23:59:59.999999Z", "1s", "9999-12-31T23:59:59Z"),
        ],
    )
    def test_a_window_starts_at_a_whole_number_of_intervals(self, value, interval, window):
        assert window_of(value, interval) == window

    @pytest.mark.parametrize("python_reader", [False, True])
    @pytest.mark.parametrize(
        "text, interval, window",
        [
            # The nearest double is T0 itself, in the next window.
            (f"{T0 - 1}.9999999", "1m", "2026-12-15T14:39:00Z"),
            (f"{T0 - 1}.99999999999999999999999", "1m", "2026-12-15T14:39:00Z"),
            (f"{T0 - 1}99999999e-8", "1m", "2026-12-15T14:39:00Z"),
            # The nearest double's shortest text is T0 + 0.1.
            (f"{T0}.0999999999", "100ms", "2026-12-15T14:40:00.000Z"),
        ],
    )
    def test_json_seconds_are_read_as_decimal_text_as_csv_seconds_are(
        self, run, tmp_path, monkeypatch, python_reader, text, interval, window
    ):
        monkeypatch.setattr(summarize, "PYTHON_READER", python_reader)
        inputs = [
            (FIELDS, write(tmp_path / "in.jsonl", [f'{{"t": {text}, "ms": 1}}'])),
            (["--column", "ms", "--time", "t"], write(tmp_path / "in.csv", ["t,ms", f"{text},1"])),
        ]
        for args, source in inputs:
            code, out, _ = run(
                "summarize", *args, "--interval", interval, "--format", "jsonl", source
            )
            assert (code, [row["window"] for row in jsonl_rows(out)]) == (0, [window])

    def test_csv_seconds_are_read_as_decimal_text(self):
        # 35 digits: more than a Decimal's precision, and still not the next window.
        assert window_of(f"{T0 - 1}.99999999999999999999999", "1s", text=True).endswith(":39:59Z")

    @given(
        micros=st.integers(-(10**15), 10**17),
        interval=st.sampled_from(["1ms", "7ms", "1s", "90s", "1h", "1d", "7d"]),
        offset_minutes=st.integers(-23 * 60 - 59, 23 * 60 + 59),
    )
    @FUZZ
    def test_every_form_agrees_with_the_calendar(self, micros, interval, offset_minutes):
        moment = datetime(1970, 1, 1, tzinfo=UTC) + timedelta(microseconds=micros)
        local = moment.astimezone(timezone(timedelta(minutes=offset_minutes)))
        sign = "-" if micros < 0 else ""
        seconds = f"{sign}{abs(micros) // 10**6}.{abs(micros) % 10**6:06d}"
        windows = {window_of(local.isoformat(), interval), window_of(seconds, interval, True)}
        assert len(windows) == 1
        start = datetime.fromisoformat(windows.pop())
        length = timedelta(microseconds=duration(interval))
        assert start <= moment < start + length
        assert (start - datetime(1970, 1, 1, tzinfo=UTC)) % length == timedelta(0)


class TestRows:
    LINES = json_lines(
        [
            {"t": T0 + 10, "ms": 1, "e": "a", "u": "x"},
            {"t": T0 + 50, "ms": 2, "e": "b", "u": "y"},
            {"t": T0 + 65, "ms": 3, "e": "a", "u": "x"},
            {"t": T0 + 30, "ms": 4, "e": "a", "u": "z"},  # late: its window has closed
            {"t": T0 + 185, "ms": 5, "e": "c", "u": "x"},  # after a gap of a window
            {"t": T0 + 70, "ms": 6, "e": "b", "u": "y"},  # late
            {"t": T0 + 200, "ms": 7, "e": "b", "u": "w"},
        ]
    )
    ARGS: ClassVar[list[str]] = [*FIELDS, "--event", "e", "--unique", "u", *MINUTE, "--over", "3"]

    @staticmethod
    def summary(run, tmp_path, lines):
        """The --json summary of some lines alone, without its version."""
        code, out, _ = run(
            "summarize",
            *TestRows.ARGS[4:8],
            "--latency",
            "ms",
            "--over",
            3,
            "--json",
            write(tmp_path / "part", lines),
        )
        assert code == 0
        report = json.loads(out)
        del report["version"]
        return report

    def test_each_window_and_the_late_rows_are_summarised_as_their_lines_alone(self, run, tmp_path):
        code, out, err = run("summarize", *self.ARGS, "--json", write(tmp_path / "in", self.LINES))
        report = json.loads(out)
        parts = [[0, 1], [2], [4, 6]]
        assert (code, err) == (0, "")
        assert report["version"] == 1
        assert report["interval"] == 60
        assert report["windows"] == [
            {"window": window, **self.summary(run, tmp_path, [self.LINES[i] for i in part])}
            for window, part in zip(
                ["2026-12-15T14:40:00Z", "2026-12-15T14:41:00Z", "2026-12-15T14:43:00Z"], parts
            )
        ]
        assert report["late"] == self.summary(run, tmp_path, [self.LINES[3], self.LINES[5]])
        assert report["late_records"] == 2
        assert out == json.dumps(report, indent=2) + "\n"

    @pytest.mark.parametrize(
        "form, expected",
        [
            (
                "text",
                "window                   count       min       p50       max    over 3    events"
                "          distinct\n"
                "2026-12-15T14:40:00Z         2         1         1         2         0         0"
                "          2 ±3.25%\n"
                "2026-12-15T14:41:00Z         1         3         3         3         0         0"
                "          1 ±3.25%\n"
                "2026-12-15T14:43:00Z         2         5   5.00283         7         2         0"
                "          2 ±3.25%\n"
                "late                         2         4   4.01484         6         2         0"
                "          2 ±3.25%\n"
                "late: 2 records came after their window had closed\n",
            ),
            (
                "csv",
                "window,late,count,min,p50,max,over 3,events,distinct,distinct_error\n"
                "2026-12-15T14:40:00Z,false,2,1.0,1.0,2.0,0,0,2,0.0325\n"
                "2026-12-15T14:41:00Z,false,1,3.0,3.0,3.0,0,0,1,0.0325\n"
                "2026-12-15T14:43:00Z,false,2,5.0,5.002829575110705,7.0,2,0,2,0.0325\n"
                ",true,2,4.0,4.014835333028587,6.0,2,0,2,0.0325\n",
            ),
        ],
    )
    def test_tables(self, run, tmp_path, form, expected):
        source = write(tmp_path / "in", self.LINES)
        args = [*FIELDS, "--unique", "u", *MINUTE, "--over", 3, "--quantiles", 0.5]
        code, out, err = run("summarize", *args, "--format", form, source)
        assert (code, out) == (0, expected)
        if form == "csv":
            assert err == "torvane: 2 records came after their window had closed (the late row)\n"

    def test_json_lines_carry_the_window_or_late(self, run, tmp_path):
        source = write(tmp_path / "in", self.LINES)
        code, out, _ = run("summarize", *FIELDS, "--interval", "90s", "--format", "jsonl", source)
        rows = jsonl_rows(out)
        assert code == 0
        assert [
            (row["version"], row["window"], row["interval"], row["late"], row["count"])
            for row in rows
        ] == [
            (1, "2026-12-15T14:39:00Z", 90, False, 1),
            # An earlier time than the line before, in the window still open: not late.
            (1, "2026-12-15T14:40:30Z", 90, False, 3),
            (1, "2026-12-15T14:42:00Z", 90, False, 2),
            (1, None, 90, True, 1),
        ]

    @pytest.mark.parametrize(
        "form, expected",
        [
            (
                "text",
                "window                   count       min       p50       max    events"
                "          distinct\n"
                "ignored 1\n"
                "skipped 0\n",
            ),
            ("csv", "window,late,count,min,p50,max,events,distinct,distinct_error\n"),
            ("jsonl", ""),
            (
                "json",
                '{\n  "version": 1,\n  "interval": 60,\n  "windows": [],\n  "late": null,\n'
                '  "late_records": 0,\n  "ignored": 1,\n  "skipped": 0\n}\n',
            ),
        ],
    )
    def test_a_run_without_windows_prints_the_heading_and_the_totals(
        self, run, tmp_path, form, expected
    ):
        source = write(tmp_path / "in", json_lines([{"t": T0, "ms": float("nan")}]))
        args = [*FIELDS, *MINUTE, "--quantiles", 0.5, "--skip-bad", "--format", form]
        code, out, err = run("summarize", *args, source)
        assert (code, out) == (0, expected)
        ignored = "torvane: ignored 1 record whose latency is not a finite number\n"
        assert err == (ignored if form in ("jsonl", "csv") else "")


class TestInput:
    @pytest.mark.parametrize(
        "args, lines",
        [
            (
                ["--column", "ms", "--time", "t"],
                ["t,ms", f"{T0}.5,1", "2026-12-15 14:40:59.9+00:00,2", f"{T0 + 60},3"],
            ),
            (
                ["--no-header", "--column", "2", "--time", "1", "--delimiter", ";"],
                [f"{T0}.5;1", "2026-12-15T15:40:59.9+01:00;2", f"{T0 + 60};3"],
            ),
            (
                FIELDS,
                json_lines(
                    [{"t": T0 + 0.5, "ms": 1}, {"t": T0 + 59.9, "ms": 2}, {"t": T0 + 60, "ms": 3}]
                ),
            ),
        ],
    )
    def test_csv_and_json_lines(self, run, tmp_path, args, lines):
        source = write(tmp_path / "in", lines)
        code, out, _ = run("summarize", *args, *MINUTE, "--format", "jsonl", source)
        assert code == 0
        assert [(row["window"], row["count"], row["max"]) for row in jsonl_rows(out)] == [
            ("2026-12-15T14:40:00Z", 2, 2.0),
            ("2026-12-15T14:41:00Z", 1, 3.0),
        ]

    @pytest.mark.parametrize("compress", [gzip.compress, pzstd], ids=["gzip", "pzstd"])
    @pytest.mark.parametrize("how", ["file", "stdin", "trickle"])
    def test_compressed_input_gives_the_windows_of_plain_input(
        self, run, monkeypatch, capsys, tmp_path, compress, how
    ):
        plain = write(tmp_path / "in.jsonl", TestRows.LINES)
        packed = compress(plain.read_bytes())
        args = ["summarize", *FIELDS, *MINUTE, "--json"]
        expected = run(*args, plain)
        assert expected[0] == 0
        assert json.loads(expected[1])["late_records"] == 2
        if how == "file":
            (tmp_path / "in.gz").write_bytes(packed)
            assert run(*args, tmp_path / "in.gz") == expected
        else:
            stream = (Trickle if how == "trickle" else io.BytesIO)(packed)
            monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(stream))
            assert (cli.main(args), *capsys.readouterr()) == expected

    def test_the_native_reader_reads_them_with_the_interval_in_microseconds(
        self, run, monkeypatch, tmp_path
    ):
        made = []
        scanner = summarize.LineScanner
        monkeypatch.setattr(
            summarize,
            "LineScanner",
            lambda *args, **options: made.append(options) or scanner(*args, **options),
        )
        assert run("summarize", *FIELDS, *MINUTE, write(tmp_path / "in", TestRows.LINES))[0] == 0
        assert [(options["time"], options["interval"]) for options in made] == [("t", 60_000_000)]

    def test_an_interval_beyond_64_bit_microseconds_is_read_all_the_same(self, run, tmp_path):
        # 2**63 microseconds and more: one window, from the epoch, for every later time.
        lines = json_lines([{"t": T0, "ms": 1}, {"t": 1, "ms": 2}])
        code, out, err = run(
            "summarize",
            *FIELDS,
            "--interval",
            "106751992d",
            "--format",
            "csv",
            write(tmp_path / "in", lines),
        )
        assert (code, err) == (0, "")
        assert [row.split(",")[:3] for row in out.splitlines()[1:]] == [
            ["1970-01-01T00:00:00Z", "false", "2"]
        ]

    def test_the_windows_go_on_from_one_file_to_the_next(self, run, tmp_path):
        first = write(tmp_path / "1", TestRows.LINES[:2])
        second = write(tmp_path / "2", TestRows.LINES[2:])
        whole = write(tmp_path / "whole", TestRows.LINES)
        args = ["summarize", *FIELDS, *MINUTE, "--json"]
        assert run(*args, first, second) == run(*args, whole)


def command(*args):
    return [sys.executable, "-m", "torvane", "summarize", *FIELDS, *MINUTE, *args]


@pytest.mark.parametrize("form", ["jsonl", "csv", "text"])
def test_a_window_is_printed_as_soon_as_it_closes(form):
    process = subprocess.Popen(
        command("--format", form), stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    with process, selectors.DefaultSelector() as selector:
        # The second line closes the first window: its row comes while the input
        # is still open.
        lines = json_lines([{"t": T0, "ms": 1}, {"t": T0 + 60, "ms": 2}])
        process.stdin.write("".join(line + "\n" for line in lines).encode())
        process.stdin.flush()
        selector.register(process.stdout, selectors.EVENT_READ)
        received = b""
        while b"2026-12-15T14:40:00Z" not in received:
            # A guard against waiting for ever, not a measure of speed.
            assert selector.select(timeout=60), "no row before the input ended"
            part = os.read(process.stdout.fileno(), 1 << 16)
            assert part, "the output ended"
            received += part
        process.stdin.close()
        rest = process.stdout.read()
    assert process.returncode == 0
    assert b"14:41:00Z" not in received
    assert b"2026-12-15T14:41:00Z" in rest
