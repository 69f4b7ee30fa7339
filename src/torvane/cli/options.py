"""The command line's options: the parser, and what it parsed as one typed value
per command."""

from __future__ import annotations

import argparse
import math
import re
import sys
from collections.abc import Sequence
from dataclasses import dataclass, fields
from fractions import Fraction
from typing import TYPE_CHECKING, Any, NoReturn

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

import torvane
from torvane.cli.formats import OUTPUT_FORMATS, formats_help, quantile_label
from torvane.cli.streams import write_stdout

QUANTILES = (0.5, 0.9, 0.95, 0.99, 0.999)
# Seconds between two reports of a growing input, and past a window's end before its
# row is printed without a later line.
DEFAULT_REFRESH = 1.0
DEFAULT_GRACE = 5.0

SECOND = 1_000_000  # microseconds
_UNITS = {"ms": 1_000, "s": SECOND, "m": 60 * SECOND, "h": 3_600 * SECOND, "d": 86_400 * SECOND}
_DURATION = re.compile(r"(\d+(?:\.\d*)?|\.\d+)(ms|s|m|h|d)?", re.ASCII)


@dataclass(frozen=True, slots=True)
class Settings:
    """The sketch settings of a state: states merge only when these are equal."""

    relative_accuracy: float
    hll_precision: int
    cms_width: int
    cms_depth: int

    def differences(self, other: Settings) -> list[str]:
        """Each setting that differs, as "--option this, not other"."""
        return [
            f"--{name.replace('_', '-')} {mine}, not {theirs}"
            for name, mine, theirs in (
                (name, getattr(self, name), getattr(other, name)) for name in self.__slots__
            )
            if mine != theirs
        ]


@dataclass(frozen=True, slots=True)
class SummarizeOptions:
    files: tuple[str, ...]
    column: str | None
    delimiter: str
    header: bool
    latency: str | None
    event: str | None
    unique: str | None
    skip_bad: bool
    jobs: int | None
    by: str | None
    max_keys: int
    time: str | None
    interval: int | None
    quantiles: tuple[float, ...]
    over: tuple[float, ...]
    format: str
    histogram: bool
    top: int | None
    save: str | None
    follow: bool
    refresh: float | None
    grace: float | None
    relative_accuracy: float
    hll_precision: int
    cms_width: int
    cms_depth: int


@dataclass(frozen=True, slots=True)
class MergeOptions:
    states: tuple[str, ...]
    output: str
    allow_duplicates: bool


@dataclass(frozen=True, slots=True)
class ShowOptions:
    state: str
    quantiles: tuple[float, ...]
    over: tuple[float, ...]
    format: str
    histogram: bool
    top: int


@dataclass(frozen=True, slots=True)
class PlotOptions:
    states: tuple[str, ...]
    output: str
    event: tuple[str, ...]
    top: int
    overlay: bool
    size: tuple[int, int]
    title: str | None


type Options = SummarizeOptions | MergeOptions | ShowOptions | PlotOptions

_COMMANDS: dict[str, type[Options]] = {
    "summarize": SummarizeOptions,
    "merge": MergeOptions,
    "show": ShowOptions,
    "plot": PlotOptions,
}


def parse(argv: Sequence[str] | None) -> Options:
    """The options of a command line; exits as argparse does on a refused one."""
    namespace = vars(_parser().parse_args(argv))
    kind = _COMMANDS[namespace["command"]]
    return kind(**{field.name: _frozen(namespace[field.name]) for field in fields(kind)})


def _frozen(value: Any) -> Any:
    return tuple(value) if isinstance(value, list) else value


# ---- values -------------------------------------------------------------------------


def duration(text: str) -> int:
    """An --interval in microseconds."""
    match = _DURATION.fullmatch(text)
    if match is None:
        raise argparse.ArgumentTypeError(
            f"not a duration (a number and a unit: ms, s, m, h or d, as in 500ms or 5m): {text!r}"
        )
    micros = Fraction(match[1]) * _UNITS[match[2] or "s"]
    if micros <= 0:
        raise argparse.ArgumentTypeError(f"not a positive duration: {text!r}")
    if micros.denominator != 1:
        raise argparse.ArgumentTypeError(f"not a whole number of microseconds: {text!r}")
    return int(micros)


def _seconds(text: str) -> float:
    """A --refresh: a positive, finite number of seconds."""
    value = _finite(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text!r}")
    return value


