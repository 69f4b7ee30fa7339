import collections
import csv
import dataclasses
import gzip
import io
import json
import math
import os
import random
import re
import subprocess
import sys
from typing import ClassVar

import pytest
from conftest import json_lines, pzstd, write, zstd

import torvane
from torvane import StreamLog
from torvane.cli import formats, inputs, summarize

LATENCIES = [round(random.Random(3).lognormvariate(3.0, 0.8), 3) for _ in range(500)] + [0.0]
ENDPOINTS = ["GET /a"] * 5 + ["GET /b"] * 3 + ["POST /c"] * 2
REQUESTS = [
    {"ms": latency, "endpoint": ENDPOINTS[i % 10], "user": f"u{i % 37}"}
    for i, latency in enumerate(LATENCIES)
]


def saved_state(path):
    """The state in a file the command line wrote, without its checksum."""
    state = json.loads(path.read_text())
    assert state.pop("checksum").startswith("sha256:")
    return state


# The fields of json_lines(REQUESTS) as summarize names them.
REQUEST_FIELDS = ["--latency", "ms", "--event", "endpoint", "--unique", "user"]


def log_of(requests, **config):
    log = StreamLog(**config)
    for request in requests:
        log.add_latency(request["ms"])
        log.add_event(request["endpoint"])
        log.add_unique(request["user"])
    return log


def expected_report(log, thresholds=()):
    """The summary of a StreamLog, computed here from its own queries."""
    count = log.latency_count()
    low, high = log.percentile(0.0), log.percentile(1.0)
    quantile = {q: min(max(log.percentile(q), low), high) for q in (0.5, 0.9, 0.95, 0.99, 0.999)}
    return {
        "version": 1,
        "count": count,
        "min": low,
        "p50": quantile[0.5],
        "p90": quantile[0.9],
        "p95": quantile[0.95],
        "p99": quantile[0.99],
        "p99.9": quantile[0.999],
        "max": high,
        "over": [{"threshold": t, "count": log.count_greater_than(t)} for t in thresholds],
        "events": log.total_events() - count,
        "distinct": log.unique_count(),
        "distinct_error": 0.0325,  # the default --hll-precision, 10
    }


# Ten values, 0 among them: their quantiles are their bins' representatives, each
# within 1% (the default relative accuracy), and kept within the exact extremes.
TEN = [0, 1, 2, 3, 4, 5, 6, 7, 8, 100]
# Six requests: three names of events, three users.
SIX = [
    {"ms": 10 * n, "endpoint": endpoint, "user": user}
    for n, (endpoint, user) in enumerate(
        [
            ("GET /a", "u1"),
            ("GET /a", "u2"),
            ("GET /b", "u1"),
            ("GET /a", "u3"),
            ("GET /b", "u2"),
            ("POST /c", "u1"),
        ],
        start=1,
    )
]


