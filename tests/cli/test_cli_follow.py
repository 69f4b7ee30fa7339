"""`torvane summarize --follow FILE` and `--refresh SECONDS`: reports of an input
that grows, through rotation and truncation, until Ctrl-C or the end of a pipe."""

import gzip
import io
import json
import os
import pty
import selectors
import signal
import subprocess
import sys
import time
import tracemalloc
from contextlib import contextmanager

import pytest
from conftest import write

from torvane import cli
from torvane.cli.follow import GrowingFile, LiveInput, Pace
from torvane.cli.inputs import Progress, raw_lines

# A guard against waiting for ever, not a measure of speed.
TIMEOUT = 60


@contextmanager
def summarize(*args, **popen):
    """`torvane summarize` running, killed if a test leaves it running."""
    with subprocess.Popen(
        [sys.executable, "-m", "torvane", "summarize", *args],
        stdout=popen.pop("stdout", subprocess.PIPE),
        stderr=subprocess.PIPE,
        **popen,
    ) as process:
        try:
            yield process
        finally:
            if process.poll() is None:
                process.kill()


class Output:
    """What a running process prints, read as it comes."""

    def __init__(self, stream):
        self._descriptor = stream.fileno()
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._descriptor, selectors.EVENT_READ)
        self.text = ""

    def until(self, wanted):
        """Reads until `wanted(text so far)` holds; returns the text read."""
        while not wanted(self.text):
            assert self._selector.select(timeout=TIMEOUT), f"waited in vain; got {self.text!r}"
            part = os.read(self._descriptor, 1 << 16)
            assert part, f"the output ended; got {self.text!r}"
            self.text += part.decode()
        return self.text

    def reports(self):
        return [json.loads(line) for line in self.text.splitlines()]

    def until_count(self, count):
        def reached(text):
            whole = text[: text.rfind("\n") + 1]
            return any(json.loads(line)["count"] == count for line in whole.splitlines())

        self.until(reached)


def append(path, text):
    with open(path, "a", encoding="utf-8") as file:
        file.write(text)


def interrupted(process):
    """The rest of the output and the exit status after a real Ctrl-C."""
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=TIMEOUT)
    return out.decode(), err.decode(), process.returncode


def test_following_a_file_counts_through_rotation_and_truncation_until_ctrl_c(tmp_path):
    path = write(tmp_path / "app.log", ["1", "2"])
    state = tmp_path / "state.json"
    args = ["--follow", path, "--refresh", "0.2", "--format", "jsonl", "--save", state]
    with summarize(*map(str, args)) as process:
        output = Output(process.stdout)
        output.until_count(2)
        append(path, "3\n4\n")
        output.until_count(4)
        # Rotation: the writer finishes the old file after the rename, then starts anew.
        path.rename(tmp_path / "app.log.1")
        append(tmp_path / "app.log.1", "5\n")
        write(path, ["6", "7"])
        output.until_count(7)
        # Truncation: what is there after the cut is new, and shorter than what was read.
        path.write_text("")
        append(path, "8\n")
        output.until_count(8)
        rest, err, status = interrupted(process)
    assert (status, err) == (0, "")
    final = json.loads(rest.splitlines()[-1])
    assert (final["count"], final["min"], final["max"]) == (8, 1.0, 8.0)
    # A report is printed only when it changed.
    counts = [report["count"] for report in output.reports()]
    assert counts == sorted(set(counts))
    shown = subprocess.run(
        [sys.executable, "-m", "torvane", "show", str(state), "--json"],
        capture_output=True,
        check=True,
    )
    assert json.loads(shown.stdout)["count"] == 8


def test_a_line_counts_once_its_line_break_is_written(tmp_path):
    path = tmp_path / "app.log"
    path.write_text("10\n2")
    with summarize("--follow", str(path), "--refresh", "0.2", "--format", "jsonl") as process:
        output = Output(process.stdout)
        output.until_count(1)
        append(path, "0\n")
        output.until_count(2)
        append(path, "7")  # the writer is stopped mid-line
        rest, _, status = interrupted(process)
    assert status == 0
    assert output.reports()[0]["max"] == 10.0
    final = json.loads(rest.splitlines()[-1])
    assert (final["count"], final["max"]) == (2, 20.0)


