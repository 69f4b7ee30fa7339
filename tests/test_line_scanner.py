"""The native line scanner's binding: the event names of each record kept beside
the log that took it, for the whole run, by key (KeyedLogs of StreamLogs or of
summaries) and by window."""

import io
import json
from dataclasses import dataclass

import pytest

from torvane import FrequentEvents, KeyedLogs, StreamLog
from torvane._native import LineScanner

MINUTE = 60_000_000
T0 = 1_797_345_600 * 1_000_000  # 2026-12-15T14:40:00Z


@dataclass
class Summary:
    log: object
    names: object


def summary(names=True):
    return Summary(StreamLog(), FrequentEvents(4) if names else None)


def scanner(log, lines, **options):
    """A scanner of JSON lines with fields ms, e and k."""
    text = b"".join(json.dumps(line).encode() + b"\n" for line in lines)
    options.setdefault("jobs", 1)
    key = "k" if options.get("keyed") is not None else None
    return LineScanner(
        log,
        None,
        io.BytesIO(text).readinto,
        "json",
        "ms",
        "e",
        key=key,
        max_line_bytes=1 << 20,
        **options,
    )


def stops(scanner):
    """Runs the scanner to the end: each stop, with the line taken at it."""
    seen = []
    while (stop := scanner.run()) is not None:
        line, refusal = stop
        seen.append((line, refusal if refusal is not None else scanner.take_line()[0]))
    return seen


def named(*names):
    """The sketch that the names, added one by one, make."""
    sketch = FrequentEvents(4)
    for name in names:
        sketch.add(name if isinstance(name, bytes) else name.encode())
    return sketch.to_bytes()


def record(e, k=None, ms=1):
    line = {"ms": ms, "e": e}
    if k is not None:
        line["k"] = k
    return line


class TestTheWholeRun:
    def test_the_event_of_each_record_the_log_takes_is_counted_beside_it(self):
        log, names = StreamLog(), FrequentEvents(4)
        lines = [record("a"), {"ms": float("nan"), "e": "b"}, record("c"), {"ms": 2}]
        run = scanner(log, lines, names=names)
        # The lines it stops at are the caller's, whose records go in too, but
        # for one whose latency is not finite.
        assert [line for line, _ in stops(run)] == [2, 4]
        run.apply(float("nan"), "b", None, None)
        run.apply(2.0, None, None, None)
        run.apply(3.0, "a", None, None)
        assert names.to_bytes() == named("a", "c", "a")
        assert (run.ignored, log.total_events()) == (1, 7)

    def test_a_refused_latency_adds_nothing_to_the_names(self):
        log, names = StreamLog(), FrequentEvents(4)
        # Each value in a bin of its own: the 1,025th finds the latency sketch full.
        lines = [record("x", ms=1.03**i) for i in range(1025)]
        run = scanner(log, lines, names=names)
        full = "DDSketch: value range exceeds the bounded dense-store capacity"
        assert stops(run) == [(1025, full)]
        with pytest.raises(ValueError, match=full):
            run.apply(1e300, "y", None, None)
        assert names.items() == [("x", 1024, 1024)]

    @pytest.mark.parametrize(
        "event, kept",
        [
            ("é" * 200, "é" * 128),
            ("a" * 255 + "é", "a" * 255),
            (b"\xff\xfe" * 200, "\udcff\udcfe" * 128),
        ],
        ids=["long", "cut-before-a-character", "not-utf-8"],
    )
    def test_a_name_is_kept_as_the_sketch_keeps_it(self, event, kept):
        names = FrequentEvents(4)
        run = scanner(StreamLog(), [], names=names)
        run.apply(1.0, event, None, None)
        assert names.items() == [(kept, 1, 1)]
        if isinstance(event, str):
            # Read from a line as the caller's apply gives it.
            from_line = FrequentEvents(4)
            assert stops(scanner(StreamLog(), [record(event)], names=from_line)) == []
            assert from_line.to_bytes() == names.to_bytes()

    def test_the_same_lines_give_the_same_names_on_any_number_of_threads(self):
        # Batches of 4,096 lines a thread, more names than counters.
        lines = [record(f"/{i % 13 if i % 3 else i % 29}", ms=i % 97 + 1) for i in range(60_000)]
        states = set()
        for jobs in (1, 2, 4):
            log, names = StreamLog(), FrequentEvents(8)
            assert stops(scanner(log, lines, names=names, jobs=jobs)) == []
            assert names.total == len(lines)
            states.add((log.to_bytes(), names.to_bytes()))
        assert len(states) == 1

    def test_names_that_are_not_a_frequent_events_are_refused(self):
        with pytest.raises(TypeError, match=r"names: torvane\._native\.FrequentEvents"):
            scanner(StreamLog(), [], names=StreamLog())


def keyed_run(keyed, lines, names=None):
    other = keyed.other if isinstance(keyed.other, StreamLog) else keyed.other.log
    run = scanner(other, lines, keyed=keyed, names=names)
    return run, stops(run)


KEYED_LINES = (record("x", "a"), record("y", "b"), record("z", "c"), record("x", "a"))