class TestSummarize:
    @pytest.mark.parametrize("form", ["numbers", "csv", "json", "stdin"])
    def test_every_input_form_gives_the_same_summary(self, run, tmp_path, form):
        numbers = [str(value) for value in TEN]
        args, stdin = {
            "numbers": ([write(tmp_path / "in.txt", numbers)], b""),
            "csv": (
                [
                    "--column",
                    "ms",
                    write(
                        tmp_path / "in.csv", ["id,ms"] + [f"{i},{v}" for i, v in enumerate(numbers)]
                    ),
                ],
                b"",
            ),
            "json": (
                [
                    "--latency",
                    "ms",
                    write(tmp_path / "in.jsonl", json_lines({"ms": v} for v in TEN)),
                ],
                b"",
            ),
            "stdin": ([], "\n".join(numbers).encode()),
        }[form]
        code, out, err = run("summarize", "--json", "--over", 30, "--over", 0, *args, stdin=stdin)
        assert (code, err) == (0, "")
        # p50 is the 5th value, 4; p90 the 9th, 8; from p95 on, 100 (its bin's 100.49,
        # above the largest value); 1 value over 30, 9 over 0.
        assert out == (
            "{\n"
            '  "version": 1,\n'
            '  "count": 10,\n'
            '  "min": 0.0,\n'
            '  "p50": 4.014835333028587,\n'
            '  "p90": 7.924973703917073,\n'
            '  "p95": 100.0,\n'
            '  "p99": 100.0,\n'
            '  "p99.9": 100.0,\n'
            '  "max": 100.0,\n'
            '  "over": [\n'
            "    {\n"
            '      "threshold": 30.0,\n'
            '      "count": 1\n'
            "    },\n"
            "    {\n"
            '      "threshold": 0.0,\n'
            '      "count": 9\n'
            "    }\n"
            "  ],\n"
            '  "events": 0,\n'
            '  "distinct": 0,\n'
            '  "distinct_error": 0.0325\n'
            "}\n"
        )

    def test_json_lines_with_events_users_and_top(self, run, tmp_path):
        path = write(tmp_path / "in.jsonl", json_lines(SIX))
        code, out, err = run("summarize", *REQUEST_FIELDS, "--top", 2, "--json", path)
        assert (code, err) == (0, "")
        # p50 is the 3rd latency, 30; from p90 on, the 6th, 60 (its bin's 59.75). The
        # counts of three names in 2,048 counters are exact, and their error bound,
        # e * 6 / 2048, rounds down to 0.
        assert json.loads(out) == {
            "version": 1,
            "count": 6,
            "min": 10.0,
            "p50": 30.26717133872189,
            **dict.fromkeys(["p90", "p95", "p99", "p99.9"], 59.74504981014512),
            "max": 60.0,
            "over": [],
            "events": 6,
            "distinct": 3,
            # 1.04 / sqrt(2^10), the relative standard error at the default precision
            "distinct_error": 0.0325,
            "top": [
                {"event": "GET /a", "count": 3, "within_bound": False},
                {"event": "GET /b", "count": 2, "within_bound": False},
            ],
            "top_error_bound": 0,
        }

    def test_text_report(self, run, tmp_path):
        path = write(tmp_path / "in.jsonl", json_lines(SIX))
        code, out, _ = run(
            "summarize", "--latency", "ms", "--event", "endpoint", "--over", 35, "--top", 1, path
        )
        # 40, 50 and 60 are over 35; the figures are those of the JSON report, in six digits.
        assert (code, out) == (
            0,
            "count     6\n"
            "min       10\n"
            "p50       30.2672\n"
            "p90       59.745\n"
            "p95       59.745\n"
            "p99       59.745\n"
            "p99.9     59.745\n"
            "max       60\n"
            "over 35   3\n"
            "events    6\n"
            "distinct  0 ±3.25%\n"
            "top 1 events (Count-Min estimates, never below the true count):\n"
            "  GET /a  3\n"
            "error bound 0 (e*N/width)\n",
        )

    # 1.04 / sqrt(2^P): a fraction in JSON, a percentage of three digits in text.
    @pytest.mark.parametrize(
        "precision, error, shown",
        [(4, 0.26, "±26%"), (10, 0.0325, "±3.25%"), (14, 0.008125, "±0.812%")],
    )
    def test_the_distinct_count_carries_its_standard_error(self, run, precision, error, shown):
        stdin = "".join(json.dumps({"u": user}) + "\n" for user in "abc").encode()
        args = ("summarize", "--unique", "u", "--hll-precision", precision)
        code, out, _ = run(*args, "--json", stdin=stdin)
        report = json.loads(out)
        assert (code, report["distinct"], report["distinct_error"]) == (0, 3, error)
        assert run(*args, stdin=stdin)[1].splitlines()[-1] == f"distinct  3 {shown}"

    def test_a_large_random_input_is_summarised_as_one_log_fed_it(self, run, tmp_path):
        # 501 random latencies: too many to work out each figure by hand, and their
        # quantiles and counts over a threshold are those of the sketch's bins, so
        # the figures are those of a log fed the same lines.
        path = write(tmp_path / "in.jsonl", json_lines(REQUESTS))
        code, out, _ = run(
            "summarize",
            *REQUEST_FIELDS,
            "--top",
            2,
            "--over",
            30,
            "--over",
            0,
            "--json",
            path,
        )
        report = json.loads(out)
        log = log_of(REQUESTS)
        truth = collections.Counter(request["endpoint"] for request in REQUESTS)
        assert code == 0
        assert report.pop("top") == [
            {"event": name, "count": log.event_count(name), "within_bound": False}
            for name, _ in truth.most_common(2)
        ]
        assert report.pop("top_error_bound") == math.floor(math.e * len(REQUESTS) / 2048)
        assert report == expected_report(log, [30.0, 0.0])
        assert (report["count"], report["min"], report["max"]) == (
            len(LATENCIES),
            min(LATENCIES),
            max(LATENCIES),
        )
        assert report["distinct"] > 0

    def test_text_report_marks_estimates_within_the_error_bound(self, run):
        # One counter per row: every estimate is the total, all of it possibly noise.
        stdin = "".join(json.dumps({"e": name}) + "\n" for name in "aaaaab").encode()
        code, out, _ = run("summarize", "--event", "e", "--top", 2, "--cms-width", 1, stdin=stdin)
        assert code == 0
        assert out.splitlines()[-3:] == [
            "  a  6  ?",
            "  b  6  ?",
            "error bound 16 (e*N/width); ? marks an estimate within it, which may be noise",
        ]

    def test_chunks_and_files_add_up_to_one_log(self, run, tmp_path, monkeypatch):
        monkeypatch.setattr(summarize, "CHUNK_RECORDS", 7)
        half = len(REQUESTS) // 2
        first = write(tmp_path / "a.jsonl", json_lines(REQUESTS[:half]))
        second = write(tmp_path / "b.jsonl", json_lines(REQUESTS[half:]))
        code, _, _ = run(
            "summarize",
            *REQUEST_FIELDS,
            "--save",
            tmp_path / "state.json",
            first,
            second,
        )
        assert code == 0
        assert saved_state(tmp_path / "state.json") == log_of(REQUESTS).to_dict()

    def test_sketch_settings_reach_the_log(self, run, tmp_path):
        code, _, _ = run(
            "summarize",
            "--relative-accuracy",
            0.02,
            "--hll-precision",
            12,
            "--cms-width",
            64,
            "--cms-depth",
            3,
            "--save",
            tmp_path / "s.json",
            write(tmp_path / "in.txt", ["1.5"]),
        )
        log = StreamLog(0.02, 12, 64, 3)
        log.add_latency(1.5)
        assert code == 0
        assert saved_state(tmp_path / "s.json") == log.to_dict()

    def test_empty_input(self, run):
        code, out, _ = run("summarize", "--json")
        report = json.loads(out)
        assert code == 0
        assert report["count"] == 0
        assert report["min"] is None
        assert report["p99.9"] is None

    def test_percentiles_stay_within_the_exact_extremes(self, run):
        # 3.0's bin represents it as 2.97, below the smallest value.
        code, out, _ = run("summarize", "--json", stdin=b"3\n4\n")
        report = json.loads(out)
        assert code == 0
        assert [report[key] for key in ("min", "p50", "p99", "max")] == [3.0, 3.0, 4.0, 4.0]

    def test_event_names_that_control_the_terminal_are_escaped(self, run, tmp_path):
        path = write(tmp_path / "in.jsonl", [json.dumps({"e": "\x1b[2Jgone"})])
        code, out, _ = run("summarize", "--event", "e", "--top", 1, path)
        assert code == 0
        assert "\x1b" not in out
        assert "'\\x1b[2Jgone'" in out


class TestNestedFields:
    LINES: ClassVar[list[str]] = [
        '{"http": {"ms": 5, "path": "/a"}, "user": {"id": 7}}',
        '{"http": {"ms": 7, "ms": 9, "path": "/b"}, "user": {"id": "x"}}',  # the last repeat counts
        '{"http": {"m\\u0073": 3, "path": "/a"}, "user": {"id": 7}}',  # keys compare unescaped
        '{"http": {"path": "/a"}, "user": {"id": 7}}',
        '{"http": 5, "user": {"id": 7}}',
        '{"http.ms": 5, "http": {"path": "/a"}, "user": {"id": 7}}',  # a dot always separates
        '{"http": {"ms": NaN, "path": "/c"}, "user": {"id": 8}}',
    ]

    @pytest.mark.parametrize("python_reader", [False, True])
    def test_a_dot_separates_the_keys_of_a_nested_field(
        self, run, tmp_path, monkeypatch, python_reader
    ):
        monkeypatch.setattr(summarize, "PYTHON_READER", python_reader)
        path = write(tmp_path / "in.jsonl", self.LINES)
        args = ["--latency", "http.ms", "--event", "http.path", "--unique", "user.id"]
        assert run("summarize", *args, path)[::2] == (
            2,
            f"torvane: {path}:4: missing field 'http.ms'\n",
        )
        code, out, err = run(
            "summarize", *args, "--skip-bad", "--json", "--save", tmp_path / "s.json", path
        )
        report = json.loads(out)
        log = StreamLog()
        for latency, name, user in [(5, "/a", 7), (9, "/b", "x"), (3, "/a", 7)]:
            log.add_latency(latency)
            log.add_event(name)
            log.add_unique(str(user))
        assert code == 0
        assert (
            err == f"torvane: skipped 3 bad lines, the first at {path}:4: missing field 'http.ms'\n"
        )
        assert (report["skipped"], report["ignored"]) == (3, 1)
        assert saved_state(tmp_path / "s.json") == log.to_dict()


