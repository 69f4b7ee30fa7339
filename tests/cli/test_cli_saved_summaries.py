"""Saved states that keep event names, keys and windows: `summarize --save` with
--event, --by and --interval, and what show, merge and plot make of them."""

import json
import random

import pytest
from conftest import T0, write
from summary_layout import (
    MINUTE,
    keyed_file,
    names_of,
    small_log,
    summary_state,
    windowed_file,
)

from torvane import StreamLog
from torvane.cli import pictures
from torvane.cli.summary_states import KeyedSummaries, WindowedSummaries, read_summary

ENDPOINTS = ["/a", "/b", "/c"]
STATUSES = ["200", "200", "200", "404", "500"]


def requests(count, seed=3):
    rng = random.Random(seed)
    return [
        {
            "t": T0 + n,
            "ms": round(rng.lognormvariate(3, 1), 3),
            "ep": rng.choice(ENDPOINTS),
            "st": rng.choice(STATUSES),
            "user": f"u{rng.randrange(50)}",
        }
        for n in range(count)
    ]


RECORDS = requests(600)
FIELDS = ["--latency", "ms", "--event", "st", "--unique", "user"]
BY = ["--by", "ep"]
WINDOWS = ["--time", "t", "--interval", "1m"]


@pytest.fixture
def parts(tmp_path):
    """The records as one file and as two halves."""
    lines = [json.dumps(record) for record in RECORDS]
    half = len(lines) // 2
    return (
        write(tmp_path / "all.jsonl", lines),
        write(tmp_path / "one.jsonl", lines[:half]),
        write(tmp_path / "two.jsonl", lines[half:]),
    )


def saved(run, tmp_path, name, source, *args):
    target = tmp_path / name
    code, _, err = run("summarize", *FIELDS, *args, "--save", target, source)
    assert (code, err) == (0, "")
    return target


def logs_of(state):
    """Every log of a saved state, as bytes, by where it sits."""
    if isinstance(state, KeyedSummaries):
        pairs = [*state.keys, ("(other)", state.other)]
    elif isinstance(state, WindowedSummaries):
        pairs = [*state.windows, ("late", state.late)]
    else:
        pairs = [("whole", state)]
    return {key: summary.log.to_bytes() for key, summary in pairs}


@pytest.mark.parametrize("layout", [[], BY, WINDOWS], ids=["whole", "by", "windows"])
def test_a_merge_of_halves_holds_the_logs_of_the_whole_input(run, tmp_path, parts, layout):
    whole, one, two = (
        saved(run, tmp_path, f"{n}.tvb", source, *layout) for n, source in enumerate(parts)
    )
    code, _, err = run("merge", one, two, "-o", tmp_path / "merged.tvb")
    merged = read_summary((tmp_path / "merged.tvb").read_bytes())
    expected = read_summary(whole.read_bytes())
    assert (code, err) == (0, "")
    assert type(merged) is type(expected)
    assert logs_of(merged) == logs_of(expected)


@pytest.mark.parametrize("layout", [[], BY, WINDOWS], ids=["whole", "by", "windows"])
def test_names_are_kept_within_their_bounds(run, tmp_path, parts, layout):
    state = read_summary(saved(run, tmp_path, "s.tvb", parts[0], *layout).read_bytes())
    summaries = (
        [summary for _, summary in state.keys]
        if isinstance(state, KeyedSummaries)
        else [summary for _, summary in state.windows]
        if isinstance(state, WindowedSummaries)
        else [state]
    )
    assert summaries
    for summary in summaries:
        events = summary.log.total_events() - summary.log.latency_count()
        assert summary.names.total == events
        # Five statuses fit in the sketch: their counts are exact.
        assert summary.names.maximum_error == 0
        assert {item.name for item in summary.names.top()} <= set(STATUSES)


