"""`torvane summarize --by FIELD --event NAME --top K`: the most frequent events of
each key, each estimate with its bound, held to exact counts."""

import collections
import csv
import io
import json
import random

import pytest
from conftest import write

STATUSES = [
    ("/a", "200"),
    ("/a", "500"),
    ("/a", "200"),
    ("/b", "404"),
    ("/a", "200"),
    ("/c", "200"),
]


@pytest.fixture
def small(tmp_path):
    lines = [
        json.dumps({"ms": 10 * n, "ep": key, "st": status})
        for n, (key, status) in enumerate(STATUSES, start=1)
    ]
    return write(tmp_path / "in.jsonl", lines)


BREAKDOWN = ["--latency", "ms", "--event", "st", "--by", "ep", "--top", 2, "--max-keys", 2]


def test_text_lists_each_keys_events_under_the_table(on_both_readers, small):
    code, out, _ = on_both_readers("summarize", *BREAKDOWN, "--quantiles", "0.5", small)
    assert code == 0
    assert out.split("\n\n")[1] == (
        "top events of each ep (an estimate exceeds the true count by at most its bound):\n"
        "/a\n"
        "  200  3  bound 0\n"
        "  500  1  bound 0\n"
        "/b\n"
        "  404  1  bound 0\n"
        "(other)\n"
        "  200  1  bound 0\n"
    )


def test_csv_gives_a_row_per_key_and_event_after_the_key_rows(on_both_readers, small):
    code, out, _ = on_both_readers(
        "summarize", *BREAKDOWN, "--quantiles", "0.5", "--format", "csv", small
    )
    assert code == 0
    assert out == (
        "key,other,count,min,p50,max,events,distinct,distinct_error\n"
        "/a,false,4,10.0,19.886670240866188,50.0,4,0,0.0325\n"
        "/b,false,1,40.0,40.0,40.0,1,0,0.0325\n"
        ",true,1,60.0,60.0,60.0,1,0,0.0325\n"
        "key,other,event,estimate,bound\n"
        "/a,false,200,3,0\n"
        "/a,false,500,1,0\n"
        "/b,false,404,1,0\n"
        ",true,200,1,0\n"
    )


@pytest.mark.parametrize("form", ["json", "jsonl"])
def test_json_gives_each_key_a_list_of_events(on_both_readers, small, form):
    code, out, _ = on_both_readers("summarize", *BREAKDOWN, "--format", form, small)
    rows = (
        [*json.loads(out)["keys"], json.loads(out)["other"]]
        if form == "json"
        else [json.loads(line) for line in out.splitlines()]
    )
    assert code == 0
    assert [row["top_events"] for row in rows] == [
        [{"name": "200", "estimate": 3, "bound": 0}, {"name": "500", "estimate": 1, "bound": 0}],
        [{"name": "404", "estimate": 1, "bound": 0}],
        [{"name": "200", "estimate": 1, "bound": 0}],
    ]


def test_without_top_the_rows_are_as_before(on_both_readers, small):
    code, out, _ = on_both_readers(
        "summarize", "--latency", "ms", "--event", "st", "--by", "ep", "--json", small
    )
    assert code == 0
    assert all("top_events" not in row for row in json.loads(out)["keys"])


def heavy_and_singletons(rng, keys, singletons):
    """Per key one heavy status among many statuses seen once, in a shuffled order."""
    records = []
    for key, heavy in keys.items():
        records += [(key, "heavy")] * heavy
        records += [(key, f"{key}-once-{n}") for n in range(singletons)]
    rng.shuffle(records)
    return records


@pytest.mark.parametrize("jobs", [1, 4])
def test_every_key_lists_its_heavy_events_within_their_bounds(on_both_readers, tmp_path, jobs):
    # 3,000 records of key k0: a name counted more than 3,000/65 times must be listed.
    records = heavy_and_singletons(random.Random(7), {"k0": 60, "k1": 400, "k2": 5}, 2_940)
    lines = [json.dumps({"ep": key, "st": status}) for key, status in records]
    source = write(tmp_path / "in.jsonl", lines)
    code, out, _ = on_both_readers(
        "summarize", "--event", "st", "--by", "ep", "--top", 3, "--jobs", jobs, "--json", source
    )
    exact = collections.Counter(records)
    assert code == 0
    for row in json.loads(out)["keys"]:
        events = row["top_events"]
        for event in events:
            true = exact[row["key"], event["name"]]
            assert event["estimate"] - event["bound"] <= true <= event["estimate"]
            assert event["bound"] <= row["events"] / 65
        if exact[row["key"], "heavy"] > row["events"] / 65:
            assert events[0]["name"] == "heavy"


def test_csv_event_rows_quote_names_as_the_key_rows_quote_keys(run, tmp_path):
    names = ["a,b", 'q"r', "line\nbreak"]
    lines = [json.dumps({"ep": "k", "st": name}) for name in names]
    code, out, _ = run(
        "summarize",
        "--event",
        "st",
        "--by",
        "ep",
        "--top",
        5,
        "--format",
        "csv",
        write(tmp_path / "in.jsonl", lines),
    )
    rows = list(csv.reader(io.StringIO(out, newline=""), strict=True))
    assert code == 0
    assert rows[2] == ["key", "other", "event", "estimate", "bound"]
    assert sorted(row[2] for row in rows[3:]) == sorted(names)