class TestQuantiles:
    @pytest.mark.parametrize(
        "text, labels",
        [
            ("0.5,0.9,0.999", ["p50", "p90", "p99.9"]),
            ("0.999,0.25", ["p99.9", "p25"]),
            ("0,1", ["p0", "p100"]),
            ("0.9999", ["p99.99"]),
        ],
    )
    @pytest.mark.parametrize("command", ["summarize", "show"])
    def test_the_chosen_quantiles_are_reported_in_their_order(
        self, run, tmp_path, text, labels, command
    ):
        source = write(tmp_path / "in", [str(latency) for latency in LATENCIES])
        state = tmp_path / "state.tvb"
        assert run("summarize", "--save", state, source)[0] == 0
        given = [source] if command == "summarize" else [state]
        code, out, _ = run(command, "--quantiles", text, "--json", *given)
        report = json.loads(out)
        log = StreamLog()
        log.add_batch(LATENCIES)
        low, high = log.percentile(0.0), log.percentile(1.0)
        keys = list(report)
        assert code == 0
        assert keys[keys.index("min") + 1 : keys.index("max")] == labels
        assert [report[label] for label in labels] == [
            min(max(log.percentile(float(q)), low), high) for q in text.split(",")
        ]
        rows = run(command, "--quantiles", text, *given)[1].splitlines()
        assert [row.split()[0] for row in rows[1 : len(labels) + 3]] == ["min", *labels, "max"]


