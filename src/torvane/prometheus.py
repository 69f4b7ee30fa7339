"""A prometheus_client collector that reads logs at each scrape.

prometheus_client is optional (`pip install 'torvane[prometheus]'`): it is imported
when a collector is made, not with torvane.
"""

from __future__ import annotations

import heapq
import math
import re
from collections.abc import Iterable, Iterator, Sequence
from contextlib import AbstractContextManager, nullcontext
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol, cast

import _torvane_cpp
from torvane import _native
from torvane._optional import optional_module
from torvane.facade import _PythonStreamLog
from torvane.keyed import KeyedLogs, encodable
from torvane.windows import RollingWindow

if TYPE_CHECKING:
    from prometheus_client.core import Metric

DEFAULT_QUANTILES = (0.5, 0.9, 0.99, 0.999)
_LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
# The collector's own labels; names starting with __ are Prometheus's.
_OWN_LABELS = ("quantile", "threshold", "event")


class _Readable(Protocol):
    """The queries the collector asks of a log (the pure-Python backend's class)."""

    def quantiles(self, qs: list[float], /) -> list[float]: ...

    def mean(self) -> float: ...

    def latency_count(self) -> int: ...

    def count_greater_than(self, threshold: float, /) -> int: ...

    def unique_count(self) -> int: ...

    def event_count(self, name: str, /) -> int: ...


@dataclass(frozen=True, slots=True)
class _Figures:
    """What one log exports, read in one go."""

    count: int
    total: float
    quantiles: list[float]
    over: list[int]
    distinct: int
    events: list[tuple[str, int]]


class PrometheusCollector:
    """Exports logs to Prometheus, read afresh at each scrape.

    `source` is a log (StreamLog, the pure-Python backend's log, a RollingWindow)
    or KeyedLogs of them, whose keys become values of the label `key_label`, and
    whose other log is exported under their `other_key`. For `name` N it
    exports, per log, each figure as of one moment:

    - N: a summary of the latencies, `quantile` labels for each of `quantiles`
      (NaN while there are no latencies), N_count, and N_sum (the count times
      the mean estimated from the bins, so within the relative accuracy of the
      true sum for latencies of one sign);
    - N_over: a gauge per threshold in `thresholds` (label `threshold`), the
      estimated number of latencies above it, never below the true number;
    - N_distinct: a gauge, the estimated number of distinct identifiers;
    - N_events: a counter per event name of `events` (label `event`), the
      Count-Min estimate, never below the true count; with `top`, only the `top`
      names with the largest estimates. Count-Min keeps no names, so the names
      to export are given here.

    Over a RollingWindow every figure is that of the window, so the event counts
    are gauges rather than counters, and N_count and N_sum may fall.
    Register it with `prometheus_client.REGISTRY.register(collector)`, or with
    a registry of one's own.
    """

    def __init__(
        self,
        source: object,
        name: str,
        *,
        documentation: str = "",
        quantiles: Sequence[float] = DEFAULT_QUANTILES,
        thresholds: Sequence[float] = (),
        events: Iterable[str] = (),
        top: int | None = None,
        key_label: str = "key",
    ) -> None:
        self._core = optional_module("prometheus_client.core", "prometheus", "PrometheusCollector")
        for q in quantiles:
            if not 0.0 <= q <= 1.0:
                raise ValueError(f"PrometheusCollector: quantile {q!r} is not in [0, 1]")
        # Anything but an int would pass here and fail every scrape, where it slices.
        if top is not None and (isinstance(top, bool) or not isinstance(top, int)):
            raise TypeError(f"PrometheusCollector: top must be an int, not {top!r}")
        if top is not None and top < 1:
            raise ValueError(f"PrometheusCollector: top must be positive, not {top!r}")
        self._source = source
        self._name = name
        self._documentation = encodable(
            documentation or f"{name}: latencies and events of a stream",
            "PrometheusCollector: documentation",
        )
        self._quantiles = _once_each([float(q) for q in quantiles], "quantile")
        self._thresholds = _once_each([float(t) for t in thresholds], "threshold")
        if any(math.isnan(t) for t in self._thresholds):
            raise ValueError("PrometheusCollector: a threshold is NaN")
        self._events = _event_names(events)
        self._top = top
        self._key_label = _label_name(key_label)
        # Reading it once makes a wrong source fail here rather than at a scrape.
        self._logs()

    def describe(self) -> list[Metric]:
        # Registration then learns the names without reading the logs.
        return self._families([])

    def collect(self) -> Iterator[Metric]:
        with self._reading():
            figures = [
                (
                    labels,
                    _figures_of(log, self._quantiles, self._thresholds, self._events, self._top),
                )
                for labels, log in self._logs()
            ]
        yield from self._families(figures)

    def _reading(self) -> AbstractContextManager[object]:
        # Keyed logs add under their lock: holding it gives each log's figures as
        # of one moment.
        if isinstance(self._source, KeyedLogs):
            return cast(AbstractContextManager[object], self._source._lock)
        return nullcontext()

    def _logs(self) -> list[tuple[list[str], object]]:
        source = self._source
        if isinstance(source, KeyedLogs):
            logs: list[tuple[str, object]] = list(source.items())
            logs.append((source.other_key, source.other))
            _check_readable(source.other)
            return [([key], log) for key, log in logs]
        _check_readable(source)
        return [([], source)]

    def _families(self, figures: list[tuple[list[str], _Figures]]) -> list[Metric]:
        core = self._core
        keys = [self._key_label] if isinstance(self._source, KeyedLogs) else []
        name, documentation = self._name, self._documentation
        summary = core.SummaryMetricFamily(name, documentation, labels=keys)
        over = core.GaugeMetricFamily(
            f"{name}_over", "latencies above the threshold", labels=[*keys, "threshold"]
        )
        distinct = core.GaugeMetricFamily(f"{name}_distinct", "distinct identifiers", labels=keys)
        event_kind = (
            core.GaugeMetricFamily
            if isinstance(self._source, RollingWindow) or _holds_windows(self._source)
            else core.CounterMetricFamily
        )
        events = event_kind(f"{name}_events", "events by name", labels=[*keys, "event"])
        for labels, found in figures:
            key = dict(zip(keys, labels))
            for q, value in zip(self._quantiles, found.quantiles):
                summary.add_sample(name, {**key, "quantile": _text(q)}, value)
            summary.add_metric(labels, found.count, found.total)
            for threshold, count in zip(self._thresholds, found.over):
                over.add_metric([*labels, _text(threshold)], count)
            distinct.add_metric(labels, found.distinct)
            for event, count in found.events:
                events.add_metric([*labels, event], count)
        return [summary, over, distinct, events]