def test_the_clock_closes_a_window_and_later_lines_of_it_are_late(tmp_path):
    now = time.time()
    path = write(tmp_path / "app.log", [json.dumps({"t": now, "ms": 5})])
    args = ["--latency", "ms", "--time", "t", "--interval", "1s", "--grace", "0.5"]
    args += ["--follow", str(path), "--refresh", "0.1", "--format", "jsonl"]
    with summarize(*args) as process:
        output = Output(process.stdout)
        # No later line comes: the row is printed once the clock is past its window.
        output.until(lambda text: text.count("\n") == 1)
        # A line of that window, then one of the window of now, whose row shows
        # that both were read.
        lines = [{"t": now, "ms": 7}, {"t": time.time(), "ms": 9}]
        append(path, "".join(json.dumps(line) + "\n" for line in lines))
        output.until(lambda text: text.count("\n") == 2)
        rest, err, status = interrupted(process)
    assert status == 0
    rows = [(row["late"], row["count"], row["max"]) for row in output.reports()]
    assert rows == [(False, 1, 5.0), (False, 1, 9.0)]
    [late] = [json.loads(line) for line in rest.splitlines()]
    assert (late["late"], late["count"], late["max"]) == (True, 1, 7.0)
    assert "1 record came after their window had closed" in err


def test_standard_input_with_refresh_reports_while_the_pipe_is_open():
    with summarize("--refresh", "0.2", "--format", "jsonl", stdin=subprocess.PIPE) as process:
        output = Output(process.stdout)
        process.stdin.write(b"1\n2\n")
        process.stdin.flush()
        output.until_count(2)
        process.stdin.write(b"3\n")
        process.stdin.flush()
        output.until_count(3)
        process.stdin.close()
        rest = process.stdout.read().decode()
        assert process.wait(timeout=TIMEOUT) == 0
    final = json.loads((output.text + rest).splitlines()[-1])
    assert final["count"] == 3


@pytest.mark.parametrize("encode", [bytes, gzip.compress], ids=["plain", "gzip"])
def test_standard_input_with_refresh_is_read_to_the_end_of_the_pipe(encode):
    # The last line has no line break: at the end of the pipe it is whole all the same.
    result = subprocess.run(
        [sys.executable, "-m", "torvane", "summarize", "--refresh", "0.2", "--format", "jsonl"],
        input=encode(b"1\n2"),
        capture_output=True,
        timeout=TIMEOUT,
        check=False,
    )
    assert (result.returncode, result.stderr) == (0, b"")
    final = json.loads(result.stdout.splitlines()[-1])
    assert (final["count"], final["max"]) == (2, 2.0)


def test_ctrl_c_ends_compressed_standard_input_as_its_end_would():
    with summarize("--refresh", "0.2", "--format", "jsonl", stdin=subprocess.PIPE) as process:
        output = Output(process.stdout)
        # A gzip member cut before its end, as a stop leaves the decoder.
        process.stdin.write(gzip.compress(b"1\n2\n")[:-8])
        process.stdin.flush()
        output.until(lambda text: text.endswith("\n"))
        rest, err, status = interrupted(process)
    assert (status, err) == (0, "")
    assert json.loads((output.text + rest).splitlines()[-1])["version"] == 1


def test_the_signal_handlers_of_the_run_are_put_back(monkeypatch, capsys):
    reader, writer = os.pipe()
    os.write(writer, b"1\n2\n")
    os.close(writer)
    with open(reader, encoding="utf-8") as stdin:
        monkeypatch.setattr(sys, "stdin", stdin)
        handlers = [signal.getsignal(number) for number in (signal.SIGINT, signal.SIGTERM)]
        assert cli.main(["summarize", "--refresh", "1", "--format", "jsonl"]) == 0
    assert [signal.getsignal(number) for number in (signal.SIGINT, signal.SIGTERM)] == handlers
    assert json.loads(capsys.readouterr().out.splitlines()[-1])["count"] == 2


def ends_a_report(text):
    return text.endswith("\r\n") and text.rsplit("\r\n", 2)[-2].startswith("distinct")


def test_a_terminal_sees_the_report_redrawn_over_the_last_one():
    leader, follower = pty.openpty()
    with summarize("--refresh", "0.1", stdin=subprocess.PIPE, stdout=follower) as process:
        os.close(follower)
        output = Output(io.FileIO(leader, closefd=False))
        for count in (1, 2):
            process.stdin.write(b"%d\n" % count)
            process.stdin.flush()
            output.until(lambda text: f"count     {count}\r\n" in text and ends_a_report(text))
        process.stdin.close()
        output.until(lambda text: text.count("count") == text.count("distinct") > 2)
        assert process.wait(timeout=TIMEOUT) == 0
    os.close(leader)
    # Each report is drawn over the one before: up over its ten lines, and the rest of
    # the screen cleared; the final one is last.
    first, *redrawn = output.text.split("\x1b[10F\x1b[J")
    assert [report.count("\r\n") for report in [first, *redrawn]] == [10] * (1 + len(redrawn))
    assert redrawn[-1].startswith("count     2\r\n")
    assert "\x1b[2J" not in output.text