def test_show_lists_the_top_events_with_their_bounds(run, tmp_path, parts):
    state = saved(run, tmp_path, "s.tvb", parts[0])
    exact = {status: sum(r["st"] == status for r in RECORDS) for status in set(STATUSES)}
    code, out, _ = run("show", state, "--top", 2, "--json")
    report = json.loads(out)
    top = sorted(exact.items(), key=lambda pair: -pair[1])[:2]
    assert code == 0
    assert report["top_events"] == [
        {"name": name, "estimate": count, "bound": 0} for name, count in top
    ]
    code, out, _ = run("show", state, "--top", 1)
    assert out.endswith(
        "top 1 events (an estimate exceeds the true count by at most its bound):\n"
        f"  200  {exact['200']}  bound 0\n"
    )


@pytest.mark.parametrize("form", ["text", "json", "jsonl", "csv"])
def test_show_of_a_run_by_key_prints_what_the_run_printed(run, tmp_path, parts, form):
    target = tmp_path / "s.tvb"
    args = [*FIELDS, *BY, "--top", 3, "--format", form]
    code, printed, _ = run("summarize", *args, "--save", target, parts[0])
    assert code == 0
    code, shown, _ = run("show", target, "--top", 3, "--format", form)
    assert (code, shown) == (0, printed)


@pytest.mark.parametrize("form", ["text", "json", "jsonl", "csv"])
def test_show_of_a_run_of_windows_prints_what_the_run_printed(run, tmp_path, parts, form):
    target = tmp_path / "s.tvb"
    args = [*FIELDS, *WINDOWS, "--format", form]
    code, printed, _ = run("summarize", *args, "--save", target, parts[0])
    assert code == 0
    code, shown, _ = run("show", target, "--format", form)
    assert code == 0
    if form == "json":
        shown = json.loads(shown)
        assert all(window.pop("top_events") for window in shown["windows"])
        assert shown == json.loads(printed)
    elif form == "jsonl":
        rows = [json.loads(line) for line in shown.splitlines()]
        # Show lists each window's events, which the run's rows do not.
        assert all(row.pop("top_events") for row in rows)
        assert rows == [json.loads(line) for line in printed.splitlines()]
    else:
        assert shown == printed


@pytest.mark.parametrize("layout", [[], BY, WINDOWS], ids=["whole", "by", "windows"])
def test_the_same_input_saves_the_same_bytes_on_any_number_of_threads(run, tmp_path, parts, layout):
    files = [
        saved(run, tmp_path, f"{jobs}.tvb", parts[0], *layout, "--jobs", jobs).read_bytes()
        for jobs in (1, 2, 4)
    ]
    assert files[0] == files[1] == files[2]


def test_a_state_saved_before_names_were_kept_still_loads_and_merges(run, tmp_path, parts):
    old = tmp_path / "old.tvb"
    log = StreamLog()
    log.add_batch([r["ms"] for r in RECORDS])
    old.write_bytes(log.to_bytes())
    new = saved(run, tmp_path, "new.tvb", parts[0])
    code, _, err = run("merge", old, new, "-o", tmp_path / "merged.tvb")
    merged = read_summary((tmp_path / "merged.tvb").read_bytes())
    assert (code, err) == (0, "")
    # The old log counted no events: the names still account for all of them.
    assert merged.names.total == len(RECORDS)
    assert merged.log.latency_count() == 2 * len(RECORDS)


@pytest.mark.parametrize(
    "first, second, message",
    [
        ([], BY, "it holds a summary per 'ep', and the files before it a summary of a whole run"),
        (BY, ["--by", "st"], "its keys are values of 'st', not of 'ep'"),
        (
            WINDOWS,
            ["--time", "t", "--interval", "2m"],
            "its windows are 120,000,000 microseconds long, not 60,000,000",
        ),
        *(
            (
                layout,
                [*layout, "--top", "100"],
                "it keeps at most 100 event names, not 64: it was saved with another --top "
                "(one above 64 keeps as many names as it asks)",
            )
            for layout in ([], BY)
        ),
    ],
)
def test_merge_refuses_states_of_other_layouts(run, tmp_path, parts, first, second, message):
    one = saved(run, tmp_path, "one.tvb", parts[1], *first)
    two = saved(run, tmp_path, "two.tvb", parts[2], *second)
    target = tmp_path / "merged.tvb"
    code, _, err = run("merge", one, two, "-o", target)
    assert (code, err) == (2, f"torvane: cannot merge {two}: {message}\n")
    assert not target.exists()


