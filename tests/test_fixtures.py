"""Saved states of format version 1, written once by tests/data/make_fixtures.py
and never regenerated: both backends must keep loading them, save them back
unchanged and answer every recorded query exactly as recorded."""

import gzip
import json
from pathlib import Path

import pytest

from torvane import StreamLog
from torvane.facade import _PythonStreamLog

DATA = Path(__file__).parent / "data"
FIXTURES = ["v1_empty.json", "v1_typical.json", "v1_largest.json.gz", "v1_finest.json",
            "v1_saturated.json"]


def load(name):
    path = DATA / name
    text = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
    return json.loads(text)


def as_recorded(answer):
    """The answer as JSON gave it back: tuples become lists."""
    return json.loads(json.dumps(answer))


@pytest.mark.parametrize("backend", [StreamLog, _PythonStreamLog], ids=["cpp", "python"])
@pytest.mark.parametrize("name", FIXTURES)
def test_saved_state_loads_and_answers_as_recorded(name, backend):
    fixture = load(name)
    log = backend.from_dict(fixture["state"])
    assert log.to_dict() == fixture["state"]
    for method, args, recorded in fixture["answers"]:
        assert as_recorded(getattr(log, method)(*args)) == recorded, (method, args)
