"""The command line on generated and mutated input: whatever it reads, it ends
with a summary (exit status 0) or with one line on standard error (exit status 2),
never with a traceback."""

import csv
import io
import json
import math
import random
from datetime import UTC, datetime, timedelta, timezone

import hypothesis.strategies as st
import pytest
from fuzzing import FUZZ
from hypothesis import given

from torvane import cli
from torvane.cli import inputs

NUMBERS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(10**400), max_value=10**400),
    st.sampled_from([0.0, -0.0, 5e-324, 1e-310, 1e308, 1.0, 1e-9]),
)
NAMES = st.one_of(
    st.text(max_size=8), st.integers(), st.sampled_from(["\ud800", "a\udfff", "", None])
)
# Pieces that break or bend a line: quotes, separators, escapes, surrogates,
# spellings of numbers that are not numbers, bytes that are not UTF-8.
PIECES = st.sampled_from(
    [
        b'"',
        b",",
        b"{",
        b"}",
        b"[",
        b":",
        b"\\",
        b"\\ud800",
        b"\x00",
        b"\r",
        b"\n",
        b"1_0",
        "\uff11".encode(),
        b"nan",
        b"e999",
        b"\xe9",
        b"\xc3",
        b"\xef\xbb\xbf",
        b" ",
        b"-",
        b"0" * 400,
    ]
)


def number_line(value):
    return repr(value).encode()


def csv_line(value):
    return f"{len(repr(value))},{value!r}".encode()


# CSV of several columns, at any delimiter: names that hold delimiters, quotes and
# line breaks, and few enough of them that keys repeat and fill --max-keys.
CSV_NAMES = st.one_of(
    st.sampled_from(["a", "b", "c", "d", 'q"x', "s;t", "u|v", "w\tx", "y,z", ""]),
    st.text(max_size=4),
)
CSV_COLUMNS = ["id", "ms", "e", "u", "k"]
DELIMITERS = st.sampled_from([",", ";", "\t", "|"])


def csv_record(delimiter):
    def write(fields):
        text = io.StringIO()
        csv.writer(text, delimiter=delimiter, lineterminator="").writerow(fields)
        return text.getvalue().encode("utf-8", "surrogatepass")

    return st.tuples(st.integers(0, 99), NUMBERS.map(repr), CSV_NAMES, CSV_NAMES, CSV_NAMES).map(
        write
    )


def json_line(fields):
    return json.dumps(fields).encode()


JSON_FIELDS = st.fixed_dictionaries(
    {}, optional={"ms": NUMBERS, "e": NAMES, "u": NAMES, "k": st.sampled_from(["a", "b", "c", 7])}
)
JSON_VALUES = st.recursive(
    st.none() | st.booleans() | NUMBERS | st.text(max_size=4),
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3)
    ),
    max_leaves=6,
)
# Keys spelled with escapes, repeated keys (the last counts), values nested or
# of every type, NaN and Infinity, spaces of other scripts around the object.
KEYS = st.sampled_from(['"ms"', '"e"', '"u"', '"k"', '"m\\u0073"', '"\\u0065"', '"x"'])
EDGES = st.sampled_from(["", " ", "\t", "\x0c", "\x1f", "\xa0", "\u2028", "\u3000", "\ufeff"])


@st.composite
def json_objects(draw):
    ensure_ascii = draw(st.booleans())
    pairs = draw(st.lists(st.tuples(KEYS, st.one_of(NUMBERS, NAMES, JSON_VALUES)), max_size=5))
    separator = draw(st.sampled_from([", ", ",", " ,\t"]))
    body = separator.join(
        f"{key}: {json.dumps(value, ensure_ascii=ensure_ascii)}" for key, value in pairs
    )
    return f"{draw(EDGES)}{{{body}}}{draw(EDGES)}".encode("utf-8", "surrogatepass")


