"""The Prometheus collector, scraped from a real prometheus_client server."""

import math
import re
import sys
import threading
import urllib.request

import pytest
from prometheus_client import CollectorRegistry, generate_latest, start_http_server
from prometheus_client.parser import text_string_to_metric_families

import _torvane_cpp
from torvane import KeyedLogs, PrometheusCollector, RollingWindow, StreamLog
from torvane.facade import _PythonStreamLog

QUANTILES = (0.0, 0.5, 0.99, 1.0)
THRESHOLDS = (2.5, 100.0)


@pytest.fixture
def scrape():
    """Serves a registry on 127.0.0.1 and reads it back: {(name, labels): value}
    and the type of each family."""
    servers = []

    def scrape(collector):
        registry = CollectorRegistry()
        registry.register(collector)
        server, thread = start_http_server(0, addr="127.0.0.1", registry=registry)
        servers.append((server, thread))
        url = f"http://127.0.0.1:{server.server_port}/metrics"
        with urllib.request.urlopen(url, timeout=10) as response:
            text = response.read().decode("utf-8")
        samples, kinds = {}, {}
        for family in text_string_to_metric_families(text):
            kinds[family.name] = family.type
            for sample in family.samples:
                series = sample.name, tuple(sorted(sample.labels.items()))
                assert series not in samples, f"{series} is on the page twice"
                samples[series] = sample.value
        return samples, kinds

    yield scrape
    for server, thread in servers:
        server.shutdown()
        server.server_close()
        thread.join()


def fill(log, offset=0.0):
    for value in (1.0, 2.0, 3.0, 4.0, 250.0):
        log.add_latency(value + offset)
    log.add_event("200", 4)
    log.add_event("500")
    log.add_unique("alice")
    log.add_unique("bob")


def expected(log, **key):
    def labelled(**labels):
        return tuple(sorted({**key, **labels}.items()))

    samples = {
        ("rpc_ms", labelled(quantile=text)): value
        for text, value in zip(("0", "0.5", "0.99", "1"), log.quantiles(QUANTILES))
    }
    samples[("rpc_ms_count", labelled())] = log.latency_count()
    samples[("rpc_ms_sum", labelled())] = log.latency_count() * log.mean()
    for text, threshold in zip(("2.5", "100"), THRESHOLDS):
        samples[("rpc_ms_over", labelled(threshold=text))] = log.count_greater_than(threshold)
    samples[("rpc_ms_distinct", labelled())] = log.unique_count()
    for event in ("200", "500", "404"):
        samples[("rpc_ms_events_total", labelled(event=event))] = log.event_count(event)
    return samples


def collector(source, **options):
    return PrometheusCollector(
        source,
        "rpc_ms",
        quantiles=QUANTILES,
        thresholds=THRESHOLDS,
        events=["200", "500", "404"],
        **options,
    )


@pytest.mark.parametrize("factory", [StreamLog, _PythonStreamLog], ids=["native", "python"])
def test_one_log_is_scraped_with_its_own_answers(scrape, factory):
    log = factory()
    fill(log)
    samples, kinds = scrape(collector(log))
    assert {
        key: value for key, value in samples.items() if key[0].startswith("rpc_ms")
    } == expected(log)
    assert kinds == {
        **kinds,
        "rpc_ms": "summary",
        "rpc_ms_over": "gauge",
        "rpc_ms_distinct": "gauge",
        "rpc_ms_events": "counter",
    }
    assert samples[("rpc_ms_events_total", (("event", "200"),))] == 4


def test_an_extension_object_is_read_as_a_package_one(scrape):
    raw = _torvane_cpp.StreamLog()
    fill(raw)
    log = StreamLog()
    fill(log)
    assert scrape(collector(raw))[0] == scrape(collector(log))[0]


def test_keyed_logs_become_label_values_with_the_other_log(scrape):
    keyed = KeyedLogs(2)
    for number, key in enumerate(["GET /", "POST /buy", "GET /a", "GET /b"]):
        for value in (1.0, 2.0, 3.0, 4.0, 250.0):
            keyed.add_latency(key, value + number)
        keyed.add_event(key, "200", 4)
        keyed.add_event(key, "500")
        keyed.add_unique(key, "alice")
        keyed.add_unique(key, "bob")
    samples, _ = scrape(collector(keyed, key_label="endpoint"))
    wanted = {}
    for key in ("GET /", "POST /buy"):
        wanted.update(expected(keyed[key], endpoint=key))
    wanted.update(expected(keyed.other, endpoint="(other)"))
    assert {key: value for key, value in samples.items() if key[0].startswith("rpc_ms")} == wanted
    assert samples[("rpc_ms_count", (("endpoint", "(other)"),))] == 10