class TestFormats:
    @pytest.fixture
    def inputs(self, run, tmp_path):
        """(summarize arguments, show arguments) of the same figures, with bad and
        ignored lines so that every optional key is there."""
        lines = [*json_lines(REQUESTS), "{", '{"ms": NaN, "endpoint": "x", "user": "y"}']
        source = write(tmp_path / "in.jsonl", lines)
        fields = ["--latency", "ms", "--event", "endpoint", "--unique", "user", "--skip-bad"]
        state = tmp_path / "state.tvb"
        assert run("summarize", *fields, "--save", state, source)[0] == 0
        return [*fields, source], [state]

    @pytest.mark.parametrize("command", ["summarize", "show"])
    def test_every_format_prints_the_same_figures(self, run, inputs, command):
        given = inputs[command == "show"] + ["--over", "30", "--quantiles", "0.5,0.999"]
        report = json.loads(run(command, "--format", "json", *given)[1])
        code, line, _ = run(command, "--format", "jsonl", *given)
        assert code == 0
        assert line.count("\n") == 1
        assert json.loads(line) == report
        header, row, *events = csv.reader(io.StringIO(run(command, "--format", "csv", *given)[1]))
        # A saved state keeps the names of its events, which show lists after the row.
        names = [
            [entry["name"], str(entry["estimate"]), "0"] for entry in report.get("top_events", [])
        ]
        assert events == ([["event", "estimate", "bound"], *names] if command == "show" else [])
        figures = ["count", "min", "p50", "p99.9", "max"]
        expected = {key: report[key] for key in figures}
        expected["over 30"] = report["over"][0]["count"]
        optional = ("ignored", "skipped") if command == "summarize" else ()
        expected |= {
            key: report[key] for key in ("events", "distinct", "distinct_error", *optional)
        }
        assert dict(zip(header, map(float, row), strict=True)) == expected
        text = run(command, *given)[1].split("\ntop ")[0]
        # Text shows the standard error beside the distinct count, in a percentage.
        assert re.search(rf"^distinct +{report['distinct']:,} ±3.25%$", text, re.MULTILINE)
        table = dict(line.rsplit(maxsplit=1) for line in text.splitlines() if "±" not in line)
        assert list(table) == [label for label in header if not label.startswith("distinct")]

    def test_the_json_schema_is_versioned_and_complete(self, run, inputs):
        code, out, _ = run("summarize", *inputs[0], "--top", "2", "--format", "jsonl")
        report = json.loads(out)
        assert code == 0
        assert report["version"] == 1
        assert list(report) == [
            "version",
            *("count", "min", "p50", "p90", "p95", "p99", "p99.9", "max"),
            *("over", "events", "distinct", "distinct_error", "top", "top_error_bound"),
            *("ignored", "skipped"),
        ]
        assert report["top"][0] == {"event": "GET /a", "count": 251, "within_bound": False}
        assert (report["ignored"], report["skipped"]) == (1, 1)

    @pytest.mark.parametrize("command", ["summarize", "show"])
    def test_json_is_another_name_for_format_json(self, run, inputs, command):
        given = inputs[command == "show"]
        assert run(command, "--json", *given) == run(command, "--format", "json", *given)

    def test_an_empty_input_leaves_the_csv_fields_of_latencies_empty(self, run):
        code, out, _ = run("summarize", "--format", "csv")
        assert (code, out) == (
            0,
            "count,min,p50,p90,p95,p99,p99.9,max,events,distinct,distinct_error\n"
            "0,,,,,,,,0,0,0.0325\n",
        )

    @pytest.fixture
    def shouted(self, monkeypatch):
        """A format of one entry: the text format's writers, in capitals."""
        text = formats.OUTPUT_FORMATS["text"]

        class ShoutedRows(text.windows):
            def heading(self):
                return super().heading().upper()

            def row(self, key, figures):
                return super().row(key, figures).upper()

            def end(self, late, late_records, totals):
                return super().end(late, late_records, totals).upper()

        monkeypatch.setitem(
            formats.OUTPUT_FORMATS,
            "shouted",
            dataclasses.replace(
                text,
                description="SHOUTED",
                summary=lambda report: text.summary(report).upper(),
                keyed=lambda report, labels: text.keyed(report, labels).upper(),
                windows=ShoutedRows,
            ),
        )

    @pytest.mark.parametrize(
        "command, args",
        [
            ("summarize", ["--top", "2"]),
            ("summarize", ["--by", "endpoint"]),
            ("summarize", ["--time", "t", "--interval", "1s"]),
            ("show", ["--over", "30"]),
        ],
    )
    def test_a_format_is_one_entry_that_every_report_prints_through(
        self, run, tmp_path, shouted, command, args
    ):
        lines = json_lines({**request, "t": n // 100} for n, request in enumerate(REQUESTS))
        source = write(tmp_path / "in.jsonl", lines)
        given = [*REQUEST_FIELDS, source] if command == "summarize" else [tmp_path / "s.tvb"]
        assert run("summarize", *REQUEST_FIELDS, "--save", tmp_path / "s.tvb", source)[0] == 0
        code, text, _ = run(command, *args, *given)
        assert code == 0
        assert run(command, *args, "--format", "shouted", *given) == (0, text.upper(), "")


class TestBy:
    @staticmethod
    def summary_of(run, tmp_path, args, lines):
        """The --json summary of some lines alone, without its version."""
        path = write(tmp_path / "part", lines)
        code, out, _ = run("summarize", *args, "--json", "--over", 30, path)
        assert code == 0
        report = json.loads(out)
        del report["version"]
        return report

    @pytest.mark.parametrize(
        "kind, args, lines, key_of",
        [
            (
                "json",
                ["--latency", "ms", "--event", "endpoint", "--unique", "user"],
                [json.dumps({**r, "http": {"host": f"h{i % 3}"}}) for i, r in enumerate(REQUESTS)],
                lambda line: json.loads(line)["http"]["host"],
            ),
            (
                "csv",
                ["--column", "ms"],
                [f'{r["ms"]},"{r["endpoint"]}"' for r in REQUESTS],
                lambda line: line.split(",")[1].strip('"'),
            ),
        ],
    )
    def test_each_key_is_summarised_as_its_lines_alone(
        self, run, tmp_path, kind, args, lines, key_of
    ):
        by = "http.host" if kind == "json" else "endpoint"
        header = ["ms,endpoint"] if kind == "csv" else []
        source = write(tmp_path / "in", header + lines)
        code, out, _ = run("summarize", *args, "--by", by, "--json", "--over", 30, source)
        report = json.loads(out)
        groups = collections.defaultdict(list)
        for line in lines:
            groups[key_of(line)].append(line)
        expected = [
            {"key": key, **self.summary_of(run, tmp_path, args, header + part)}
            for key, part in sorted(groups.items(), key=lambda item: (-len(item[1]), item[0]))
        ]
        assert code == 0
        assert (report["version"], report["by"], report["max_keys"]) == (1, by, 100)
        assert report["keys"] == expected
        assert (report["other"], report["other_records"]) == (None, 0)

    def test_keys_beyond_the_bound_share_the_other_row(self, run, tmp_path):
        args = ["--latency", "ms", "--event", "endpoint", "--unique", "user"]
        # The first two keys to come get a row each, whatever their counts.
        lines = [json.dumps({**r, "k": f"k{i % 4}"}) for i, r in enumerate(REQUESTS)]
        source = write(tmp_path / "in.jsonl", lines)
        code, out, _ = run(
            "summarize", *args, "--by", "k", "--max-keys", 2, "--json", "--over", 30, source
        )
        report = json.loads(out)
        later = [line for line in lines if json.loads(line)["k"] in ("k2", "k3")]
        assert code == 0
        assert [row["key"] for row in report["keys"]] == ["k0", "k1"]
        assert report["other"] == self.summary_of(run, tmp_path, args, later)
        assert report["other_records"] == len(later)

    @pytest.mark.parametrize("form", ["text", "jsonl", "csv"])
    def test_every_format_has_a_row_per_key_then_the_other_row(self, run, tmp_path, form):
        lines = [
            json.dumps({"ms": ms, "k": key}) for ms, key in [(1, "a"), (2, "b"), (3, "b"), (4, "c")]
        ]
        source = write(tmp_path / "in.jsonl", lines)
        args = ["--latency", "ms", "--by", "k", "--max-keys", 2, "--quantiles", "0.5"]
        code, out, _ = run("summarize", *args, "--format", form, source)
        expected = {
            "text": "k        count  min  p50  max  events  distinct\n"
            "b            2    2    2    3       0  0 ±3.25%\n"
            "a            1    1    1    1       0  0 ±3.25%\n"
            "(other)      1    4    4    4       0  0 ±3.25%\n"
            "(other): 1 record whose k came after the first 2 keys (--max-keys)\n",
            "csv": "key,other,count,min,p50,max,events,distinct,distinct_error\n"
            "b,false,2,2.0,2.0,3.0,0,0,0.0325\n"
            "a,false,1,1.0,1.0,1.0,0,0,0.0325\n"
            ",true,1,4.0,4.0,4.0,0,0,0.0325\n",
        }
        if form == "jsonl":
            rows = [json.loads(line) for line in out.splitlines()]
            assert [(row["version"], row["key"], row["other"], row["count"]) for row in rows] == [
                (1, "b", False, 2),
                (1, "a", False, 1),
                (1, None, True, 1),
            ]
        else:
            assert out == expected[form]
        assert code == 0

    def test_csv_quotes_every_key_that_holds_a_line_break_a_comma_or_a_quote(self, run):
        keys = ["a\rb", "c\nd", "e\r\n", "f,g", 'h"i', "plain", " "]
        lines = [json.dumps({"ms": ms, "k": key}) for ms, key in enumerate(keys, start=1)]
        stdin = "".join(line + "\n" for line in lines).encode()
        code, out, _ = run(
            "summarize", "--latency", "ms", "--by", "k", "--format", "csv", stdin=stdin
        )
        rows = list(csv.reader(io.StringIO(out, newline=""), strict=True))
        assert code == 0
        assert sorted((row[0], row[3]) for row in rows[1:]) == sorted(
            (key, f"{ms:.1f}") for ms, key in enumerate(keys, start=1)
        )
        assert out.endswith("\n")
        assert not out.endswith("\r\n")

    def test_a_line_without_the_key_is_bad(self, run, tmp_path):
        source = write(
            tmp_path / "in.jsonl", ['{"ms": 1, "k": "a"}', '{"ms": 2}', '{"ms": 3, "k": 4}']
        )
        code, out, err = run(
            "summarize", "--latency", "ms", "--by", "k", "--skip-bad", "--json", source
        )
        report = json.loads(out)
        assert code == 0
        assert [(row["key"], row["count"]) for row in report["keys"]] == [("4", 1), ("a", 1)]
        assert report["skipped"] == 1
        assert err.endswith(":2: missing field 'k'\n")

    @pytest.mark.parametrize("form", ["jsonl", "csv"])
    def test_rows_per_key_leave_the_run_totals_to_standard_error(self, run, tmp_path, form):
        lines = ['{"ms": 1, "k": "a"}', '{"ms": NaN, "k": "a"}', "[]", '{"ms": 2, "k": "b"}']
        source = write(tmp_path / "in.jsonl", lines)
        args = ["--latency", "ms", "--by", "k", "--skip-bad", "--format", form]
        code, out, err = run("summarize", *args, source)
        assert code == 0
        assert "ignored" not in out
        assert "skipped" not in out
        assert err.splitlines() == [
            f"torvane: skipped 1 bad line, the first at {source}:3: not a JSON object",
            "torvane: ignored 1 record whose latency is not a finite number",
        ]


class TestCsvLayouts:
    @pytest.mark.parametrize(
        "delimiter, header", [(";", True), ("\t", False), (",", False), ("|", True), ("§", True)]
    )
    @pytest.mark.parametrize("by", [False, True])
    def test_any_delimiter_with_or_without_a_header_reads_the_same_records(
        self, run, tmp_path, delimiter, header, by
    ):
        def summary(path, *args):
            code, out, _ = run("summarize", *args, "--json", "--skip-bad", path)
            assert code == 0
            report = json.loads(out)
            report.pop("by", None)
            return report

        # A quoted field holds the delimiter, a quote and a line break.
        rows = [[f"{r['ms']}", f'{r["endpoint"]}{delimiter}"\nx'] for r in REQUESTS] + [["x", "y"]]
        plain = tmp_path / "plain.csv"
        with plain.open("w", newline="") as file:
            csv.writer(file).writerows([["ms", "endpoint"], *rows])
        other = tmp_path / "other.csv"
        with other.open("w", newline="") as file:
            csv.writer(file, delimiter=delimiter).writerows([["ms", "endpoint"]] * header + rows)
        names = ["--column", "ms", *(["--by", "endpoint"] if by else [])]
        numbers = ["--column", "1", *(["--by", "2"] if by else [])]
        layout = ["--delimiter", delimiter, *([] if header else ["--no-header"])]
        expected = summary(plain, *names)
        assert summary(other, *layout, *(names if header else numbers)) == expected
        assert expected["skipped"] == 1
        assert len(expected["keys"]) == 3 if by else expected["count"] == len(REQUESTS)

    @pytest.mark.parametrize("header", [True, False])
    def test_csv_columns_of_events_and_users_count_as_json_fields_do(self, run, tmp_path, header):
        # The names are "GET /a" and friends, and users like "u3": one user is
        # left without a name, which CSV reads as the empty string, as JSON does "".
        requests = [*REQUESTS, {"ms": 1.5, "endpoint": "", "user": ""}]
        source = tmp_path / "in.csv"
        with source.open("w", newline="") as file:
            writer = csv.writer(file)
            if header:
                writer.writerow(["user", "ms", "endpoint"])
            writer.writerows([r["user"], r["ms"], r["endpoint"]] for r in requests)
        write(tmp_path / "in.jsonl", json_lines(requests))
        columns = ["ms", "endpoint", "user"] if header else ["2", "3", "1"]
        csv_args = ["--column", columns[0], "--event", columns[1], "--unique", columns[2]]
        csv_args += [] if header else ["--no-header"]
        json_args = ["--latency", "ms", "--event", "endpoint", "--unique", "user"]
        reports = [
            run("summarize", *args, "--top", 3, "--json", "--save", tmp_path / name, path)
            for args, name, path in [
                (csv_args, "csv.json", source),
                (json_args, "json.json", tmp_path / "in.jsonl"),
            ]
        ]
        assert reports[0] == reports[1]
        assert reports[0][0] == 0
        assert saved_state(tmp_path / "csv.json") == saved_state(tmp_path / "json.json")

    def test_a_row_without_the_event_column_is_bad(self, run, tmp_path):
        source = write(tmp_path / "in.csv", ["ms,e", "1,a", "2", "3,b"])
        code, out, err = run(
            "summarize", "--column", "ms", "--event", "e", "--skip-bad", "--json", source
        )
        report = json.loads(out)
        assert (code, report["count"], report["events"], report["skipped"]) == (0, 2, 2, 1)
        assert err.endswith(":3: missing field 'e'\n")

    @pytest.mark.parametrize("python_reader", [False, True])
    def test_a_column_number_may_have_any_number_of_leading_zeros(
        self, run, monkeypatch, python_reader
    ):
        monkeypatch.setattr(summarize, "PYTHON_READER", python_reader)
        column = "0" * 5000 + "2"
        code, out, _ = run(
            "summarize", "--no-header", "--column", column, "--json", stdin=b"x,1\ny,2.5\n"
        )
        assert (code, json.loads(out)["max"]) == (0, 2.5)


COMPRESSORS = {"gzip": gzip.compress, "zstd": zstd, "pzstd": lambda data: pzstd(data, variant=0xF)}


class TestCompressedInput:
    FORMS: ClassVar[dict[str, tuple[list[str | int], list[str]]]] = {
        "numbers": ([], [str(latency) for latency in LATENCIES]),
        "csv": (["--column", "ms"], ["id,ms"] + [f"{i},{v}" for i, v in enumerate(LATENCIES)]),
        "json": (
            ["--latency", "ms", "--event", "endpoint", "--unique", "user", "--top", 2],
            json_lines(REQUESTS),
        ),
    }

    @pytest.mark.parametrize("compress", sorted(COMPRESSORS))
    @pytest.mark.parametrize("form", sorted(FORMS))
    @pytest.mark.parametrize("stdin", [False, True])
    def test_reads_as_the_plain_text_does(self, run, tmp_path, compress, form, stdin):
        args, lines = self.FORMS[form]
        plain = write(tmp_path / "in", lines)
        packed = tmp_path / "in.packed"
        # Two members or frames, cut inside a line: one stream once decompressed.
        text = plain.read_bytes()
        packed.write_bytes(COMPRESSORS[compress](text[:1001]) + COMPRESSORS[compress](text[1001:]))
        expected = run("summarize", *args, "--json", "--save", tmp_path / "plain.json", plain)
        if stdin:
            got = run(
                "summarize",
                *args,
                "--json",
                "--save",
                tmp_path / "packed.json",
                stdin=packed.read_bytes(),
            )
        else:
            got = run("summarize", *args, "--json", "--save", tmp_path / "packed.json", packed)
        assert expected[0] == 0
        assert got == expected
        assert saved_state(tmp_path / "packed.json") == saved_state(tmp_path / "plain.json")

    @pytest.mark.parametrize("compress", sorted(COMPRESSORS))
    @pytest.mark.parametrize(
        "args, lines",
        [
            (["--latency", "ms", "--unique", "user", "--by", "endpoint"], json_lines(REQUESTS)),
            (
                ["--column", "ms", "--unique", "id", "--delimiter", ";"],
                ["id;ms"] + [f"{i % 7};{v}" for i, v in enumerate(LATENCIES)],
            ),
        ],
        ids=["by key", "csv of two columns"],
    )
    @pytest.mark.parametrize("stdin", [False, True])
    def test_runs_by_key_and_of_csv_columns_are_decompressed_too(
        self, run, tmp_path, compress, args, lines, stdin
    ):
        plain = write(tmp_path / "in", lines)
        packed = COMPRESSORS[compress](plain.read_bytes())
        expected = run("summarize", *args, "--json", plain)
        if stdin:
            got = run("summarize", *args, "--json", stdin=packed)
        else:
            (tmp_path / "in.packed").write_bytes(packed)
            got = run("summarize", *args, "--json", tmp_path / "in.packed")
        assert expected[0] == 0
        assert got == expected

    @pytest.mark.parametrize(
        "args, lines",
        [
            (["--latency", "ms", "--by", "endpoint", "--max-keys", "3"], json_lines(REQUESTS)),
            (
                ["--column", "ms", "--event", "e", "--by", "u", "--delimiter", "\t"],
                ["ms\te\tu", *(f"{r['ms']}\t{r['endpoint']}\t{r['user']}" for r in REQUESTS)],
            ),
        ],
        ids=["json by key", "csv by key"],
    )
    def test_runs_by_key_and_of_csv_columns_are_read_natively(
        self, run, tmp_path, monkeypatch, args, lines
    ):
        # Only the lines the native reader hands back meet the Python reader's
        # functions, and these have none.
        monkeypatch.setattr(
            summarize, "record_reader", lambda spec: pytest.fail("the Python reader")
        )
        code, out, _ = run("summarize", *args, "--json", write(tmp_path / "in", lines))
        report = json.loads(out)
        assert code == 0
        assert sum(row["count"] for row in report["keys"]) + report["other_records"] == len(
            REQUESTS
        )

    @pytest.mark.parametrize("compress", sorted(COMPRESSORS))
    def test_a_bad_line_is_named_by_its_line_in_the_decompressed_text(
        self, run, tmp_path, compress
    ):
        path = tmp_path / "in"
        path.write_bytes(COMPRESSORS[compress](b"1\n2\nx3\n4\n"))
        assert run("summarize", path)[::2] == (2, f"torvane: {path}:3: not a number: 'x3'\n")

    @pytest.mark.parametrize(
        "compress, cut, problem",
        [
            ("gzip", lambda data: data[:-5], "gzip data ends in the middle of a member"),
            ("zstd", lambda data: data[:-3], "zstd data ends in the middle of a frame"),
            ("gzip", lambda data: data[:10] + bytes(20), "not valid gzip data ("),
            ("zstd", lambda data: data[:4] + b"\xff" * 20, "not valid zstd data ("),
        ],
    )
    def test_damaged_data_is_one_line_of_error(self, run, tmp_path, compress, cut, problem):
        path = tmp_path / "in"
        path.write_bytes(
            cut(COMPRESSORS[compress]("".join(f"{i}\n" for i in range(2000)).encode()))
        )
        code, out, err = run("summarize", "--skip-bad", path)
        assert (code, out) == (2, "")
        assert err.startswith(f"torvane: cannot read {path}: {problem}")
        assert err.count("\n") == 1


class TestNumbers:
    @pytest.mark.parametrize("text", ["+1", "-.5", "5.", "1E3", "2.5e-3", "0", "007"])
    def test_numbers(self, run, text):
        code, out, _ = run("summarize", "--json", stdin=f"{text}\n".encode())
        assert (code, json.loads(out)["min"]) == (0, float(text))

    @pytest.mark.parametrize(
        "args, lines",
        [
            ([], ["1", "nan", "-Infinity", "1e999", "INF", "2"]),
            (
                ["--column", "ms"],
                ["id,ms", "1,1", "2,nan", "3,-inf", "4,1e999", "5,Infinity", "6,2"],
            ),
            (
                ["--latency", "ms", "--event", "e", "--unique", "u", "--top", 3],
                [
                    '{"ms": 1, "e": "a", "u": "x"}',
                    '{"ms": NaN, "e": "b", "u": "y"}',
                    '{"ms": -Infinity, "e": "b", "u": "y"}',
                    '{"ms": 1e999, "e": "b", "u": "y"}',
                    '{"ms": -1' + "0" * 400 + ', "e": "b", "u": "y"}',
                    '{"ms": 2, "e": "a", "u": "x"}',
                ],
            ),
        ],
    )
    def test_non_finite_latencies_leave_their_whole_line_out_and_are_counted(
        self, run, tmp_path, args, lines
    ):
        path = write(tmp_path / "in", lines)
        code, out, err = run("summarize", *args, "--json", path)
        report = json.loads(out)
        assert (code, err) == (0, "")
        assert (report["count"], report["max"], report["ignored"]) == (2, 2.0, 4)
        if "--event" in args:
            assert (report["events"], report["distinct"]) == (2, 1)
            assert [entry["event"] for entry in report["top"]] == ["a"]
        text = run("summarize", *args, path)[1].splitlines()
        assert (
            text[text.index(f"distinct  {1 if '--event' in args else 0} ±3.25%") + 1]
            == "ignored   4"
        )


class TestSavedStates:
    @pytest.fixture
    def saved(self, run, tmp_path):
        """Saves the summary of some requests and returns the path."""

        def saved(name, requests, *settings):
            path = tmp_path / name
            source = write(tmp_path / f"{name}.jsonl", json_lines(requests))
            code, _, _ = run(
                "summarize",
                *REQUEST_FIELDS,
                "--save",
                path,
                *settings,
                source,
            )
            assert code == 0
            return path

        return saved

    def test_show_prints_what_summarize_printed(self, run, tmp_path):
        source = write(tmp_path / "in.jsonl", json_lines(REQUESTS))
        summarized = run(
            "summarize",
            *REQUEST_FIELDS,
            "--over",
            40,
            "--save",
            tmp_path / "s.json",
            source,
        )
        assert run("show", "--over", 40, tmp_path / "s.json") == summarized

    def test_merge_equals_one_summary_of_everything(self, run, saved, tmp_path):
        parts = [saved(f"part{i}.json", REQUESTS[i::3]) for i in range(3)]
        code, out, err = run("merge", *parts, "-o", tmp_path / "all.json")
        assert (code, out, err) == (0, "", "")
        merged = saved_state(tmp_path / "all.json")
        expected = StreamLog()
        for part in REQUESTS[0::3], REQUESTS[1::3], REQUESTS[2::3]:
            expected.merge(log_of(part))
        assert merged == expected.to_dict()

    def test_merge_refuses_mismatched_settings_and_writes_nothing(self, run, saved, tmp_path):
        first = saved("a.json", REQUESTS)
        second = saved("b.json", REQUESTS, "--cms-width", 1024)
        code, _, err = run("merge", first, second, "-o", tmp_path / "out.json")
        assert (code, err) == (
            2,
            f"torvane: cannot merge {second}: its sketch settings differ from those of {first}: --cms-width 1024, not 2048\n",
        )
        assert not (tmp_path / "out.json").exists()

    @pytest.mark.parametrize(
        "change, refusal",
        [
            (
                lambda s: s.update(total=s["total"] + 1),
                "saved state refused: StreamLog total does not match latency and event totals",
            ),
            (lambda s: s.update(version=2), "saved state refused: Unsupported state version: 2"),
            (lambda s: s.pop("events"), "saved state refused: missing key events"),
            (
                lambda s: s["uniques"].update(registers=[0] * 3),
                "saved state refused: HyperLogLog register count mismatch",
            ),
        ],
    )
    def test_a_refused_state_prints_the_refusal(self, run, saved, tmp_path, change, refusal):
        path = saved("s.json", REQUESTS)
        state = saved_state(path)
        change(state)
        path.write_text(json.dumps(state))
        for args in (["show", path], ["merge", path, "-o", tmp_path / "out.json"]):
            assert run(*args)[::2] == (2, f"torvane: {path}: {refusal}\n")
        assert not (tmp_path / "out.json").exists()

    @pytest.mark.parametrize(
        "text, problem",
        [
            ("[1, 2]", "not a saved state: the JSON is not an object"),
            (
                "{",
                "not a saved state: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
            ),
        ],
    )
    def test_not_a_saved_state(self, run, tmp_path, text, problem):
        path = tmp_path / "s.json"
        path.write_text(text)
        assert run("show", path)[::2] == (2, f"torvane: {path}: {problem}\n")

    def test_save_replaces_the_file_whole_or_not_at_all(self, run, tmp_path, monkeypatch):
        target = tmp_path / "state.json"
        target.write_text("old")
        source = write(tmp_path / "in.txt", ["1", "2"])

        def failing_fsync(descriptor):
            raise OSError(28, "No space left on device")

        monkeypatch.setattr(os, "fsync", failing_fsync)
        assert run("summarize", "--save", target, source)[::2] == (
            2,
            f"torvane: cannot write {target}: No space left on device\n",
        )
        assert target.read_text() == "old"
        assert sorted(os.listdir(tmp_path)) == ["in.txt", "state.json"]

        monkeypatch.undo()
        assert run("summarize", "--save", target, source)[0] == 0
        assert StreamLog.from_dict(saved_state(target)).latency_count() == 2
        assert sorted(os.listdir(tmp_path)) == ["in.txt", "state.json"]


class TestTopEvents:
    def stream(self):
        # Light names first, then heavy ones that must push them out of the candidates.
        names = [f"light{i}" for i in range(300)] * 2
        heavy = [f"heavy{i}" for i in range(5) for _ in range(40 + 10 * i)]
        random.Random(5).shuffle(heavy)
        return names + heavy

    @staticmethod
    def ranked(names, k, width):
        log = StreamLog(cms_width=width)
        top = summarize.PythonTopEvents(k, log.event_count)
        for name in names:
            log.add_event(name)
            top.offer(name)
        return top.ranked()

    @pytest.mark.parametrize("width", [2048, 64])
    def test_finds_the_heavy_names_and_never_undercounts(self, width):
        truth = collections.Counter(self.stream())
        ranked = self.ranked(self.stream(), 5, width)
        assert {name for name, _ in ranked} == {f"heavy{i}" for i in range(5)}
        assert [count for _, count in ranked] == sorted(
            (count for _, count in ranked), reverse=True
        )
        assert all(count >= truth[name] for name, count in ranked)

    def test_an_early_heavy_name_outlasts_the_noise_after_it(self, run, tmp_path):
        # Every single name seen late has a larger estimate than "HOT" had when it
        # was last seen, but not larger than "HOT" has by then.
        names = ["HOT" if i % 10 == 0 else f"n{i}" for i in range(3_000)]
        names += [f"n{i}" for i in range(3_000, 50_000)]
        path = write(tmp_path / "in.jsonl", [json.dumps({"e": name}) for name in names])
        code, out, _ = run(
            "summarize", "--event", "e", "--top", 5, "--cms-width", 64, "--json", path
        )
        report = json.loads(out)
        bound = math.floor(math.e * 50_000 / 64)
        assert code == 0
        assert report["top"][0]["event"] == "HOT"
        assert report["top_error_bound"] == bound
        assert all(entry["within_bound"] == (entry["count"] <= bound) for entry in report["top"])

    @pytest.mark.parametrize("seed", range(8))
    def test_an_event_counted_past_the_error_bound_is_listed(self, seed):
        rng = random.Random(seed)
        width = 64
        names = [f"n{i}" for i in range(20_000)]
        # Each heavy name comes in one burst, at a random point of the stream.
        for heavy in ("a", "b", "c"):
            start = rng.randrange(len(names))
            names[start:start] = [heavy] * rng.randrange(600, 1_500)
        bound = math.e * len(names) / width
        truth = collections.Counter(names)
        listed = {name for name, _ in self.ranked(names, 3, width)}
        assert {name for name, count in truth.items() if count > bound} <= listed


class TestProgress:
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    def test_draws_after_each_interval_and_erases_itself(self):
        now = [100.0]
        terminal = self.Terminal()
        progress = inputs.Progress(terminal, clock=lambda: now[0], interval=0.5)
        progress.advance(1_000_000)
        assert terminal.getvalue() == ""
        now[0] = 100.5
        progress.advance(1_000_000)
        now[0] = 100.6
        progress.advance(500_000)
        now[0] = 101.0
        progress.advance(500_000)
        assert terminal.getvalue() == "\rread 2.0 MB (4.0 MB/s)\rread 3.0 MB (3.0 MB/s)"
        progress.finish()
        assert terminal.getvalue().endswith("\r\x1b[K")

    def test_silent_when_standard_error_is_not_a_terminal(self):
        stream = io.StringIO()
        progress = inputs.Progress(stream, clock=lambda: 1e9, interval=0.0)
        progress.advance(10)
        progress.finish()
        assert stream.getvalue() == ""


@pytest.mark.parametrize(
    "command",
    [
        [sys.executable, "-m", "torvane"],
        [os.path.join(os.path.dirname(sys.executable), "torvane")],
    ],
)
def test_installed_commands(command):
    version = subprocess.run([*command, "--version"], capture_output=True, text=True, check=True)
    assert version.stdout == f"torvane {torvane.__version__}\n"
    summary = subprocess.run(
        [*command, "summarize"], input="5\n", capture_output=True, text=True, check=False
    )
    assert (summary.returncode, summary.stderr) == (0, "")
    assert summary.stdout.splitlines()[0].split() == ["count", "1"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize(
    "args", [["summarize"], ["summarize", "--json"], ["--version"], ["summarize", "--help"]]
)
def test_a_failing_standard_output_is_one_line_of_error(args):
    with open("/dev/full", "w") as full:
        result = subprocess.run(
            [sys.executable, "-m", "torvane", *args],
            input="5\n",
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
            check=False,
        )
    assert (result.returncode, result.stderr) == (
        2,
        "torvane: cannot write standard output: No space left on device\n",
    )


# Windows print their rows while the input is read, not only at its end.
WINDOWS = ["summarize", "--latency", "ms", "--time", "t", "--interval", "1m", "--format", "jsonl"]
MINUTES = "".join(json.dumps({"t": 60 * i, "ms": i}) + "\n" for i in range(3))


@pytest.mark.parametrize(
    "args, stdin",
    [(["summarize"], "5\n"), (["--help"], ""), (WINDOWS, MINUTES)],
    ids=["summary", "help", "windows"],
)
def test_a_closed_pipe_ends_the_run_quietly(args, stdin):
    reader, writer = os.pipe()
    os.close(reader)
    try:
        result = subprocess.run(
            [sys.executable, "-m", "torvane", *args],
            input=stdin,
            stdout=writer,
            stderr=subprocess.PIPE,
            text=True,
            check=False,
        )
    finally:
        os.close(writer)
    assert (result.returncode, result.stderr) == (1, "")


@pytest.mark.parametrize(
    "args",
    [
        ["summarize"],
        ["summarize", "-"],
        WINDOWS,
        ["summarize", "--no-header", "--column", "1", "--delimiter", "§"],
    ],
    ids=["summary", "dash", "windows", "python reader"],
)
def test_a_closed_standard_input_is_one_line_of_error(args):
    # Python starts without sys.stdin when descriptor 0 is closed.
    result = subprocess.run(
        ["sh", "-c", 'exec "$@" <&-', "sh", sys.executable, "-m", "torvane", *args],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert (result.returncode, result.stdout, result.stderr) == (
        2,
        "",
        "torvane: cannot read <stdin>: standard input is closed\n",
    )


@pytest.mark.parametrize(
    "closed, args, expected",
    [
        (">&-", ["summarize", "{numbers}"], (2, "", "cannot write standard output")),
        (">&-", ["--help"], (2, "", "cannot write standard output")),
        ("2>&-", ["summarize", "{numbers}"], (0, "count     2\n", "")),
        ("2>&-", ["summarize", "{missing}"], (2, "", "")),
        ("2>&-", ["summarize", "--bogus"], (2, "", "")),
    ],
    ids=["stdout summary", "stdout help", "stderr summary", "stderr error", "stderr usage"],
)
def test_a_closed_standard_output_or_error_ends_in_an_exit_status(tmp_path, closed, args, expected):
    # Python starts without sys.stdout or sys.stderr when descriptor 1 or 2 is
    # closed; a message for a closed standard error goes nowhere, not to stdout.
    numbers = tmp_path / "numbers.txt"
    numbers.write_text("1\n2\n")
    paths = {"numbers": numbers, "missing": tmp_path / "missing"}
    result = subprocess.run(
        ["sh", "-c", f'exec "$@" {closed}', "sh", sys.executable, "-m", "torvane"]
        + [arg.format(**paths) for arg in args],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    status, stdout_start, stderr_part = expected
    assert result.returncode == status
    assert result.stdout.startswith(stdout_start)
    assert bool(result.stdout) == bool(stdout_start)
    assert stderr_part in result.stderr
    assert "Traceback" not in result.stderr


@pytest.fixture(params=["full", "closed pipe"])
def failing_stderr(request):
    """A standard error whose every write fails: /dev/full, or a pipe whose
    reader is gone."""
    if request.param == "full":
        if not os.path.exists("/dev/full"):
            pytest.skip("needs /dev/full")
        with open("/dev/full", "w") as full:
            yield full.fileno()
        return
    reader, writer = os.pipe()
    os.close(reader)
    try:
        yield writer
    finally:
        os.close(writer)


@pytest.mark.parametrize(
    "args, stdin, expected",
    [
        (["summarize", "--skip-bad"], "x\n5\n", (0, "count     1\n")),
        (
            ["summarize", "--latency", "ms", "--by", "k", "--format", "jsonl"],
            '{"ms": 5, "k": "a"}\n{"ms": NaN, "k": "a"}\n',
            (0, '{"version":1'),
        ),
        (WINDOWS, MINUTES + json.dumps({"t": 0, "ms": 1}) + "\n", (0, '{"version":1')),
        (["summarize", "{missing}"], "", (2, "")),
    ],
    ids=["skipped note", "ignored note", "late note", "error"],
)
def test_a_failing_standard_error_loses_its_messages_and_nothing_else(
    tmp_path, failing_stderr, args, stdin, expected
):
    # As on a closed standard error: the summary is still printed, and the exit
    # status is still that of the run.
    result = subprocess.run(
        [sys.executable, "-m", "torvane", *(a.format(missing=tmp_path / "x") for a in args)],
        input=stdin,
        stdout=subprocess.PIPE,
        stderr=failing_stderr,
        text=True,
        timeout=120,
        check=False,
    )
    status, stdout_start = expected
    assert result.returncode == status
    assert result.stdout.startswith(stdout_start)
    assert bool(result.stdout) == bool(stdout_start)


def test_version_is_the_distribution_version():
    from importlib.metadata import version

    assert torvane.__version__ == version("torvane")


def test_a_summary_loads_no_module_it_does_not_use():
    # Each of these costs megabytes of the command line's memory (OpenSSL, the
    # metadata reader's email and zip modules) and nothing a summary needs.
    script = (
        "import sys; from torvane import cli; cli.main(['summarize', '--json']); "
        "print(sorted({'importlib.metadata', 'hashlib', 'tempfile'} & set(sys.modules)))"
    )
    result = subprocess.run(
        [sys.executable, "-c", script], input="5\n", capture_output=True, text=True, check=True
    )
    assert result.stdout.splitlines()[-1] == "[]"


def test_an_unknown_attribute_of_the_package_is_an_attribute_error():
    with pytest.raises(AttributeError, match="module 'torvane' has no attribute 'versoin'"):
        torvane.versoin  # noqa: B018