KINDS = {
    "numbers": (NUMBERS.map(number_line), [], []),
    "csv": (NUMBERS.map(csv_line), [b"id,ms"], ["--column", "ms"]),
    "csv without a header": (NUMBERS.map(csv_line), [], ["--no-header", "--column", "2"]),
    "json": (JSON_FIELDS.map(json_line), [], None),
    "json objects": (json_objects(), [], None),
}


@st.composite
def mutated(draw, lines):
    line = draw(st.one_of(lines, st.binary(max_size=30)))
    for position, piece in draw(st.lists(st.tuples(st.integers(0, 500), PIECES), max_size=3)):
        cut = position % (len(line) + 1)
        line = line[:cut] + piece + line[cut + draw(st.integers(0, 2)) :]
    return line


@st.composite
def csv_columns(draw):
    """(lines, header, arguments) of CSV with several columns at any delimiter."""
    delimiter = draw(DELIMITERS)
    header = draw(st.booleans())
    roles = draw(st.sets(st.sampled_from(["--event", "--unique", "--by"])))
    args = ["--delimiter", delimiter, *([] if header else ["--no-header"])]
    for option, column in zip(["--column", "--event", "--unique", "--by"], CSV_COLUMNS[1:]):
        if option == "--column" or option in roles:
            name = column if header else str(CSV_COLUMNS.index(column) + 1)
            args += [option, name]
    lines = [delimiter.join(CSV_COLUMNS).encode()] if header else []
    return csv_record(delimiter), lines, args


def max_keys(draw, args):
    return ["--max-keys", draw(st.sampled_from(["1", "2", "100"]))] if "--by" in args else []


@st.composite
def runs(draw):
    """(arguments, file contents) of one summarize run."""
    kind = draw(st.sampled_from([*sorted(KINDS), "csv columns"]))
    lines, header, args = draw(csv_columns()) if kind == "csv columns" else KINDS[kind]
    if args is None:
        fields = draw(
            st.lists(
                st.sampled_from(["--latency", "--event", "--unique", "--by"]),
                min_size=1,
                max_size=4,
                unique=True,
            ).filter(lambda fields: fields != ["--by"])
        )
        names = {"--latency": "ms", "--event": "e", "--unique": "u", "--by": "k"}
        args = [part for field in fields for part in (field, names[field])]
        if "--event" in fields and "--by" not in fields and draw(st.booleans()):
            args += ["--top", "3"]
    args = [
        *args,
        *max_keys(draw, args),
        *draw(st.sampled_from([[], ["--skip-bad"]])),
        *draw(st.sampled_from([[], ["--json"], ["--format", "jsonl"]])),
    ]
    args += ["--relative-accuracy", draw(st.sampled_from(["0.01", "0.3", "0.05"]))]
    body = draw(st.lists(st.one_of(lines, mutated(lines)), max_size=12))
    return args, b"\n".join(header + body) + draw(st.sampled_from([b"", b"\n"]))


@pytest.fixture
def small_limits(monkeypatch):
    # Small enough that generated lines reach them: overlong lines, and chunks
    # whose batch is refused and applied line by line.
    monkeypatch.setattr(inputs, "MAX_LINE_BYTES", 64)
    monkeypatch.setattr("torvane.cli.summarize.CHUNK_RECORDS", 3)


@FUZZ
@given(run=runs())
def test_any_input_ends_in_a_summary_or_one_line_of_error(small_limits, tmp_path, capsys, run):
    args, contents = run
    path = tmp_path / "in"
    path.write_bytes(contents)
    code = cli.main(["summarize", *args, str(path)])
    out, err = capsys.readouterr()
    if code == 0:
        # The skipped total, and for rows per key as JSON lines the ignored one.
        assert all(
            line.startswith(("torvane: skipped ", "torvane: ignored ")) for line in err.splitlines()
        )
        assert err.count("torvane: skipped ") <= 1
        assert err.count("torvane: ignored ") <= 1
        # A summary per key as JSON lines has a line per key, and here may have none.
        assert out or ("--by" in args and "jsonl" in args)
    else:
        assert code == 2
        assert err.startswith(f"torvane: {path}:")
        assert err.endswith("\n")
        assert err.count("\n") == 1
        assert out == ""