@pytest.fixture
def files(tmp_path):
    plain = write(tmp_path / "plain.log", ["1"])
    kinds = {
        "gzip": gzip.compress(b"1\n"),
        "zstd": b"\x28\xb5\x2f\xfd" + bytes(8),
        "parquet": b"PAR1" + bytes(8),
        "arrow": b"ARROW1" + bytes(8),
        "arrow-stream": b"\xff" * 4 + bytes(8),
    }
    for kind, data in kinds.items():
        (tmp_path / kind).write_bytes(data)
    return tmp_path, plain


@pytest.mark.parametrize(
    "args, message",
    [
        (["--follow"], "--follow reads a file that grows: standard input is read as it comes"),
        (["--follow", "-"], "--follow reads a file that grows: standard input is read as it comes"),
        (["--follow", "{plain}", "{plain}"], "--follow follows one file, not 2"),
        (["--follow", "{dir}/gzip"], "--follow reads plain text: {dir}/gzip is compressed input"),
        (["--follow", "{dir}/zstd"], "--follow reads plain text: {dir}/zstd is compressed input"),
        (
            ["--follow", "{dir}/parquet"],
            "--follow reads plain text: {dir}/parquet is Parquet input",
        ),
        (["--follow", "{dir}/arrow"], "--follow reads plain text: {dir}/arrow is Arrow input"),
        (
            ["--follow", "{dir}/arrow-stream"],
            "--follow reads plain text: {dir}/arrow-stream is Arrow stream input",
        ),
        (["--follow", "{dir}"], "--follow follows a regular file, which {dir} is not"),
        (["--follow", "{dir}/none"], "cannot read {dir}/none: No such file or directory"),
        (["--refresh", "1", "{plain}"], "--refresh needs --follow FILE or standard input"),
        (["--refresh", "1", "-", "{plain}"], "--refresh needs --follow FILE or standard input"),
        (
            ["--grace", "1", "--interval", "1s", "--time", "t", "--latency", "ms", "{plain}"],
            "--grace needs --follow FILE or standard input",
        ),
        (["--grace", "1", "--follow", "{plain}"], "--grace needs --interval"),
        (["--grace", "1"], "--grace needs --interval"),
    ],
)
def test_what_cannot_be_followed_is_refused_before_reading(files, capsys, args, message):
    directory, plain = files
    shown = [arg.format(dir=directory, plain=plain) for arg in args]
    assert cli.main(["summarize", *shown]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"torvane: {message.format(dir=directory)}")
    assert err.count("\n") == 1


@pytest.mark.parametrize(
    "args, message",
    [
        (["--refresh", "0"], "not a positive number of seconds: '0'"),
        (["--refresh", "nan"], "not a positive number of seconds: 'nan'"),
        (["--refresh", "inf"], "not a positive number of seconds: 'inf'"),
        (["--grace", "-1"], "not a number of seconds from 0: '-1'"),
        (["--grace", "soon"], "not a number of seconds from 0: 'soon'"),
    ],
)
def test_refresh_and_grace_are_numbers_of_seconds(capsys, args, message):
    with pytest.raises(SystemExit) as exited:
        cli.main(["summarize", *args])
    assert exited.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(message)


def test_following_a_file_for_long_keeps_memory_constant(tmp_path):
    """Many megabytes written while the file is followed, rotated now and then: the
    reader's memory stays that of a buffer and a line."""
    path = tmp_path / "app.log"
    block = b"".join(b"%0999d\n" % number for number in range(1_024))  # a megabyte
    blocks, rotate_every = 64, 8
    writer = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    written = 0

    def grow(caught_up):
        nonlocal writer, written
        if not caught_up:
            return
        if written == blocks:
            pace.stopping = True
            return
        if written and written % rotate_every == 0:
            os.close(writer)
            os.replace(path, tmp_path / "app.log.1")
            writer = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(writer, block)
        written += 1

    pace = Pace(0.0, grow)
    source = GrowingFile(str(path))
    stream = io.BufferedReader(LiveInput(source, pace, whole_lines=True))
    lines = raw_lines(stream, Progress(io.StringIO()))
    tracemalloc.start()
    try:
        count = sum(1 for line in lines if len(line) == 1_000)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
        source.close()
        os.close(writer)
    assert count == blocks * 1_024
    assert peak < 256 * 1_024
