"""What the command-line tests share: input files and their compressed forms, and
runs on each reader."""

import json
import struct

import pytest

from torvane.cli import summarize

T0 = 1_797_345_600  # 2026-12-15T14:40:00Z

READERS = ("python", "native")


def write(path, lines):
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    return path


def json_lines(requests):
    return [json.dumps(request) for request in requests]


def zstd(data):
    import pyarrow

    return pyarrow.compress(data, codec="zstd", asbytes=True)


def pzstd(data, variant=0):
    """zstd behind a skippable frame (one of sixteen magic numbers, by its
    variant), as pzstd writes it: the frame holds the size of what follows."""
    packed = zstd(data)
    return struct.pack("<III", 0x184D2A50 + variant, 4, len(packed)) + packed


@pytest.fixture
def on_both_readers(run, monkeypatch):
    """Runs the command line on the native reader and on the Python reader that it
    is held to, checks that both give the same, and gives that: (exit status,
    stdout, stderr)."""

    def on_both_readers(*args, stdin=b""):
        results = {}
        for reader in READERS:
            monkeypatch.setattr(summarize, "PYTHON_READER", reader == "python")
            results[reader] = run(*args, stdin=stdin)
        assert results["python"] == results["native"]
        return results["native"]

    return on_both_readers
