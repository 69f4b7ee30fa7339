"""Pictures: the plotting function, `torvane plot` and `--histogram`."""

import itertools
import json
import math
import os
import stat
import struct
import sys
from xml.etree import ElementTree

import pytest

import _torvane_cpp
from torvane import KeyedLogs, RollingWindow, StreamLog, cli, plot
from torvane.facade import _PythonStreamLog
from torvane.plotting import text_histogram

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data):
    """(width, height) of a PNG, after checking its signature and first chunk."""
    assert data[:8] == PNG_SIGNATURE
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def svg_size(data):
    root = ElementTree.fromstring(data)
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    return root.get("width"), root.get("height")


def keyed(max_keys, **options):
    logs = KeyedLogs(max_keys, **options)
    for number, key in enumerate(["GET /", "POST /buy", "GET /health"]):
        logs.add_batch(key, [number + i * 0.5 for i in range(1, 50)])
    return logs


def filled(factory=StreamLog, offset=0.0):
    log = factory()
    for i in range(1, 400):
        log.add_latency(i * 0.37 + offset)
    log.add_latency(0.0)
    log.add_latency(-2.0)
    for name, count in (("GET /", 50), ("POST /buy", 7), ("GET /health", 20)):
        log.add_event(name, count)
    return log


@pytest.fixture
def saved(tmp_path):
    paths = []
    for number in range(2):
        path = tmp_path / f"day{number}.tvb"
        path.write_bytes(filled(offset=number * 30.0).to_bytes())
        paths.append(path)
    return paths


# (states, options, size in pixels): PNG pixels, and SVG points at 72 per inch of
# 100 pixels.
PICTURES = [
    (1, [], (1000, 700)),
    (2, ["--size", "640x480", "--event", "GET /", "--event", "POST /buy"], (640, 480)),
    (
        2,
        [
            "--overlay",
            "--event",
            "GET /",
            "--event",
            "GET /health",
            "--top",
            "1",
            "--title",
            "two days",
        ],
        (1000, 700),
    ),
]


@pytest.mark.parametrize("states, options, size", PICTURES)
def test_plot_writes_a_valid_picture_of_the_asked_size(run, saved, tmp_path, states, options, size):
    png, svg = tmp_path / "out.png", tmp_path / "out.svg"
    for output in (png, svg):
        assert run("plot", *saved[:states], "-o", output, *options) == (0, "", "")
    assert png_size(png.read_bytes()) == size
    assert svg_size(svg.read_bytes()) == (f"{size[0] * 0.72:g}pt", f"{size[1] * 0.72:g}pt")


@pytest.mark.parametrize("extension", ["png", "svg"])
def test_the_same_states_draw_the_same_bytes(run, saved, tmp_path, extension):
    first, second = tmp_path / f"a.{extension}", tmp_path / f"b.{extension}"
    run("plot", saved[0], "-o", first, "--size", "300x200")
    run("plot", saved[0], "-o", second, "--size", "300x200")
    assert first.read_bytes() == second.read_bytes()


@pytest.mark.parametrize(
    "options, message",
    [
        (["-o", "{tmp}/out.jpg"], "cannot write {tmp}/out.jpg: the picture is .png or .svg"),
        (
            ["-o", "{tmp}/missing/out.png"],
            "cannot write {tmp}/missing/out.png: No such file or directory",
        ),
    ],
)
def test_plot_refuses_other_outputs_in_one_line(run, saved, tmp_path, options, message):
    arguments = [option.format(tmp=tmp_path) for option in options]
    code, out, err = run("plot", saved[0], *arguments)
    assert (code, out, err) == (2, "", f"torvane: {message.format(tmp=tmp_path)}\n")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["day0.tvb", "day1.tvb"]


@pytest.mark.parametrize(
    "umask, replaced, mode",
    [
        (0o022, None, 0o644),
        (0o077, None, 0o600),
        (0o022, 0o600, 0o600),
        (0o077, 0o640, 0o640),
        (0o022, 0o444, 0o444),
    ],
)
@pytest.mark.parametrize("extension", ["png", "svg"])
def test_a_picture_gets_the_mode_a_state_file_gets(
    run, saved, tmp_path, umask, replaced, mode, extension
):
    # A new file is 0644 less the umask; a replaced one keeps its mode.
    picture = tmp_path / f"out.{extension}"
    if replaced is not None:
        picture.write_text("old")
        picture.chmod(replaced)
    old = os.umask(umask)
    try:
        assert run("plot", saved[0], "-o", picture, "--size", "300x200") == (0, "", "")
    finally:
        os.umask(old)
    assert stat.S_IMODE(picture.stat().st_mode) == mode
    assert picture.read_bytes() != b"old"