def summarize(monkeypatch, capsys, tmp_path, args, path, python_reader, jobs):
    """(exit status, stdout, stderr, saved state or None) of one run; a run by key
    or of windows is saved in binary, a failed run leaves nothing saved."""
    monkeypatch.setattr("torvane.cli.summarize.PYTHON_READER", python_reader)
    binary = "--by" in args or "--interval" in args
    state = tmp_path / ("state.tvb" if binary else "state.json")
    state.unlink(missing_ok=True)
    code = cli.main(["summarize", *args, "--jobs", str(jobs), "--save", str(state), str(path)])
    out, err = capsys.readouterr()
    # As bytes: the sign of a zero extreme is in the text, and lost once parsed.
    return code, out, err, state.read_bytes() if state.exists() else None


@FUZZ
@given(run=runs())
def test_the_native_reader_reads_every_input_as_the_python_reader_does(
    small_limits, monkeypatch, tmp_path, capsys, run
):
    args, contents = run
    path = tmp_path / "in"
    path.write_bytes(contents)
    expected = summarize(monkeypatch, capsys, tmp_path, args, path, True, 1)
    for jobs in (1, 2):
        assert summarize(monkeypatch, capsys, tmp_path, args, path, False, jobs) == expected


T0 = 1_797_345_600  # 2026-12-15T14:40:00Z
EPOCH = datetime(1970, 1, 1, tzinfo=UTC)


def rfc3339(micros, minutes=0, digits=6, separator="T", z="Z"):
    """The RFC 3339 text of a time, at an offset of `minutes`, its fraction cut
    or padded to `digits`."""
    local = (EPOCH + timedelta(microseconds=micros)).astimezone(
        timezone(timedelta(minutes=minutes))
    )
    fraction = f"{local.microsecond:06d}999"[:digits]
    offset = local.strftime("%z")
    offset = z if minutes == 0 and z else f"{offset[:3]}:{offset[3:]}"
    return f"{local:%Y-%m-%d}{separator}{local:%H:%M:%S}{'.' * bool(digits)}{fraction}{offset}"


@st.composite
def rfc3339_times(draw):
    return rfc3339(
        T0 * 1_000_000 + draw(st.integers(-600_000_000, 600_000_000)),
        draw(st.sampled_from([0, 60, -330, 23 * 60 + 59])),
        draw(st.sampled_from([0, 1, 3, 6, 9])),
        draw(st.sampled_from("Tt ")),
        draw(st.sampled_from(["Z", "z", ""])),
    )


# Times around T0, on and next to the boundaries of windows, and at the ends of
# the range.
SECONDS = st.one_of(
    st.integers(-10, 10).map(lambda k: T0 + 60 * k),
    st.floats(T0 - 600, T0 + 600),
    st.sampled_from(
        [
            T0 + 59.9999999,
            T0 - 1e-6,
            -1e-7,
            T0 + 0.5,
            -0.0,
            10**12,
            -(10**12) + 1,
            -62135596800,
            -62135596801,
            253402300799.999999,
            253402300800,
            1e300,
            5e-324,
        ]
    ),
)
BAD_TIMES = st.sampled_from(
    [
        True,
        None,
        "x",
        "2026-12-15T14:40:00",
        "2026-12-15T14:40:00.Z",
        "0000-01-01T00:00:00Z",
        "2026-02-29T00:00:00Z",
        "2026-12-15T14:39:60Z",
        "2026-12-15T14:40:00+24:00",
        [1],
        10**30,
        math.inf,
        math.nan,
    ]
)
CSV_TIMES = st.one_of(
    SECONDS.map(repr),
    st.decimals(T0 - 600, T0 + 600, places=9).map(str),
    rfc3339_times(),
    st.sampled_from([" 1797345600 ", "+17973456e2", "inf", "nan", "1e999", "1_0", "", "1e-9999"]),
    BAD_TIMES.map(str),
)
LATENCIES = st.one_of(st.integers(0, 1000), st.sampled_from([math.nan, math.inf, -1.0, 1e300]))


