"""The pictures of the command line: `torvane plot` and `torvane show --histogram`."""

from __future__ import annotations

import argparse
import io
import os
import re
from collections.abc import Sequence
from typing import Any

from torvane._optional import optional_module
from torvane._state_file import Output
from torvane.plotting import plot, text_histogram

FORMATS = {".png": "png", ".svg": "svg"}


class PictureError(Exception):
    """A failure the command line reports in one line."""


def _size(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"(\d{1,5})x(\d{1,5})", text)
    if match is None or min(int(match[1]), int(match[2])) < 100:
        raise argparse.ArgumentTypeError(f"not WIDTHxHEIGHT in pixels, each at least 100: {text!r}")
    return int(match[1]), int(match[2])


def _top(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return int(text)


def add_plot_parser(commands: Any) -> argparse.ArgumentParser:
    """The `plot` command's arguments, on the command line's subparsers."""
    parser: argparse.ArgumentParser = commands.add_parser(
        "plot",
        help="draw saved states as a PNG or SVG picture",
        description="Draw the latency distribution of saved states on a logarithmic axis "
        "with p50, p99 and p99.9 marked, the cumulative distribution, and the "
        "named events as bars; several states side by side, or overlaid.",
        epilog="Needs matplotlib: pip install 'torvane[plot]'.",
    )
    parser.add_argument("states", nargs="+", metavar="STATE")
    parser.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="FILE",
        help="the picture to write: FILE.png or FILE.svg",
    )
    parser.add_argument(
        "--event",
        action="append",
        default=[],
        metavar="NAME",
        help="chart this event's estimated count (repeatable; saved states keep no event names)",
    )
    parser.add_argument(
        "--top",
        type=_top,
        default=10,
        metavar="K",
        help="chart the K events of --event with the largest counts (default 10)",
    )
    parser.add_argument(
        "--overlay",
        action="store_true",
        help="draw the states over each other rather than side by side",
    )
    parser.add_argument(
        "--size",
        type=_size,
        default=(1000, 700),
        metavar="WxH",
        help="the picture's size in pixels (default 1000x700)",
    )
    parser.add_argument("--title", help="a title above the picture")
    return parser


def write_plot(logs: Sequence[tuple[str, object]], args: argparse.Namespace) -> None:
    """Draws the logs as args ask and writes the picture whole or not at all;
    raises PictureError, or StateFileError for a file that cannot be written."""
    extension = os.path.splitext(args.output)[1].lower()
    if extension not in FORMATS:
        raise PictureError(f"cannot write {args.output}: the picture is .png or .svg")
    # Written as a state file is, keeping the mode of a file it replaces; checked
    # before the drawing.
    output = Output(args.output)
    try:
        figure = plot(
            [log for _, log in logs],
            labels=[name for name, _ in logs],
            events=args.event,
            top=args.top,
            overlay=args.overlay,
            size=args.size,
            title=args.title,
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