class TestARunByKey:
    def test_a_keys_names_are_kept_beside_its_log_and_later_keys_beside_the_other(self):
        keyed = KeyedLogs(2, factory=summary)
        # A key known before the run, with a sketch of its own.
        keyed._add("b", lambda _: None)
        run, seen = keyed_run(keyed, KEYED_LINES, keyed.other.names)
        assert seen == []
        run.apply(1.0, "w", None, "d")
        assert [key for key, _ in keyed.items()] == ["b", "a"]
        assert keyed["a"].names.to_bytes() == named("x", "x")
        assert keyed["b"].names.to_bytes() == named("y")
        assert keyed.other.names.to_bytes() == named("z", "w")
        assert keyed["a"].log.total_events() == 4
        assert run.other_records == 2

    def test_a_key_whose_summary_keeps_no_names_takes_its_records(self):
        # The other log's summary is made first.
        made = iter([summary(), summary(), summary(names=False)])
        keyed = KeyedLogs(2, factory=lambda: next(made))
        _, seen = keyed_run(keyed, KEYED_LINES, keyed.other.names)
        assert seen == []
        assert (keyed["b"].names, keyed["b"].log.event_count("y")) == (None, 1)
        assert keyed["a"].names.to_bytes() == named("x", "x")

    def test_keyed_stream_logs_route_as_before_with_the_names_beside_the_other(self):
        keyed, names = KeyedLogs(2), FrequentEvents(4)
        run, seen = keyed_run(keyed, KEYED_LINES, names)
        assert seen == []
        assert [keyed["a"].event_count("x"), keyed.other.event_count("z")] == [2, 1]
        assert names.to_bytes() == named("z")
        assert run.other_records == 1

    def test_what_add_raises_comes_through_and_the_key_gets_no_log(self):
        keyed = KeyedLogs(2, factory=summary)

        def add(key, add):
            raise RuntimeError("no room for " + key)

        keyed._add = add
        run = scanner(keyed.other.log, KEYED_LINES, keyed=keyed, names=keyed.other.names)
        with pytest.raises(RuntimeError, match="no room for a"):
            run.run()
        assert len(keyed) == 0

    def test_an_add_called_after_its_key_was_added_is_refused(self):
        keyed = KeyedLogs(2, factory=summary)
        kept = []
        add = keyed._add
        keyed._add = lambda key, record: kept.append(record) or add(key, record)
        keyed_run(keyed, KEYED_LINES[:1], keyed.other.names)
        with pytest.raises(RuntimeError, match="after the key's _add"):
            kept[0](summary())
        assert keyed["a"].log.total_events() == 2


def refused_keyed(case):
    """A KeyedLogs of summaries with one fault, and the log and names given."""
    keyed = KeyedLogs(2, factory=summary)
    log, names = keyed.other.log, keyed.other.names
    if case == "other-log":
        log = StreamLog()
    elif case == "other-names":
        names = FrequentEvents(4)
    elif case == "other-not-a-summary":
        keyed._other = 7
    elif case == "other-log-not-a-stream-log":
        keyed.other.log = FrequentEvents(4)
    elif case == "other-names-not-a-frequent-events":
        keyed.other.names = StreamLog()
    elif case == "known-log-not-a-stream-log":
        keyed._add("a", lambda _: None)
        keyed["a"].log = None
    return keyed, log, names


@pytest.mark.parametrize(
    "case, error, message",
    [
        ("other-log", ValueError, "log must be the other log of keyed"),
        ("other-names", ValueError, "names must be the names of the other log of keyed"),
        ("other-not-a-summary", TypeError, "summaries with a log and names, not int"),
        ("other-log-not-a-stream-log", TypeError, "log of a summary must be a StreamLog"),
        ("other-names-not-a-frequent-events", TypeError, "FrequentEvents or None, not StreamLog"),
        ("known-log-not-a-stream-log", TypeError, "must be a StreamLog, not NoneType"),
    ],
)
def test_a_keyed_that_does_not_hold_the_scanners_sinks_is_refused(case, error, message):
    keyed, log, names = refused_keyed(case)
    with pytest.raises(error, match=message):
        scanner(log, [], keyed=keyed, names=names)


def test_a_new_keys_summary_that_is_not_one_is_refused_and_spends_no_key():
    made = iter([summary(), Summary("log", None)])
    keyed = KeyedLogs(2, factory=lambda: next(made))
    run = scanner(keyed.other.log, [record("x", "a")], keyed=keyed, names=keyed.other.names)
    with pytest.raises(TypeError, match="must be a StreamLog, not str"):
        run.run()
    assert len(keyed) == 0


def test_the_open_windows_names_are_kept_beside_its_log_and_earlier_ones_beside_the_late_log():
    late, late_names = StreamLog(), FrequentEvents(4)
    open_log, open_names = StreamLog(), FrequentEvents(4)
    lines = [
        {"t": T0 // 1_000_000, "ms": 1, "e": "a"},
        {"t": T0 // 1_000_000 - 1, "ms": 1, "e": "b"},
        {"t": T0 // 1_000_000 + 60, "ms": 1, "e": "c"},
    ]
    run = scanner(late, lines, names=late_names, time="t", interval=MINUTE)
    run.open_window(T0, open_log, open_names)
    assert [line for line, _ in stops(run)] == [3]
    assert (open_names.to_bytes(), late_names.to_bytes()) == (named("a"), named("b"))
    with pytest.raises(TypeError, match=r"names: torvane\._native\.FrequentEvents"):
        run.open_window(T0 + MINUTE, StreamLog(), "names")