@st.composite
def window_runs(draw):
    """(arguments, file contents) of a run of windows: JSON lines or CSV, with
    times of every form, late, bad and missing ones, and mutated lines."""
    if draw(st.booleans()):
        args = ["--latency", "ms", "--event", "e"]
        time = st.one_of(SECONDS, rfc3339_times(), BAD_TIMES)
        fields = st.fixed_dictionaries(
            {"ms": LATENCIES, "e": st.sampled_from(["a", "b"])}, optional={"t": time}
        )
        # Seconds with more digits than a double holds, read from their text.
        precise = st.tuples(LATENCIES, st.decimals(T0 - 600, T0 + 600, places=12)).map(
            lambda pair: b'{"ms": %s, "t": %s}' % (json_line(pair[0]), str(pair[1]).encode())
        )
        lines, header = st.one_of(fields.map(json_line), precise), []
    else:
        args = ["--column", "ms"]
        lines = st.tuples(LATENCIES.map(repr), CSV_TIMES).map(lambda row: ",".join(row).encode())
        header = [b"ms,t"]
    args += [
        *("--time", "t", "--interval", draw(st.sampled_from(["1m", "7s", "500ms", "1d", "1"]))),
        *draw(st.sampled_from([[], ["--skip-bad"]])),
        *draw(st.sampled_from([[], ["--json"], ["--format", "jsonl"], ["--format", "csv"]])),
    ]
    body = draw(st.lists(st.one_of(lines, lines, mutated(lines)), max_size=12))
    return args, b"\n".join(header + body) + b"\n"


@FUZZ
@given(run=window_runs())
def test_the_native_reader_routes_windows_as_the_python_reader_does(
    monkeypatch, tmp_path, capsys, run
):
    monkeypatch.setattr(inputs, "MAX_LINE_BYTES", 100)
    args, contents = run
    path = tmp_path / "in"
    path.write_bytes(contents)
    expected = summarize(monkeypatch, capsys, tmp_path, args, path, True, 1)
    for jobs in (1, 2, 3):
        assert summarize(monkeypatch, capsys, tmp_path, args, path, False, jobs) == expected


def long_input(kind, seed):
    """Some megabytes of records with bad, blank, overlong and mutated lines
    among them, CSV records that span lines, and a run of latencies of one key
    each in a bin of its own, which its log refuses past its bound: enough lines
    that the native reader splits them between threads and batches."""
    rng = random.Random(seed)
    lines = [b"id,note,ms,t"] if kind.startswith("csv") else []
    odd = [
        b"",
        b"x",
        b"\xff",
        b"  \t",
        b"1" * 300,
        b'{"ms": NaN, "e": "n", "u": 1}',
        b"1e999",
        b'{"ms": 1, "e": "\\ud800"}',
        b'{"ms": 1, "e": 7, "u": "\\u00e9"}',
        b'7,"a\nb",3',
        b'8,"open',
        b'9,"x""y",4',
        b"10,,",
        b"\xef\xbb\xbf5",
        b"\r",
        b'{"ms": 2',
        b"nan",
        b'{"ms": 1, "t": "2026-12-15T14:40:00"}',
        b'{"ms": 1, "t": 1e12}',
        b"11,n,1,x",
    ]
    for number in range(60_000):
        latency = round(rng.lognormvariate(3, 1), 3)
        key = rng.randrange(40)
        # Ten minutes of times, some late, some as RFC 3339 text.
        micros = T0 * 1_000_000 + number * 10_000 - 120_000_000 * (rng.random() < 0.01)
        time = micros / 1e6 if rng.random() < 0.9 else rfc3339(micros, rng.choice([0, 60]))
        if 30_000 <= number < 31_100:
            latency, key = 1.03 ** (number - 30_000), 1
        if rng.random() < 0.002:
            lines.append(rng.choice(odd))
        elif kind == "numbers":
            lines.append(str(latency).encode())
        elif kind.startswith("csv"):
            lines.append(f"{number},n{key % 7},{latency},{time}".encode())
        else:
            fields = {"ms": latency, "e": f"/api/{key}", "u": rng.randrange(5000), "t": time}
            lines.append(json.dumps(fields).encode())
    text = b"\n".join(lines) + b"\n"
    # CSV at another delimiter: the same records, and the odd lines bent alike.
    return text.replace(b",", kind.encode()[3:]) if kind.startswith("csv") else text