def _once_each(numbers: list[float], what: str) -> list[float]:
    """`numbers`, refused when two share a label value, which would give two series one name."""
    seen: set[str] = set()
    for number in numbers:
        text = _text(number)
        if text in seen:
            raise ValueError(f"PrometheusCollector: {what} {text} is given twice")
        seen.add(text)
    return numbers


def _event_names(events: Iterable[str]) -> list[str]:
    # A lone string is iterable too, and would export one event per character.
    if isinstance(events, str | bytes):
        raise TypeError(f"PrometheusCollector: events is a list of names, not the one {events!r}")
    return [_event_name(event) for event in dict.fromkeys(events)]


def _event_name(event: object) -> str:
    if not isinstance(event, str):
        raise TypeError(f"PrometheusCollector: event names are strings, not {type(event).__name__}")
    return encodable(event, "PrometheusCollector: event")


def _label_name(label: str) -> str:
    if not isinstance(label, str) or not _LABEL_NAME.fullmatch(label):
        raise ValueError(f"PrometheusCollector: key_label {label!r} is not a label name")
    if label in _OWN_LABELS or label.startswith("__"):
        raise ValueError(
            f"PrometheusCollector: key_label {label!r} is taken: the collector's labels are "
            "quantile, threshold and event, and names starting with __ are Prometheus's"
        )
    return label


def _holds_windows(source: object) -> bool:
    return isinstance(source, KeyedLogs) and isinstance(source.other, RollingWindow)


def _text(number: float) -> str:
    return repr(number) if not number.is_integer() else str(int(number))


def _check_readable(log: object) -> None:
    if isinstance(log, (_torvane_cpp.StreamLog, RollingWindow)):
        return
    missing = [
        method
        for method in (
            "quantiles",
            "mean",
            "latency_count",
            "count_greater_than",
            "unique_count",
            "event_count",
        )
        if not callable(getattr(log, method, None))
    ]
    if missing:
        raise TypeError(
            f"PrometheusCollector: cannot read a {type(log).__name__} (no {missing[0]} method)"
        )


def _moment(log: object) -> object:
    """The log to read every figure of `log` from: a copy as of one moment where one
    can be made, so that no add falls between two of the figures."""
    if isinstance(log, RollingWindow):
        return log.merged()  # a new log, made under the window's lock
    if isinstance(log, _torvane_cpp.StreamLog):
        copy = _torvane_cpp.StreamLog()
        # One native call: it holds the GIL, so no add comes in part way.
        _native.assign(copy, log)
        return copy
    if isinstance(log, _PythonStreamLog):
        # Saved by one call, which holds the log's lock throughout.
        return _PythonStreamLog.from_bytes(_PythonStreamLog.to_bytes(log))
    return log


def _figures_of(
    log: object, quantiles: list[float], thresholds: list[float], events: list[str], top: int | None
) -> _Figures:
    log = _moment(log)
    if isinstance(log, _torvane_cpp.StreamLog):
        # The extension's own objects have no quantiles or mean methods.
        count = log.latency_count()
        found_quantiles = _native.quantiles(log, quantiles)
        mean = _native.mean(log)
        readable: Any = log
    else:
        readable = cast(_Readable, log)
        count = readable.latency_count()
        found_quantiles = readable.quantiles(quantiles)
        mean = readable.mean()
    if not count:
        # Prometheus's way to say that a summary has no quantiles yet: 0 would be a latency.
        found_quantiles = [math.nan] * len(quantiles)
    counts = [(event, readable.event_count(event)) for event in events]
    if top is not None:
        counts = heapq.nsmallest(top, counts, key=lambda pair: (-pair[1], pair[0]))
    return _Figures(
        count=count,
        total=count * mean if count and math.isfinite(mean) else 0.0,
        quantiles=found_quantiles,
        over=[readable.count_greater_than(t) for t in thresholds],
        distinct=readable.unique_count(),
        events=counts,
    )
