"""Pictures of logs: the latency distribution, its cumulative form, top events.

matplotlib is optional (`pip install 'torvane[plot]'`) and imported when a plot is
drawn. The figure is built without pyplot, so it touches no global state and
needs no screen; a notebook shows the returned figure as it is.
"""

from __future__ import annotations

import itertools
import math
import sys
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

import _torvane_cpp
from torvane import _native
from torvane._optional import optional_module
from torvane.keyed import KeyedLogs
from torvane.windows import RollingWindow

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

MARKED = (("p50", 0.5), ("p99", 0.99), ("p99.9", 0.999))
DPI = 100


@dataclass(frozen=True, slots=True)
class Distribution:
    """The bins of one log's latencies and the marked quantiles."""

    lower: list[float]
    upper: list[float]
    counts: list[int]
    marks: list[tuple[str, float]]
    events: list[tuple[str, int]]

    @property
    def count(self) -> int:
        return sum(self.counts)

    def positive(self) -> tuple[list[float], list[float], list[int]]:
        """The bins above zero: a logarithmic axis shows only those."""
        rows = [
            (low, high, n) for low, high, n in zip(self.lower, self.upper, self.counts) if low > 0
        ]
        return [r[0] for r in rows], [r[1] for r in rows], [r[2] for r in rows]


def distribution(log: object, events: Iterable[str] = ()) -> Distribution:
    """Reads what a plot shows from a log (StreamLog, the pure-Python backend's
    log, a RollingWindow, a DDSketch, or an object of the extension's classes)."""
    if isinstance(log, RollingWindow):
        log = log.merged()
    qs = [q for _, q in MARKED]
    reader: Any = log
    if isinstance(log, (_torvane_cpp.StreamLog, _torvane_cpp.DDSketch)):
        lower, upper, counts = _native.bins(log)
        quantiles = _native.quantiles(log, qs)
    elif callable(getattr(log, "bins", None)) and callable(getattr(log, "quantiles", None)):
        lower, upper, counts = (list(column) for column in reader.bins())
        quantiles = reader.quantiles(qs)
    else:
        raise TypeError(f"plot: cannot read the latencies of a {type(log).__name__}")
    names = list(dict.fromkeys(events))
    if names and not callable(getattr(log, "event_count", None)):
        raise TypeError(f"plot: a {type(log).__name__} counts no events")
    return Distribution(
        list(lower),
        list(upper),
        list(counts),
        [(label, value) for (label, _), value in zip(MARKED, quantiles)],
        [(name, int(reader.event_count(name))) for name in names],
    )


def plot(
    logs: object,
    *,
    labels: Sequence[str] | None = None,
    events: Iterable[str] = (),
    top: int | None = 10,
    overlay: bool = False,
    size: tuple[int, int] = (1000, 700),
    title: str | None = None,
) -> Figure:
    """A matplotlib Figure of one log or several, `size` pixels (width, height) at
    100 dots per inch.

    `logs` is a log, a sequence of logs, a mapping from names to logs, or KeyedLogs
    (a log per key, and the other log when it holds anything). Rows: the
    latency distribution on a logarithmic axis, drawn from the bins (each bar is a
    bin, its height the bin's share of the latencies), with p50, p99 and p99.9
    marked; the cumulative distribution; and, when `events` names some, the `top`
    of them by estimated count as bars. Several logs stand side by side, or share
    one column when `overlay` is true. Save it with `figure.savefig("x.png")` (or
    .svg); latencies at or below zero are counted in the legend but not drawn.
    """
    figure_module = optional_module("matplotlib.figure", "plot", "plot")
    named = _named(logs, labels)
    if not named:
        raise ValueError("plot: no logs to draw")
    names = list(dict.fromkeys(events))
    drawn = [(name, distribution(log, names)) for name, log in named]
    rows = 3 if names else 2
    columns = 1 if overlay else len(drawn)
    width, height = size
    if width < 100 or height < 100:
        raise ValueError(f"plot: size {width}x{height} is too small (100x100 at least)")
    figure = cast(
        "Figure",
        figure_module.Figure(figsize=(width / DPI, height / DPI), dpi=DPI, layout="constrained"),
    )
    grid = figure.subplots(rows, columns, squeeze=False)
    # Overlaid logs share one order of events: the top by their summed counts.
    order = _ranked(
        [(event, sum(dict(found.events)[event] for _, found in drawn)) for event in names], top
    )
    colours = itertools.cycle(f"C{n}" for n in range(10))
    for number, ((name, found), colour) in enumerate(zip(drawn, colours)):
        column = grid[:, 0 if overlay else number]
        _draw_distribution(column[0], name, found, colour, overlay)
        _draw_cumulative(column[1], name, found, colour)
        if names:
            shown = (
                _ranked(found.events, top)
                if not overlay
                else [(event, dict(found.events)[event]) for event, _ in order]
            )
            _draw_events(
                column[2], name, shown, colour, (number, len(drawn)) if overlay else (0, 1)
            )
    for axes in grid.flat:
        if overlay and len(drawn) > 1:
            axes.legend(fontsize="small")
    if title is not None:
        figure.suptitle(title)
    return figure