def spread_input(kind, seed):
    """Latencies in a window of a few hundred bins (at an accuracy of 0.001) that
    climbs over two orders of magnitude: each thread's share of a batch fits a
    log of its own, but the run's log fills, so that merging one is refused and
    its lines are applied in order. Then a stretch of values each in a bin of its
    own, more than a share's log holds. Zeros of both signs are the extremes on
    one side; among them, rarely, non-finite, refused (too coarse for the
    accuracy) and bad lines."""
    rng = random.Random(seed)
    sign = -1 if kind == "spread-csv" else 1
    odd = [b"nan", b"inf", b"-inf", b"1.37e-321", b"x"]
    lines = [b"ms"] if kind == "spread-csv" else []
    count = 60_000
    for number in range(count):
        if rng.random() < 0.0005:
            lines.append(rng.choice(odd))
        elif rng.random() < 0.001:
            lines.append(rng.choice([b"0", b"-0.0", b"0.0", b"-0"]))
        elif 40_000 <= number < 45_000:
            lines.append(repr(sign * 1e6 * 1.0025 ** (number - 40_000)).encode())
        else:
            latency = sign * math.exp(4 * number / count + rng.uniform(-0.1, 0.1))
            lines.append(repr(latency).encode())
    return b"\n".join(lines) + b"\n"


@pytest.mark.parametrize(
    "kind, args",
    [
        ("spread", ["--relative-accuracy", "0.001"]),
        ("spread-csv", ["--column", "ms", "--relative-accuracy", "0.001"]),
        ("numbers", []),
        ("csv,", ["--column", "ms"]),
        ("json", ["--latency", "ms", "--event", "e", "--unique", "u", "--top", "5"]),
        ("json", ["--latency", "ms", "--event", "e", "--unique", "u"]),
        ("json", ["--latency", "ms", "--unique", "u", "--by", "e", "--max-keys", "25"]),
        ("csv,", ["--column", "ms", "--unique", "id", "--by", "note", "--max-keys", "5"]),
        ("csv;", ["--column", "ms", "--event", "note", "--unique", "id", "--delimiter", ";"]),
        ("csv\t", ["--column", "ms", "--by", "note", "--delimiter", "\t"]),
        ("json", ["--latency", "ms", "--event", "e", "--time", "t", "--interval", "10s"]),
        ("csv;", ["--column", "ms", "--time", "t", "--interval", "1m", "--delimiter", ";"]),
    ],
)
@pytest.mark.parametrize("skip_bad", [True, False])
def test_threads_and_batches_read_a_long_input_as_one_python_reader(
    monkeypatch, tmp_path, capsys, kind, args, skip_bad
):
    monkeypatch.setattr(inputs, "MAX_LINE_BYTES", 200)
    path = tmp_path / "in"
    make = spread_input if kind.startswith("spread") else long_input
    path.write_bytes(make(kind, seed=len(kind)))
    args = [*args, "--json", *(["--skip-bad"] if skip_bad else [])]
    expected = summarize(monkeypatch, capsys, tmp_path, args, path, True, 1)
    assert expected[0] == (0 if skip_bad else 2)
    for jobs in (1, 2, 3):
        assert summarize(monkeypatch, capsys, tmp_path, args, path, False, jobs) == expected