def test_the_other_log_takes_the_name_the_keyed_logs_give_it(scrape):
    keyed = KeyedLogs(1, other_key="(rest)")
    keyed.add_latency("(other)", 5.0)  # an ordinary key here
    keyed.add_latency("GET /", 7.0)  # past the bound
    with pytest.raises(ValueError, match=r"^KeyedLogs: key '\(rest\)' is the name of the other"):
        keyed.add_latency("(rest)", 1.0)
    samples, _ = scrape(collector(keyed, key_label="endpoint"))
    counts = {labels: value for (name, labels), value in samples.items() if name == "rpc_ms_count"}
    assert counts == {(("endpoint", "(other)"),): 1, (("endpoint", "(rest)"),): 1}


def expired_window():
    now = [0.0]
    window = RollingWindow(60, 6, clock=lambda: now[0])
    fill(window)
    now[0] = 120.0
    return window


def keyed_with_an_idle_other_log(factory):
    keyed = KeyedLogs(1, factory=factory)
    fill(keyed.log("GET /"))
    return keyed


def events_only():
    log = StreamLog()
    log.add_event("200")
    log.add_unique("alice")
    return log


@pytest.mark.parametrize(
    "idle",
    [
        StreamLog,
        _PythonStreamLog,
        events_only,
        expired_window,
        lambda: keyed_with_an_idle_other_log(StreamLog),
        lambda: keyed_with_an_idle_other_log(lambda: RollingWindow(60, 6)),
    ],
    ids=["native", "python", "events-only", "expired-window", "keyed", "keyed-windows"],
)
def test_a_summary_without_latencies_has_nan_quantiles(scrape, idle):
    samples, _ = scrape(collector(idle()))
    idle_series = 0
    for (name, labels), value in samples.items():
        if name == "rpc_ms":
            count = samples["rpc_ms_count", tuple(kv for kv in labels if kv[0] != "quantile")]
            assert math.isnan(value) == (count == 0), (labels, value, count)
            idle_series += count == 0
    assert idle_series == len(QUANTILES)


class AddedToBetweenQueries(StreamLog):
    """A log that takes a latency, as from another thread, after each query of it:
    figures read from it in several calls would each be of another moment."""

    def _then_added_to(self, answer):
        self.add_latency(300.0)
        return answer

    def latency_count(self):
        return self._then_added_to(super().latency_count())

    def count_greater_than(self, threshold):
        return self._then_added_to(super().count_greater_than(threshold))

    def unique_count(self):
        return self._then_added_to(super().unique_count())

    def event_count(self, name):
        return self._then_added_to(super().event_count(name))


def busy_log():
    log = AddedToBetweenQueries()
    fill(log)
    return log


def busy_keyed_logs():
    keyed = KeyedLogs(1, factory=AddedToBetweenQueries)
    fill(keyed.log("GET /"))
    fill(keyed.log("POST /buy"))  # past the bound: the other log
    return keyed


@pytest.mark.parametrize(
    "source, keys",
    [(busy_log, [{}]), (busy_keyed_logs, [{"key": "GET /"}, {"key": "(other)"}])],
    ids=["log", "keyed-through-their-logs"],
)
def test_each_log_is_read_as_of_one_moment(scrape, source, keys):
    still = StreamLog()
    fill(still)
    wanted = {}
    for key in keys:
        wanted.update(expected(still, **key))
    samples, _ = scrape(collector(source()))
    assert {key: value for key, value in samples.items() if key[0].startswith("rpc_ms")} == wanted


def pure_log_added_to(add):
    log = _PythonStreamLog()
    return log, lambda value: add(log, value)


def pure_keyed_logs_added_to_through_their_logs(add):
    keyed = KeyedLogs(1, factory=_PythonStreamLog)
    return keyed, lambda value: add(keyed.log("GET /" if value % 2 else "POST /buy"), value)


@pytest.mark.parametrize("source", [pure_log_added_to, pure_keyed_logs_added_to_through_their_logs])
@pytest.mark.parametrize(
    "add",
    [
        lambda log, value: log.add_latency(value),
        lambda log, value: log.add_batch([value, value + 1]),
        lambda log, value: log.merge(_PythonStreamLog.from_dict(seeded(value))),
    ],
    ids=["add_latency", "add_batch", "merge"],
)
def test_no_scrape_of_pure_logs_mixes_moments_while_threads_add(source, add):
    # Every latency lies above the lowest threshold, so each page's count above it
    # equals its latency count, unless the two were read at different moments.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    logs, add_to = source(add)
    registry = CollectorRegistry()
    registry.register(collector(logs))
    stop, failures = threading.Event(), []

    def adding():
        value = 0
        while not stop.is_set():
            value += 1
            add_to(float(value % 50 + 3))

    threads = [threading.Thread(target=adding, daemon=True) for _ in range(2)]
    try:
        for thread in threads:
            thread.start()
        for _ in range(300):
            samples = page_samples(generate_latest(registry).decode())
            for (name, labels), over in samples.items():
                if name == "rpc_ms_over" and ("threshold", "2.5") in labels:
                    count = samples["rpc_ms_count", tuple(kv for kv in labels if kv[0] == "key")]
                    if over != count:
                        failures.append((labels, over, count))
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=30)
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []


def seeded(value):
    log = _PythonStreamLog()
    log.add_latency(value)
    log.add_event("200")
    return log.to_dict()


def page_samples(text):
    return {
        (sample.name, tuple(sorted(sample.labels.items()))): sample.value
        for family in text_string_to_metric_families(text)
        for sample in family.samples
    }


def test_top_keeps_the_largest_events_and_windows_export_gauges(scrape):
    now = [0.0]
    window = RollingWindow(60, 6, clock=lambda: now[0])
    fill(window)
    now[0] = 30.0
    samples, kinds = scrape(collector(window, top=1))
    events = {key: value for key, value in samples.items() if key[0] == "rpc_ms_events"}
    assert events == {("rpc_ms_events", (("event", "200"),)): 4}
    assert kinds["rpc_ms_events"] == "gauge"
    now[0] = 120.0
    samples, _ = scrape(collector(window))
    assert samples[("rpc_ms_count", ())] == 0
    assert samples[("rpc_ms_sum", ())] == 0


@pytest.mark.parametrize(
    "options, message",
    [
        ({"quantiles": (0.5, 1.5)}, "quantile 1.5 is not in [0, 1]"),
        ({"top": 0}, "top must be positive, not 0"),
        ({"thresholds": [1, 1.0]}, "threshold 1 is given twice"),
        ({"thresholds": [0.0, -0.0]}, "threshold 0 is given twice"),
        ({"thresholds": [math.nan]}, "a threshold is NaN"),
        ({"quantiles": [0.5, 0.9, 0.5]}, "quantile 0.5 is given twice"),
        ({"key_label": "quantile"}, "key_label 'quantile' is taken"),
        ({"key_label": "threshold"}, "key_label 'threshold' is taken"),
        ({"key_label": "event"}, "key_label 'event' is taken"),
        ({"key_label": "__name__"}, "key_label '__name__' is taken"),
        ({"key_label": "__key"}, "key_label '__key' is taken"),
        ({"key_label": "end-point"}, "key_label 'end-point' is not a label name"),
        ({"key_label": "1st"}, "key_label '1st' is not a label name"),
        ({"key_label": ""}, "key_label '' is not a label name"),
        ({"key_label": "clé"}, "key_label 'clé' is not a label name"),
        ({"key_label": "key\n"}, "key_label 'key\\n' is not a label name"),
    ],
)
@pytest.mark.parametrize("source", [StreamLog, KeyedLogs], ids=["log", "keyed"])
def test_bad_options_are_refused(source, options, message):
    with pytest.raises(ValueError, match=f"^PrometheusCollector: {re.escape(message)}"):
        PrometheusCollector(source(), "x", **options)


@pytest.mark.parametrize(
    "events, message",
    [
        (["200", "\ud800"], "event '\\ud800' holds a lone surrogate"),
        (["200", 404], "event names are strings, not int"),
        ([b"200"], "event names are strings, not bytes"),
        ("200", "events is a list of names, not the one '200'"),
    ],
)
def test_event_names_no_page_can_hold_are_refused(events, message):
    with pytest.raises(TypeError, match=f"^PrometheusCollector: {re.escape(message)}"):
        PrometheusCollector(StreamLog(), "x", events=events)


@pytest.mark.parametrize("top", [1.5, 2.0, "3", True], ids=["fraction", "float", "str", "bool"])
def test_a_top_that_is_not_an_int_is_refused(top):
    with pytest.raises(TypeError, match=f"^PrometheusCollector: top must be an int, not {top!r}$"):
        PrometheusCollector(StreamLog(), "x", events=["200"], top=top)


def test_documentation_no_page_can_hold_is_refused():
    with pytest.raises(TypeError, match=r"^PrometheusCollector: documentation .* lone surrogate"):
        PrometheusCollector(StreamLog(), "x", documentation="latency \udc80")


def test_a_source_that_cannot_be_read_is_refused_at_once():
    with pytest.raises(TypeError, match=r"^PrometheusCollector: cannot read a dict"):
        PrometheusCollector({}, "x")


def test_missing_prometheus_client_is_named_with_its_extra(monkeypatch):
    # A None entry in sys.modules makes the import fail as if it were not installed.
    for module in ("prometheus_client", "prometheus_client.core"):
        monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(
        ImportError,
        match=r"^PrometheusCollector needs prometheus_client: "
        r"pip install 'torvane\[prometheus\]'$",
    ):
        PrometheusCollector(StreamLog(), "x")
