"""The pictures of the command line: `torvane plot` and `torvane show --histogram`."""

from __future__ import annotations

import io
import os
from collections.abc import Sequence
from typing import Any

from torvane._optional import optional_module
from torvane.cli.options import PlotOptions
from torvane.cli.state_files import Output
from torvane.plotting import plot, text_histogram

FORMATS = {".png": "png", ".svg": "svg"}


class PictureError(Exception):
    """A failure the command line reports in one line."""


def write_plot(logs: Sequence[tuple[str, object]], options: PlotOptions) -> None:
    """Draws the logs as the options ask and writes the picture whole or not at all;
    raises PictureError, or StateFileError for a file that cannot be written."""
    extension = os.path.splitext(options.output)[1].lower()
    if extension not in FORMATS:
        raise PictureError(f"cannot write {options.output}: the picture is .png or .svg")
    # Written as a state file is, keeping the mode of a file it replaces; checked
    # before the drawing.
    output = Output(options.output)
    try:
        figure = plot(
            [log for _, log in logs],
            labels=[name for name, _ in logs],
            events=options.event,
            top=options.top,
            overlay=options.overlay,
            size=options.size,
            title=options.title,
        )
    except ImportError as error:
        raise PictureError(str(error)) from None
    picture = io.BytesIO()
    # No dates or versions, and SVG ids from a fixed salt: the same states draw
    # the same bytes.
    metadata = {"Software": None} if extension == ".png" else {"Date": None, "Creator": None}
    with optional_module("matplotlib", "plot", "plot").rc_context({"svg.hashsalt": "torvane"}):
        figure.savefig(picture, format=FORMATS[extension], metadata=metadata)
    output.write_bytes(picture.getvalue())


def histogram_rows(log: object) -> list[dict[str, Any]]:
    """The rows of `show --histogram`, as its JSON holds them."""
    return [
        {"lower": row.lower, "upper": row.upper, "count": row.count} for row in text_histogram(log)
    ]


def histogram_text(log: object) -> str:
    """The latency distribution in text bars, one row per range."""
    rows = text_histogram(log)
    if not rows:
        return "histogram: no latencies\n"
    spans = [
        ("<= 0", "") if row.upper == 0.0 else (_edge(row.lower), _edge(row.upper)) for row in rows
    ]
    counts = [f"{row.count:,}" for row in rows]
    widths = [max(len(text) for text in column) for column in (*zip(*spans), counts)]
    lines = ["histogram (logarithmic ranges, bars to scale):"]
    lines += [
        f"  {low:>{widths[0]}} {'-' if high else ' '} {high:<{widths[1]}}  "
        f"{count:>{widths[2]}}  {row.bar}".rstrip()
        for (low, high), count, row in zip(spans, counts, rows)
    ]
    return "".join(line + "\n" for line in lines)


# Past this, whole digits would widen the rows past a terminal's 80 columns (to
# over 800 near the largest double): the exponent form instead.
_LARGEST_WHOLE_EDGE = 1e9


def _edge(value: float) -> str:
    return f"{value:,.0f}" if 100 <= value < _LARGEST_WHOLE_EDGE else f"{value:.3g}"