def test_plot_never_writes_through_a_symbolic_link(run, saved, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious")
    link = tmp_path / "out.png"
    link.symlink_to(victim)
    assert run("plot", saved[0], "-o", link) == (
        2,
        "",
        f"torvane: cannot write {link}: a symbolic link (name the file it points to)\n",
    )
    assert victim.read_text() == "precious"
    assert link.is_symlink()


@pytest.mark.parametrize("size", ["99x500", "640", "0x0", "axb"])
def test_plot_refuses_bad_sizes(saved, tmp_path, size, capsys):
    with pytest.raises(SystemExit) as exit:
        cli.main(["plot", str(saved[0]), "-o", str(tmp_path / "x.png"), "--size", size])
    assert exit.value.code == 2
    assert f"not WIDTHxHEIGHT in pixels, each at least 100: {size!r}" in capsys.readouterr().err


def test_plot_without_matplotlib_says_what_to_install(run, saved, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    code, _, err = run("plot", saved[0], "-o", tmp_path / "x.png")
    assert (code, err) == (2, "torvane: plot needs matplotlib: pip install 'torvane[plot]'\n")


@pytest.mark.parametrize(
    "source, columns",
    [
        (filled, 1),
        (lambda: filled(_PythonStreamLog), 1),
        (lambda: [filled(), filled(offset=10.0)], 2),
        (lambda: {"before": filled(), "after": filled(_PythonStreamLog, offset=10.0)}, 2),
        (lambda: keyed(max_keys=2), 3),
    ],
)
def test_plot_function_draws_logs_of_every_kind(tmp_path, source, columns):
    figure = plot(source(), events=["GET /", "POST /buy"], size=(400, 300))
    path = tmp_path / "x.png"
    figure.savefig(path)
    assert png_size(path.read_bytes()) == (400, 300)
    assert len(figure.axes) == 3 * columns


@pytest.mark.parametrize(
    "max_keys, options, titles",
    [
        (3, {}, ["GET /", "POST /buy", "GET /health"]),
        (2, {}, ["GET /", "POST /buy", "(other)"]),
        (2, {"other_key": "(rest)"}, ["GET /", "POST /buy", "(rest)"]),
    ],
)
def test_keyed_logs_are_drawn_a_key_at_a_time(max_keys, options, titles):
    figure = plot(keyed(max_keys, **options))
    assert [axes.get_title() for axes in figure.axes[: len(titles)]] == titles


def test_plot_marks_the_quantiles_and_draws_every_positive_bin():
    log = filled()
    figure = plot(log, events=["GET /", "POST /buy", "GET /health"], top=2)
    distribution, _, events = figure.axes
    bins = log.bins()
    positive = [(low, high, count) for low, high, count in zip(*bins) if low > 0]
    (steps,) = distribution.patches
    heights, edges = steps.get_data()[:2]
    drawn = [(edges[k], edges[k + 1], height) for k, height in enumerate(heights) if height]
    assert drawn == [
        (low, high, pytest.approx(count / log.latency_count())) for low, high, count in positive
    ]
    gaps = sum(1 for a, b in itertools.pairwise(positive) if a[1] != b[0])
    assert len(heights) == len(positive) + gaps
    marked = sorted(line.get_xdata()[0] for line in distribution.lines)
    assert marked == [log.percentile(0.5), log.percentile(0.99), log.percentile(0.999)]
    assert [tick.get_text() for tick in events.get_yticklabels()] == ["GET /", "GET /health"]
    assert [patch.get_width() for patch in events.patches] == [50, 20]


def test_bins_apart_step_down_to_zero_between_them():
    log = StreamLog()
    for value in (1.0, 1.0, 100.0):
        log.add_latency(value)
    (steps,) = plot(log).axes[0].patches
    heights, edges = steps.get_data()[:2]
    (low1, low2), (high1, high2) = log.bins().lower, log.bins().upper
    assert list(edges) == [low1, high1, low2, high2]
    assert list(heights) == pytest.approx([2 / 3, 0.0, 1 / 3])


@pytest.mark.parametrize(
    "source, error, message",
    [
        ({}, ValueError, "^plot: no logs to draw$"),
        ([object()], TypeError, "^plot: cannot read the latencies of a object$"),
    ],
)
def test_plot_refuses_what_it_cannot_draw(source, error, message):
    with pytest.raises(error, match=message):
        plot(source)


def test_plot_refuses_labels_that_do_not_match():
    with pytest.raises(ValueError, match=r"^plot: 1 labels for 2 logs$"):
        plot([filled(), filled()], labels=["a"])


@pytest.mark.parametrize(
    "factory", [StreamLog, _PythonStreamLog, _torvane_cpp.StreamLog, lambda: RollingWindow(3600, 2)]
)
def test_text_histogram_counts_every_latency_once(factory):
    log = factory()
    values = [0.5 * 1.07**i for i in range(120)] + [0.0, -1.0, -3.0]
    for value in values:
        log.add_latency(value)
    rows = text_histogram(log, rows=10, width=20)
    assert sum(row.count for row in rows) == len(values)
    assert (rows[0].lower, rows[0].upper, rows[0].count) == (0.0, 0.0, 3)
    assert len(rows) == 11
    assert all(a.upper == b.lower for a, b in itertools.pairwise(rows[1:]))
    longest = max(rows, key=lambda row: row.count)
    assert longest.bar == "█" * 20
    assert all(row.bar for row in rows if row.count)


@pytest.mark.parametrize("command", ["show", "summarize"])
def test_a_histogram_prints_the_bars_under_the_summary(run, tmp_path, command):
    values = (1.0, 1.0, 2.0, 250.0, 251.0, 1500.0)
    if command == "show":
        path = tmp_path / "s.tvb"
        log = StreamLog()
        log.add_batch(values)
        path.write_bytes(log.to_bytes())
    else:
        path = tmp_path / "in.txt"
        path.write_text("".join(f"{value}\n" for value in values))
    code, out, err = run(command, "--histogram", path)
    summary = run(command, path)[1]
    assert (code, err) == (0, "")
    assert out.startswith(summary)
    lines = out[len(summary) :].splitlines()
    assert lines[0] == "histogram (logarithmic ranges, bars to scale):"
    assert len(lines) == 17
    assert sum(int(line.split()[3].replace(",", "")) for line in lines[1:]) == 6
    code, out, _ = run(command, "--histogram", "--json", path)
    rows = json.loads(out)["histogram"]
    assert [row["count"] for row in rows if row["count"]] == [2, 1, 2, 1]
    # The edges are those of the lowest and highest bins.
    assert rows[0]["lower"] == pytest.approx(1.0, rel=0.03)
    assert rows[-1]["upper"] == pytest.approx(1500.0, rel=0.03)


@pytest.mark.parametrize("factory", [StreamLog, _PythonStreamLog])
@pytest.mark.parametrize(
    "values",
    [
        [5e-324],
        [1e-323, 1e-323, 0.0, -1.0],
        [sys.float_info.max],
        [1.0, sys.float_info.max, -sys.float_info.max],
    ],
    ids=["smallest", "smallest but one", "largest", "both ends"],
)
def test_show_histogram_of_the_bins_at_the_ends_of_the_float_range(run, tmp_path, factory, values):
    # The smallest subnormals' bins have no width, and the largest double's bin
    # reaches to infinity.
    log = factory()
    for value in values:
        log.add_latency(value)
    rows = [row for row in text_histogram(log) if row.upper]
    positive = [value for value in values if value > 0]
    assert sum(row.count for row in rows) == len(positive)
    assert rows[0].lower <= min(positive) <= max(positive) <= rows[-1].upper < math.inf
    path = tmp_path / "s.tvb"
    path.write_bytes(log.to_bytes())
    code, out, err = run("show", "--histogram", path)
    assert (code, err) == (0, "")
    assert out.count("\n") == 11 + len(text_histogram(log))
    code, out, _ = run("show", "--histogram", "--json", path)
    histogram = json.loads(out, parse_constant=pytest.fail)["histogram"]
    assert (code, sum(row["count"] for row in histogram)) == (0, len(values))


@pytest.mark.parametrize(
    "values", [[1.0, 1e300], [1.7e308], [123.0, 4.5e16]], ids=["1 to 1e300", "1.7e308", "to 4.5e16"]
)
def test_show_histogram_writes_huge_edges_in_a_few_characters(run, tmp_path, values):
    # Written out in full, an edge near 1e308 takes over 400 characters.
    log = StreamLog()
    for value in values:
        log.add_latency(value)
    path = tmp_path / "s.tvb"
    path.write_bytes(log.to_bytes())
    code, out, _ = run("show", "--histogram", path)
    histogram = out[out.index("histogram (") :].splitlines()[1:]
    assert code == 0
    assert max(len(line) for line in histogram) < 80
    low, high = histogram[0].split()[0], histogram[-1].split()[2]
    assert float(low.replace(",", "")) == pytest.approx(values[0], rel=0.03)
    assert float(high.replace(",", "")) == pytest.approx(values[-1], rel=0.03)


def test_show_histogram_of_an_empty_state(run, tmp_path):
    path = tmp_path / "s.tvb"
    path.write_bytes(StreamLog().to_bytes())
    assert run("show", "--histogram", path)[1].endswith("histogram: no latencies\n")
