import json
import re

import pytest
from states import DELETE, changed

from torvane import StreamLog
from torvane._json_state import MAX_STATE_BYTES, parse
from torvane.facade import _PythonStreamLog


def busy_log(backend=StreamLog):
    log = backend(0.01, 4, 4, 2)
    log.add_batch([0.0, -3.5, 1.25, 7.0, 10.5])
    log.add_event("checkout", 3)
    log.add_unique("user-7")
    return log


def state_text(*changes):
    return json.dumps(changed(busy_log().to_dict(), *changes))


class TestRoundTrip:
    @pytest.mark.parametrize("make", [lambda backend: backend(), busy_log])
    def test_from_json_of_to_json_is_the_same_log(self, backend, make):
        log = make(backend)
        text = log.to_json()
        assert json.loads(text) == log.to_dict()
        for data in (text, text.encode(), bytearray(text.encode())):
            restored = backend.from_json(data)
            assert type(restored) is backend
            assert restored.to_dict() == log.to_dict()
            assert restored.to_bytes() == log.to_bytes()

    def test_both_backends_write_the_same_compact_text(self):
        text = busy_log().to_json()
        assert busy_log(_PythonStreamLog).to_json() == text
        assert json.dumps(json.loads(text), separators=(",", ":")) == text

    def test_indented_json_of_a_state_is_read(self, backend):
        log = busy_log(backend)
        restored = backend.from_json(json.dumps(log.to_dict(), indent=2))
        assert restored.to_dict() == log.to_dict()

    def test_keyword_data(self, backend):
        assert backend.from_json(data="{" + backend().to_json()[1:]) == backend()


# Each hostile text and the message of its refusal, the same on both backends.
REFUSED_TEXTS = [
    ("[]", "the JSON is not an object"),
    ("null", "the JSON is not an object"),
    ("", "Expecting value: line 1 column 1 (char 0)"),
    ('{"total": 0', "Expecting ',' delimiter: line 1 column 12 (char 11)"),
    (
        b'{"total": "\xff"}',
        "'utf-8' codec can't decode byte 0xff in position 11: invalid start byte",
    ),
    ("[" + "0," * 2_300_000 + "0]", "more values than a saved state holds"),
    ("[" + "[]," * 1_100_000 + "[]]", "more values than a saved state holds"),
    ("{" * 7 + "}" * 7, "more values than a saved state holds"),
    # Not JSON, though Python's parser takes it: to_json writes neither.
    (state_text().replace('"alpha": 0.01', '"alpha": NaN'), "NaN is not JSON"),
    (state_text().replace('"max": 10.5', '"max": Infinity'), "Infinity is not JSON"),
    (
        json.dumps(StreamLog().to_dict()).replace('"min": null', '"min": -Infinity'),
        "-Infinity is not JSON",
    ),
    # A key given twice: which one the state meant is unknown.
    (
        state_text().replace('"total": 8', '"total": 9, "total": 8'),
        'key "total" is given more than once',
    ),
    (
        state_text().replace('"positive": {', '"positive": {"12": 5, '),
        'key "12" is given more than once',
    ),
    # Within the bounds, deeper than the parser goes.
    (
        "[" * 1_000_001,
        "maximum recursion depth exceeded while decoding a JSON array from a unicode string",
    ),
    ("{}", "missing key total"),
    (state_text((["x"], 1)), 'unknown key "x"'),
    (state_text((["latency", "x"], 1)), 'unknown key "x" in latency'),
    (state_text((["events", "table"], DELETE)), "missing key events.table"),
    (state_text((["total"], -1)), "total must be an integer from 0 to 2^64-1, not -1"),
    (state_text((["total"], 2**64)), f"total must be an integer from 0 to 2^64-1, not {2**64}"),
    (state_text((["deterministic"], 0)), "deterministic must be true or false, not 0"),
    (state_text((["latency", "alpha"], "0.01")), 'latency.alpha must be a number, not "0.01"'),
    (
        state_text((["latency", "count"], -1)),
        "latency.count must be an integer from 0 to 2^64-1, not -1",
    ),
    (
        state_text((["latency", "count"], 5.0)),
        "latency.count must be an integer from 0 to 2^64-1, not 5.0",
    ),
    (state_text((["latency", "max"], None)), "latency.max must be a number, not null"),
    (state_text((["latency", "min"], DELETE)), "missing key latency.min"),
    (state_text((["latency", "negative"], [])), "latency.negative must be an object, not []"),
    (
        state_text((["latency", "positive", "7"], True)),
        'latency.positive["7"] must be an integer from -2^63 to 2^63-1, not true',
    ),
    (state_text((["uniques"], "x" * 50)), f'uniques must be an object, not "{"x" * 39}...'),
    (
        state_text((["uniques", "precision"], 256)),
        "uniques.precision must be an integer from 0 to 255, not 256",
    ),
    (
        state_text((["uniques", "registers", 3], 2**31)),
        f"uniques.registers[3] must be an integer from -2^31 to 2^31-1, not {2**31}",
    ),
    (state_text((["events", "table"], "x")), 'events.table must be a list, not "x"'),
    (
        state_text((["events", "table", 1, 2], 1.5)),
        "events.table[1][2] must be an integer from -2^63 to 2^63-1, not 1.5",
    ),
    # Well typed, refused by from_dict.
    (state_text((["total"], 1)), "StreamLog total does not match latency and event totals"),
    (
        state_text((["events", "width"], 10**6)),
        "CountMinSketch dimensions exceed bounded capacity",
    ),
    (state_text((["version"], 2)), "Unsupported state version: 2"),
    # Kept by from_dict, refused by the binary reader: the requests take 10.5 at most.
    (
        state_text((["latency", "max"], 100.0)),
        "DDSketch restored extrema lie outside the outermost bins",
    ),
]


@pytest.mark.parametrize("text, message", REFUSED_TEXTS, ids=range(len(REFUSED_TEXTS)))
def test_a_refusal_names_what_is_wrong(backend, text, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        backend.from_json(text)


def test_from_dict_keeps_the_extremes_that_from_json_refuses(backend):
    state = json.loads(state_text((["latency", "max"], 100.0)))
    assert backend.from_dict(state).to_dict()["latency"]["max"] == 100.0


@pytest.mark.parametrize("data", [None, 7, memoryview(b"{}"), {"total": 0}])
def test_other_types_are_refused(backend, data):
    message = f"a JSON state is str, bytes or bytearray, not {type(data).__name__}"
    with pytest.raises(TypeError, match=f"^{message}$"):
        backend.from_json(data)


def test_the_largest_state_indented_is_within_the_bounds():
    # A million counters, each in a row of its own, and every register.
    state = StreamLog(0.01, 18, 1, 1_000_000).to_dict()
    state["events"]["table"] = [[-(2**63)]] * 1_000_000
    text = json.dumps(state, indent=2)
    assert len(text) <= MAX_STATE_BYTES
    assert parse(text) == state