@pytest.mark.parametrize("layout", [BY, WINDOWS], ids=["by", "windows"])
def test_a_run_by_key_or_window_is_not_saved_as_json(run, tmp_path, parts, layout):
    option = layout[0] if layout == BY else "--interval"
    code, _, err = run("summarize", *FIELDS, *layout, "--save", tmp_path / "s.json", parts[0])
    assert (code, err) == (
        2,
        f"torvane: --save: a run with {option} is saved in binary: "
        "name a file that does not end in .json\n",
    )


def test_plot_charts_the_events_the_states_keep(run, tmp_path, parts, monkeypatch):
    charted = {}

    def plot(logs, **options):
        charted.update(options)
        raise ImportError("stop here")

    monkeypatch.setattr(pictures, "plot", plot)
    states = [saved(run, tmp_path, f"{n}.tvb", source, *BY) for n, source in enumerate(parts[1:])]
    code, _, err = run("plot", *states, "-o", tmp_path / "p.png")
    assert (code, err) == (2, "torvane: stop here\n")
    exact = {status: sum(r["st"] == status for r in RECORDS) for status in set(STATUSES)}
    assert list(charted["events"]) == sorted(exact, key=lambda name: (-exact[name], name))


FAR_WINDOWS = {
    "after the year 9999": 253_402_300_800_000_000,
    "near the end of an i64": (2**63 // MINUTE) * MINUTE,
    "before the year 1": -62_135_596_800_000_000 - MINUTE,
}


@pytest.mark.parametrize("start", FAR_WINDOWS.values(), ids=FAR_WINDOWS.keys())
@pytest.mark.parametrize("form", ["text", "csv", "json"])
def test_show_refuses_a_window_that_no_time_can_name_in_one_line(run, tmp_path, start, form):
    state = summary_state(small_log(events=["a"]), names_of(["a"]))
    crafted = tmp_path / "far.tvb"
    crafted.write_bytes(windowed_file(sorted([(0, state), (start, state)])))
    code, out, err = run("show", crafted, "--format", form)
    assert (code, out) == (2, "")
    assert err == (
        f"torvane: cannot show {crafted}: window {start} is out of range (years 1 to 9999 UTC)\n"
    )


def test_windows_in_the_years_1_and_9999_are_saved_and_shown(run, tmp_path):
    times = ["0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"]
    source = write(
        tmp_path / "in.jsonl", [json.dumps({"ms": 1, "st": "200", "t": t}) for t in times]
    )
    target = tmp_path / "years.tvb"
    code, _, err = run("summarize", *FIELDS[:4], *WINDOWS, "--save", target, source)
    assert (code, err) == (0, "")
    code, out, err = run("show", target, "--format", "csv")
    assert (code, err) == (0, "")
    assert [line.split(",")[0] for line in out.splitlines()[1:]] == [
        "0001-01-01T00:00:00Z",
        "9999-12-31T23:59:00Z",
    ]


def test_show_escapes_the_control_characters_of_a_saved_by_field(run, tmp_path):
    state = summary_state(small_log(events=["a"]), names_of(["a"]))
    crafted = tmp_path / "by.tvb"
    field = "\x1b]0;owned\x07\n"
    crafted.write_bytes(
        keyed_file([(b"k", state)], other=state, other_records=1, by=field.encode())
    )
    code, out, err = run("show", crafted, "--top", "1")
    assert (code, err) == (0, "")
    assert out.split("\n")[0].split() == [
        repr(field),
        *["count", "min", "p50", "p90", "p95", "p99", "p99.9", "max", "events", "distinct"],
    ]
    assert f"whose {field!r} came after" in out
    assert f"top events of each {field!r} (" in out
    assert "\x1b" not in out
