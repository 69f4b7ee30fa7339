"""What the command-line tests share: input files and their compressed forms."""

import json
import struct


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