def _named(logs: object, labels: Sequence[str] | None) -> list[tuple[str, object]]:
    if isinstance(logs, KeyedLogs):
        pairs = [(key, log) for key, log in logs.items()]
        if logs.other.total_events():
            pairs.append((logs.other_key, logs.other))
    elif isinstance(logs, Mapping):
        pairs = [(str(name), log) for name, log in logs.items()]
    elif isinstance(logs, (list, tuple)):
        pairs = [(f"log {n}", log) for n, log in enumerate(logs, start=1)]
    else:
        pairs = [("latencies", logs)]
    if labels is not None:
        if len(labels) != len(pairs):
            raise ValueError(f"plot: {len(labels)} labels for {len(pairs)} logs")
        pairs = [(label, log) for label, (_, log) in zip(labels, pairs)]
    return pairs


def _draw_distribution(
    axes: Axes, name: str, found: Distribution, colour: str, overlay: bool
) -> None:
    lower, upper, counts = found.positive()
    hidden = found.count - sum(counts)
    label = name + (f" ({hidden:,} at or below 0 not drawn)" if hidden else "")
    if counts:
        shares, edges = _steps(lower, upper, [n / found.count for n in counts])
        # One patch for all the bins: a bar each would take seconds to draw.
        axes.stairs(
            shares, edges, fill=True, color=colour, alpha=0.5 if overlay else 0.8, label=label
        )
        axes.set_xscale("log")
        for (mark, value), style in zip(found.marks, ("--", "-.", ":")):
            if value > 0:
                axes.axvline(
                    value,
                    color=colour,
                    linestyle=style,
                    linewidth=1,
                    label=f"{mark} {value:.4g}" if overlay else None,
                )
                if not overlay:
                    axes.annotate(
                        f"{mark} {value:.4g}",
                        (value, 1.0),
                        xycoords=("data", "axes fraction"),
                        xytext=(-2, -2),
                        textcoords="offset points",
                        rotation=90,
                        va="top",
                        ha="right",
                        fontsize="small",
                    )
    else:
        axes.text(
            0.5, 0.5, "no latencies above 0", ha="center", va="center", transform=axes.transAxes
        )
    axes.set_title(label if not overlay else "latency distribution", fontsize="medium")
    axes.set_xlabel("latency")
    axes.set_ylabel("share of latencies")


def _steps(
    lower: list[float], upper: list[float], heights: list[float]
) -> tuple[list[float], list[float]]:
    """Heights and edges of a step line over the bins, at 0 between bins apart."""
    values: list[float] = []
    edges = [lower[0]]
    for low, high, height in zip(lower, upper, heights):
        if low != edges[-1]:
            values.append(0.0)
            edges.append(low)
        values.append(height)
        edges.append(high)
    return values, edges


