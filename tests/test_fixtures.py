"""Saved states of format version 1, dictionaries and binary states, written once by
tests/data/make_fixtures.py and make_binary_fixtures.py and never regenerated: both
backends must keep loading them, save them back unchanged and answer every recorded
query exactly as recorded."""

import gzip
import json
from pathlib import Path

import pytest

from torvane import CountMinSketch, DDSketch, HyperLogLog, StreamLog
from torvane.facade import _PythonStreamLog

DATA = Path(__file__).parent / "data"
FIXTURES = [
    "v1_empty.json",
    "v1_typical.json",
    "v1_largest.json.gz",
    "v1_finest.json",
    "v1_saturated.json",
]


def load(name):
    path = DATA / name
    text = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
    return json.loads(text)


def as_recorded(answer):
    """The answer as JSON gave it back: tuples become lists."""
    return json.loads(json.dumps(answer))


@pytest.mark.parametrize("name", FIXTURES)
def test_saved_state_loads_and_answers_as_recorded(name, backend):
    fixture = load(name)
    log = backend.from_dict(fixture["state"])
    assert log.to_dict() == fixture["state"]
    for method, args, recorded in fixture["answers"]:
        assert as_recorded(getattr(log, method)(*args)) == recorded, (method, args)


# ---- binary states ---------------------------------------------------------------------
#
# Written once by tests/data/make_binary_fixtures.py: NAME.tvb and the answers the
# object restored from it gave, NAME.answers.json.

BINARY_CLASSES = {
    "stream_log": StreamLog,
    "ddsketch": DDSketch,
    "hyperloglog": HyperLogLog,
    "count_min_sketch": CountMinSketch,
}
BINARY_FIXTURES = sorted(path.stem for path in DATA.glob("bin1_*.tvb"))


def binary_backends(name):
    kind = next(kind for kind in BINARY_CLASSES if name.startswith(f"bin1_{kind}_"))
    cls = BINARY_CLASSES[kind]
    return [cls, _PythonStreamLog] if cls is StreamLog else [cls]


def test_the_binary_fixtures_are_all_there():
    assert len(BINARY_FIXTURES) == 14


@pytest.mark.parametrize("name", BINARY_FIXTURES)
def test_binary_state_loads_writes_back_and_answers_as_recorded(name):
    data = (DATA / f"{name}.tvb").read_bytes()
    recorded = json.loads((DATA / f"{name}.answers.json").read_text())
    for backend in binary_backends(name):
        obj = backend.from_bytes(data)
        assert obj.to_bytes() == data
        for method, args, answer in recorded:
            assert as_recorded(getattr(obj, method)(*args)) == answer, (backend, method, args)