def _seconds_from_zero(text: str) -> float:
    """A --grace: a number of seconds, finite and not negative."""
    value = _finite(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds from 0: {text!r}")
    return value


def _finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    return value if math.isfinite(value) else math.nan


def _delimiter(text: str) -> str:
    if len(text) != 1 or text in '"\r\n':
        raise argparse.ArgumentTypeError(
            f"not one character other than a quote or a line break: {text!r}"
        )
    return text


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return value


def _positive_digits(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return int(text)


def _quantiles(text: str) -> list[float]:
    try:
        values = [float(part) for part in text.split(",")]
    except ValueError:
        values = []
    labels = {quantile_label(q) for q in values}
    if not values or not all(0.0 <= q <= 1.0 for q in values) or len(labels) < len(values):
        raise argparse.ArgumentTypeError(f"not a list of distinct quantiles from 0 to 1: {text!r}")
    return values


def _size(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"(\d{1,5})x(\d{1,5})", text)
    if match is None or min(int(match[1]), int(match[2])) < 100:
        raise argparse.ArgumentTypeError(f"not WIDTHxHEIGHT in pixels, each at least 100: {text!r}")
    return int(match[1]), int(match[2])


# ---- the parser ---------------------------------------------------------------------


class _ArgumentParser(argparse.ArgumentParser):
    def _print_message(self, message: str, file: SupportsWrite[str] | None = None) -> None:
        # argparse hides a failed write, so that --help > /dev/full would succeed.
        if message and file is sys.stdout:
            write_stdout(message)
        else:
            super()._print_message(message, file)


class _ShowVersion(argparse.Action):
    """argparse's version action, with the version looked up only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str) -> None:
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="show program's version number and exit",
        )

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> NoReturn:
        write_stdout(f"torvane {torvane.__version__}\n")
        parser.exit()


def _parser() -> argparse.ArgumentParser:
    parser = _ArgumentParser(
        prog="torvane",
        description="Constant-memory streaming analytics: percentiles, threshold counts, "
        "distinct counts and top events of a stream of any size.",
    )
    parser.add_argument("--version", action=_ShowVersion)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _add_summarize_parser(commands)
    _add_merge_parser(commands)
    _add_show_parser(commands)
    _add_plot_parser(commands)
    return parser


type _Commands = argparse._SubParsersAction[_ArgumentParser]


def _add_summarize_parser(commands: _Commands) -> None:
    summarize = commands.add_parser(
        "summarize",
        help="summarise a stream of latencies, events and users",
        description="Read numbers (one per line), a CSV column (--column) or fields of "
        "JSON lines (--latency, --event, --unique) from the files, or from "
        "standard input, and print count, min, p50, p90, p95, p99, p99.9, "
        "max, threshold counts, the distinct count and the top events: once, per "
        "key (--by) or per window of time (--interval). "
        "Memory stays constant whatever the size of the input.",
        epilog="Percentiles are within the relative accuracy of the true value; counts "
        "over a threshold and top-event counts are estimates that never "
        "undercount; the distinct count has a standard error of 1.04/sqrt(2^P).",
    )
    summarize.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="input files, plain or compressed with gzip or zstd ('-' or none: standard input)",
    )
    inputs = summarize.add_argument_group("input format")
    inputs.add_argument(
        "--column",
        metavar="NAME",
        help="read CSV; NAME is the latency column (its number from 1 with --no-header)",
    )
    inputs.add_argument(
        "--delimiter",
        type=_delimiter,
        default=",",
        metavar="C",
        help="CSV: the character between fields (default ','; a tab: $'\\t')",
    )
    inputs.add_argument(
        "--no-header",
        dest="header",
        action="store_false",
        help="CSV: there is no header row, and --column (and --by, --time) are column "
        "numbers from 1",
    )
    inputs.add_argument(
        "--latency",
        metavar="FIELD",
        help="JSON lines: the latency field (a dot between the keys of a "
        "nested one: http.duration_ms)",
    )
    inputs.add_argument(
        "--event", metavar="FIELD", help="the JSON field or CSV column naming the event"
    )
    inputs.add_argument(
        "--unique",
        metavar="FIELD",
        help="the JSON field or CSV column whose distinct values are counted",
    )
    inputs.add_argument(
        "--skip-bad",
        action="store_true",
        help="count and report bad lines instead of stopping at the first",
    )
    inputs.add_argument(
        "--jobs",
        type=_positive_int,
        metavar="N",
        help="threads parsing the input (default: every core; at most 64); "
        "the answers do not depend on it",
    )
    outputs = summarize.add_argument_group("output")
    outputs.add_argument(
        "--by",
        metavar="FIELD",
        help="a summary per value of FIELD (a JSON field, or a CSV column), in a table "
        "sorted by count",
    )
    outputs.add_argument(
        "--max-keys",
        type=_positive_int,
        default=100,
        metavar="N",
        help="with --by: the first N keys get a summary each, and the records of "
        "later ones share one other row (default 100), so memory stays bounded",
    )
    _add_window_options(inputs, outputs)
    _add_follow_options(summarize)
    _add_report_options(outputs)
    outputs.add_argument(
        "--top",
        type=_positive_int,
        metavar="K",
        help="the K most frequent events (Count-Min estimates, which never "
        "undercount, over a bounded set of K candidate names)",
    )
    outputs.add_argument(
        "--save",
        metavar="FILE",
        help="also write the saved state (for merge and show): binary, or "
        "JSON when FILE ends in .json",
    )
    sketches = summarize.add_argument_group("sketch settings (states merge only when equal)")
    sketches.add_argument(
        "--relative-accuracy",
        type=float,
        default=0.01,
        metavar="A",
        help="relative accuracy of the percentiles (default 0.01)",
    )
    sketches.add_argument(
        "--hll-precision",
        type=_positive_int,
        default=10,
        metavar="P",
        help="2^P registers for the distinct count, whose standard error is "
        "1.04/sqrt(2^P): ±3.25%% at the default 10, ±0.81%% at 14",
    )
    sketches.add_argument(
        "--cms-width",
        type=_positive_int,
        default=2048,
        metavar="W",
        help="Count-Min counters per row (default 2048)",
    )
    sketches.add_argument(
        "--cms-depth", type=_positive_int, default=5, metavar="D", help="Count-Min rows (default 5)"
    )


def _add_merge_parser(commands: _Commands) -> None:
    merge = commands.add_parser(
        "merge",
        help="merge saved states into one",
        description="Merge saved states (from summarize --save) "
        "into one; they must have equal sketch settings.",
    )
    merge.add_argument("states", nargs="+", metavar="STATE")
    merge.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="where to write the merged state: binary, or JSON when OUT ends in .json",
    )
    merge.add_argument(
        "--allow-duplicates",
        action="store_true",
        help="merge a file given more than once (its counts add up again)",
    )


def _add_show_parser(commands: _Commands) -> None:
    show = commands.add_parser(
        "show", help="summarise a saved state", description="Print the summary of a saved state."
    )
    show.add_argument("state", metavar="STATE")
    _add_report_options(show)
    show.add_argument(
        "--top",
        type=_positive_int,
        default=10,
        metavar="K",
        help="list the K most frequent events of a state that keeps event names "
        "(default 10), each with how far its count may be over",
    )


def _add_report_options(group: argparse._ActionsContainer) -> None:
    group.add_argument(
        "--quantiles",
        type=_quantiles,
        default=list(QUANTILES),
        metavar="Q,...",
        help="the quantiles to report, from 0 to 1 (default "
        f"{','.join(map(str, QUANTILES))}); each is shown as pQ*100",
    )
    group.add_argument(
        "--over",
        type=float,
        action="append",
        default=[],
        metavar="X",
        help="also count the latencies above X (repeatable)",
    )
    forms = group.add_mutually_exclusive_group()
    forms.add_argument(
        "--format",
        choices=list(OUTPUT_FORMATS),
        default="text",
        help=formats_help(),
    )
    forms.add_argument(
        "--json", action="store_const", dest="format", const="json", help="--format json"
    )
    group.add_argument(
        "--histogram", action="store_true", help="also draw the latency distribution with text bars"
    )


def _add_window_options(
    inputs: argparse._ActionsContainer, outputs: argparse._ActionsContainer
) -> None:
    inputs.add_argument(
        "--time",
        metavar="FIELD",
        help="with --interval: the JSON field or CSV column of each line's time, in Unix "
        "seconds or RFC 3339 with an offset (2026-12-15T14:38:41Z)",
    )
    outputs.add_argument(
        "--interval",
        type=duration,
        metavar="DURATION",
        help="a summary per window of DURATION (500ms, 10s, 5m, 1h, 1d; a bare number is "
        "seconds), aligned to the clock, each printed as it closes; lines whose window "
        "had closed share one late row",
    )


def _add_follow_options(summarize: argparse.ArgumentParser) -> None:
    live = summarize.add_argument_group("growing input")
    live.add_argument(
        "--follow",
        action="store_true",
        help="keep reading FILE (one plain-text file) as it grows, through rotation and "
        "truncation as tail -F does, until Ctrl-C or SIGTERM, which print the final report",
    )
    live.add_argument(
        "--refresh",
        type=_seconds,
        metavar="SECONDS",
        help="with --follow, or on standard input: print the report every SECONDS "
        f"(default {DEFAULT_REFRESH:g}), redrawn in place on a terminal, else only when it "
        "changed; with --interval, how often the clock is looked at",
    )
    live.add_argument(
        "--grace",
        type=_seconds_from_zero,
        metavar="SECONDS",
        help="with --interval, on a growing input: print a window's row once the clock "
        f"is SECONDS past its end (default {DEFAULT_GRACE:g}) and the input is read up to now",
    )


def _add_plot_parser(commands: _Commands) -> None:
    parser = commands.add_parser(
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
        help="chart this event's estimated count (repeatable; by default the most "
        "frequent events that the states keep names of)",
    )
    parser.add_argument(
        "--top",
        type=_positive_digits,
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