def _draw_cumulative(axes: Axes, name: str, found: Distribution, colour: str) -> None:
    lower, upper, counts = found.positive()
    if counts:
        below = found.count - sum(counts)
        edges = [lower[0], *upper]
        shares = [below / found.count]
        for count in counts:
            shares.append(shares[-1] + count / found.count)
        axes.step(edges, shares, where="post", color=colour, label=name)
        axes.set_xscale("log")
    axes.set_ylim(0.0, 1.02)
    axes.set_title("cumulative distribution", fontsize="medium")
    axes.set_xlabel("latency")
    axes.set_ylabel("share at or below")
    axes.grid(True, which="major", alpha=0.3)


def _draw_events(
    axes: Axes, name: str, shown: list[tuple[str, int]], colour: str, slot: tuple[int, int]
) -> None:
    """Bars of `shown`, in the `slot` (number, of how many) of the logs sharing
    these axes."""
    number, sharing = slot
    height = 0.8 / sharing
    positions = [p - 0.4 + height * (number + 0.5) for p in range(len(shown))]
    axes.barh(positions, [count for _, count in shown], height=height, color=colour, label=name)
    if number == 0:
        axes.set_yticks(range(len(shown)), [event for event, _ in shown], fontsize="small")
        axes.invert_yaxis()  # the largest on top
        axes.set_title("top events (Count-Min estimates)", fontsize="medium")
        axes.set_xlabel("count")


def _ranked(counts: list[tuple[str, int]], top: int | None) -> list[tuple[str, int]]:
    ranked = sorted(counts, key=lambda pair: (-pair[1], pair[0]))
    return ranked[:top] if top is not None else ranked


@dataclass(frozen=True, slots=True)
class HistogramRow:
    """Latencies in (lower, upper]; lower and upper are 0.0 for the row of the
    latencies at or below zero."""

    lower: float
    upper: float
    count: int
    bar: str


def text_histogram(log: object, rows: int = 16, width: int = 40) -> list[HistogramRow]:
    """The distribution in at most `rows` rows of equal width on a logarithmic
    scale, between the lowest and highest bins above zero, plus one row first for
    the latencies at or below zero when there are any. Each bin counts whole in the
    row holding its geometric middle; bars are up to `width` characters long."""
    found = distribution(log)
    lower, upper, counts = found.positive()
    spans: list[tuple[float, float, int]] = []
    at_most_zero = found.count - sum(counts)
    if at_most_zero:
        spans.append((0.0, 0.0, at_most_zero))
    if counts:
        # The bin of the largest doubles reaches to infinity, which no latency does.
        upper[-1] = min(upper[-1], sys.float_info.max)
        low, high = math.log(lower[0]), math.log(upper[-1])
        if high == low:
            # A lone bin of the smallest subnormals has no width to divide: one row.
            spans.append((lower[0], upper[-1], sum(counts)))
        else:
            step = (high - low) / rows
            totals = [0] * rows
            for start, end, count in zip(lower, upper, counts):
                middle = (math.log(start) + math.log(end)) / 2
                totals[min(rows - 1, int((middle - low) / step))] += count
            edges = [lower[0], *(math.exp(low + step * n) for n in range(1, rows)), upper[-1]]
            spans += [(edges[n], edges[n + 1], total) for n, total in enumerate(totals)]
    biggest = max((count for _, _, count in spans), default=0)
    return [
        HistogramRow(start, end, count, _bar(count, biggest, width)) for start, end, count in spans
    ]


_EIGHTHS = " ▏▎▍▌▋▊▉"


def _bar(count: int, biggest: int, width: int) -> str:
    if count == 0:
        return ""
    eighths = max(1, round(count / biggest * width * 8))
    return "█" * (eighths // 8) + _EIGHTHS[eighths % 8].strip()
