"""The files of the command line: saved states checked on load, written safely."""

import json
import os
import random
import stat
import struct
from pathlib import Path

import hypothesis.strategies as st
import pytest
from fuzzing import FUZZ
from hypothesis import given

from torvane import StreamLog, cli
from torvane._pure.crc32c import crc32c
from torvane.cli import state_files, summarize
from torvane.cli.summary_states import read_summary

# A couple of values per sketch, with settings that keep the file small.
SMALL = ["--hll-precision", "4", "--cms-width", "4", "--cms-depth", "2"]
REQUESTS = [{"ms": 1.5 * i, "e": f"e{i % 3}", "u": i % 5} for i in range(1, 8)]
FIELDS = ["--latency", "ms", "--event", "e", "--unique", "u"]
IS_ROOT = os.geteuid() == 0
NOBODY = 65534


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "in.jsonl"
    path.write_text("".join(json.dumps(request) + "\n" for request in REQUESTS))
    return path


@pytest.fixture
def saved(run, source, tmp_path):
    """Saves the summary of the requests with the settings given; returns the path."""

    def saved(name, *settings):
        path = tmp_path / name
        assert run("summarize", *FIELDS, *settings, "--save", path, source)[0] == 0
        return path

    return saved


def log_of_requests(*settings):
    log = StreamLog(*settings)
    for request in REQUESTS:
        log.add_latency(request["ms"])
        log.add_event(request["e"])
        log.add_unique(request["u"])
    return log


def entries(directory):
    return sorted(os.listdir(directory))


class TestTargetCheckedBeforeReading:
    # The input has a bad first line: a target checked only at the end would be
    # reported after that line instead.
    @pytest.mark.parametrize(
        "name, make, problem",
        [
            ("absent/s.json", None, "No such file or directory"),
            ("in.jsonl/s.json", None, "Not a directory"),
            ("base.json/", None, "not a file name"),
            ("dir", lambda path: path.mkdir(), "not a regular file"),
            ("fifo", os.mkfifo, "not a regular file"),
            (
                "link.json",
                lambda path: path.symlink_to(path.parent / "real.json"),
                "a symbolic link (name the file it points to)",
            ),
        ],
    )
    @pytest.mark.parametrize("command", ["summarize", "merge"])
    def test_a_target_that_cannot_be_written_is_refused_first(
        self, run, saved, tmp_path, name, make, problem, command
    ):
        state = saved("state.json")
        target = tmp_path / name
        if make is not None:
            make(target)
        before = entries(tmp_path)
        args = {
            "summarize": ["summarize", "--save", f"{tmp_path}/{name}"],
            "merge": ["merge", state, tmp_path / "absent.json", "-o", f"{tmp_path}/{name}"],
        }[command]
        assert run(*args, stdin=b"bad line\n") == (
            2,
            "",
            f"torvane: cannot write {tmp_path}/{name}: {problem}\n",
        )
        assert entries(tmp_path) == before

    def test_a_directory_that_refuses_new_files_is_found_before_reading(
        self, run, tmp_path, monkeypatch
    ):
        real_open = os.open

        def read_only_directory(path, flags, *args):
            if flags & os.O_CREAT:
                raise PermissionError(13, "Permission denied")
            return real_open(path, flags, *args)

        monkeypatch.setattr(os, "open", read_only_directory)
        assert run("summarize", "--save", tmp_path / "s.json", stdin=b"bad line\n") == (
            2,
            "",
            f"torvane: cannot write {tmp_path / 's.json'}: Permission denied\n",
        )

    @pytest.mark.parametrize("failing", ["fsync", "replace", "write"])
    def test_a_failed_save_still_prints_the_summary_and_leaves_no_temporary(
        self, run, source, tmp_path, monkeypatch, failing
    ):
        target = tmp_path / "state.json"
        target.write_text("old")
        expected = run("summarize", *FIELDS, source)
        before = entries(tmp_path)

        def no_space(*args, **kwargs):
            raise OSError(28, "No space left on device")

        monkeypatch.setattr(os, failing, no_space)
        code, out, err = run("summarize", *FIELDS, "--save", target, source)
        assert (code, out) == (2, expected[1])
        assert err == f"torvane: cannot write {target}: No space left on device\n"
        assert target.read_text() == "old"
        assert entries(tmp_path) == before


class TestWriting:
    @pytest.mark.parametrize(
        "owner",
        [
            os.geteuid(),
            pytest.param(
                NOBODY, marks=pytest.mark.skipif(not IS_ROOT, reason="needs root to chown")
            ),
        ],
    )
    def test_never_writes_through_a_symbolic_link(self, run, saved, tmp_path, owner):
        # In a shared directory another user plants the link; following it would
        # replace whatever file it names.
        victim = tmp_path / "victim"
        victim.write_text("precious")
        victim.chmod(0o600)
        link = tmp_path / "state.json"
        link.symlink_to(victim)
        os.lchown(link, owner, -1)
        state = saved("other.json")
        for args in (["summarize", "--save", link], ["merge", state, "-o", link]):
            assert run(*args)[::2] == (
                2,
                f"torvane: cannot write {link}: a symbolic link (name the file it points to)\n",
            )
        assert victim.read_text() == "precious"
        assert link.is_symlink()
        assert stat.S_IMODE(victim.stat().st_mode) == 0o600

    @pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
    def test_a_replaced_file_keeps_its_mode(self, run, saved, tmp_path, mode):
        target = tmp_path / "state.json"
        target.write_text("old")
        target.chmod(mode)
        assert run("summarize", "--save", target)[0] == 0
        assert stat.S_IMODE(target.stat().st_mode) == mode
        assert run("merge", saved("other.json"), "-o", target)[0] == 0
        assert stat.S_IMODE(target.stat().st_mode) == mode

    @pytest.mark.skipif(not IS_ROOT, reason="needs root to chown")
    def test_a_file_replaced_by_root_keeps_its_owner(self, run, tmp_path):
        target = tmp_path / "state.json"
        target.write_text("old")
        os.chown(target, NOBODY, NOBODY)
        assert run("summarize", "--save", target)[0] == 0
        status = target.stat()
        assert (status.st_uid, status.st_gid) == (NOBODY, NOBODY)

    @pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600), (0o000, 0o644)])
    def test_a_new_file_is_0644_less_the_umask(self, run, tmp_path, umask, mode):
        old = os.umask(umask)
        try:
            assert run("summarize", "--save", tmp_path / "s.json")[0] == 0
        finally:
            os.umask(old)
        assert stat.S_IMODE((tmp_path / "s.json").stat().st_mode) == mode

    def test_syncs_the_directory_after_the_rename(self, run, tmp_path, monkeypatch):
        events = []
        real_fsync, real_replace = os.fsync, os.replace

        def fsync(descriptor):
            kind = "directory" if stat.S_ISDIR(os.fstat(descriptor).st_mode) else "file"
            events.append(f"fsync {kind}")
            real_fsync(descriptor)

        def replace(*args):
            events.append("rename")
            real_replace(*args)

        monkeypatch.setattr(os, "fsync", fsync)
        monkeypatch.setattr(os, "replace", replace)
        assert run("summarize", "--save", tmp_path / "s.json")[0] == 0
        assert events == ["fsync file", "rename", "fsync directory"]


class TestSizes:
    def test_a_save_that_could_not_be_read_back_is_refused_before_reading(self, run, tmp_path):
        code, out, err = run(
            "summarize", "--cms-width", 250_000, "--save", tmp_path / "w.json", stdin=b"bad line\n"
        )
        assert (code, out) == (2, "")
        assert err == (
            "torvane: --save: a saved state holds at most 1,000,000 event counters, "
            "not --cms-width × --cms-depth = 1,250,000\n"
        )
        assert entries(tmp_path) == []

    def test_the_largest_table_a_state_holds_saves_and_loads(self, run, tmp_path):
        path = tmp_path / "w.json"
        assert (
            run(
                "summarize",
                "--cms-width",
                1_000_000,
                "--cms-depth",
                1,
                "--save",
                path,
                stdin=b"1\n",
            )[0]
            == 0
        )
        assert run("show", "--json", path)[0] == 0

    @pytest.mark.parametrize("width, depth", [(4_000_000_000, 5), (2**60, 1), (2**64 - 1, 2)])
    def test_tables_larger_than_the_machine_are_refused_in_one_line(self, run, width, depth):
        assert run("summarize", "--cms-width", width, "--cms-depth", depth) == (
            2,
            "",
            f"torvane: invalid sketch settings: {width * depth:,} event counters "
            "(--cms-width × --cms-depth) need more memory than this machine has\n",
        )

    def test_an_allocation_that_fails_is_refused_in_one_line(self, run, monkeypatch):
        def no_memory(*args):
            raise MemoryError("std::bad_alloc")

        monkeypatch.setattr(summarize, "StreamLog", no_memory)
        assert run("summarize", "--cms-width", 4_000_000) == (
            2,
            "",
            "torvane: invalid sketch settings: not enough memory for 20,000,000 event "
            "counters (--cms-width × --cms-depth)\n",
        )

    def test_the_largest_valid_state_fits_the_limit_even_indented(self):
        # Every value at its longest text; a million rows of one counter each.
        longest_float = -1.7976931348623157e308
        state = {
            "checksum": "sha256:" + "f" * 64,
            "version": 1,
            "total": 2**64 - 1,
            "deterministic": False,
            "latency": {
                "alpha": 1.0000000000000002e-06,
                "zero_count": -(2**63),
                "count": 2**64 - 1,
                "min": longest_float,
                "max": longest_float,
                "positive": {str(-(2**31) + i): -(2**63) for i in range(1024)},
                "negative": {str(-(2**31) + i): -(2**63) for i in range(1024)},
            },
            "uniques": {"precision": 18, "registers": [47] * 2**18},
            "events": {
                "width": 1,
                "depth": 1_000_000,
                "total": -(2**63),
                "table": [[-(2**63)]] * 1_000_000,
            },
        }
        assert len(json.dumps(state, indent=2)) <= state_files.MAX_STATE_BYTES

    def test_a_file_larger_than_any_state_is_refused_before_parsing(
        self, run, tmp_path, monkeypatch
    ):
        path = tmp_path / "big.json"
        with open(path, "wb") as file:  # sparse: no disk space taken
            file.truncate(state_files.MAX_STATE_BYTES + 1)
        monkeypatch.setattr(json, "loads", None)
        limit = state_files.MAX_STATE_BYTES
        assert run("show", path) == (
            2,
            "",
            f"torvane: {path}: {limit + 1:,} bytes, larger than "
            f"any saved state (at most {limit:,} bytes)\n",
        )
        assert run("show", "/dev/zero") == (
            2,
            "",
            f"torvane: /dev/zero: larger than any saved state (at most {limit:,} bytes)\n",
        )

    @pytest.mark.parametrize(
        "text", ["[" + "[]," * 1_100_000 + "[]]", "[" + "0," * 2_300_000 + "0]"]
    )
    def test_more_values_than_a_state_holds_are_refused_before_parsing(
        self, run, tmp_path, monkeypatch, text
    ):
        path = tmp_path / "padded.json"
        path.write_text(text)
        monkeypatch.setattr(json, "loads", None)
        assert run("show", path) == (
            2,
            "",
            f"torvane: {path}: not a saved state: more values than a saved state holds\n",
        )


class TestIntegrity:
    def flips_refused(self, run, path, positions):
        data = path.read_bytes()
        accepted = []
        for bit in positions:
            flipped = bytearray(data)
            flipped[bit // 8] ^= 1 << bit % 8
            path.write_bytes(flipped)
            code, _, err = run("show", path)
            if code != 2 or err.count("\n") != 1:
                accepted.append(bit)
        path.write_bytes(data)
        return accepted

    @pytest.mark.parametrize("name", ["s.json", "s.tvb"])
    def test_every_single_bit_flip_of_a_small_state_is_refused(self, run, saved, name):
        path = saved(name, *SMALL)
        assert self.flips_refused(run, path, range(8 * path.stat().st_size)) == []
        assert run("show", path)[0] == 0

    @pytest.mark.parametrize("name", ["s.json", "s.tvb"])
    def test_random_single_bit_flips_of_a_default_state_are_refused(self, run, saved, name):
        path = saved(name)
        bits = random.Random(11).sample(range(8 * path.stat().st_size), 1000)
        assert self.flips_refused(run, path, bits) == []

    def test_a_changed_state_is_refused_until_its_checksum_is_removed(self, run, saved):
        path = saved("s.json", *SMALL)
        state = json.loads(path.read_text())
        path.write_text(json.dumps(state, indent=2))
        assert run("show", path)[::2] == (
            2,
            f"torvane: {path}: checksum mismatch: the file was damaged "
            'or changed after it was written (remove its "checksum" '
            "key to read a changed state)\n",
        )
        del state["checksum"]
        path.write_text(json.dumps(state, indent=2))
        assert run("show", path)[0] == 0

    @pytest.mark.parametrize(
        "change, problem",
        [
            (lambda s: s.update(checksun="sha256:" + "0" * 64), 'unknown key "checksun"'),
            (
                lambda s: s["latency"].update(alphb=s["latency"].pop("alpha")),
                "missing key latency.alpha",
            ),
            (lambda s: s["events"].update(extra=1), 'unknown key "extra" in events'),
            (lambda s: s.pop("deterministic"), "missing key deterministic"),
        ],
    )
    def test_keys_must_be_those_of_a_state(self, run, saved, change, problem):
        # A file without a checksum is read only when its keys are a state's: a
        # damaged key name is not silently ignored.
        path = saved("s.json", *SMALL)
        state = json.loads(path.read_text())
        del state["checksum"]
        change(state)
        path.write_text(json.dumps(state))
        assert run("show", path)[::2] == (2, f"torvane: {path}: saved state refused: {problem}\n")

    def test_a_state_written_by_the_library_loads(self, run, tmp_path):
        path = tmp_path / "s.json"
        log = log_of_requests()
        path.write_text(json.dumps(log.to_dict(), indent=4))
        assert run("show", "--json", path)[0] == 0
        assert json.loads(run("show", "--json", path)[1])["count"] == log.latency_count()

    def test_merge_refuses_a_file_given_twice_unless_allowed(self, run, saved, tmp_path):
        path = saved("a.json")
        (tmp_path / "hard.json").hardlink_to(path)
        for again in (path, tmp_path / "hard.json"):
            assert run("merge", path, saved("b.json"), again, "-o", tmp_path / "out.json") == (
                2,
                "",
                f"torvane: cannot merge {again}: the same file as {path}, whose counts it would "
                "add again (--allow-duplicates merges it anyway)\n",
            )
        assert not (tmp_path / "out.json").exists()
        assert (
            run("merge", "--allow-duplicates", path, path, path, "-o", tmp_path / "out.json")[0]
            == 0
        )
        assert json.loads(run("show", "--json", tmp_path / "out.json")[1])["count"] == 3 * len(
            REQUESTS
        )


class TestBothForms:
    @pytest.mark.parametrize("name", ["s", "s.tvb", "s.JSON", "s.json.bak"])
    def test_a_state_is_saved_binary_unless_its_name_ends_in_json(self, saved, name):
        state = json.loads(saved("s.json", *SMALL).read_text())
        assert state.pop("checksum").startswith("sha256:")
        # The binary state keeps the names of the events beside the log; JSON, the log.
        binary = read_summary(saved(name, *SMALL).read_bytes())
        assert binary.log.to_bytes() == StreamLog.from_dict(state).to_bytes()
        assert binary.names.total == binary.log.total_events() - binary.log.latency_count()

    def test_both_forms_show_the_same_summary_and_merge_together(self, run, saved, tmp_path):
        binary, text = saved("a.tvb"), saved("b.json")
        shown = json.loads(run("show", "--json", binary)[1])
        # The binary state lists the names of its events, which JSON does not keep.
        assert shown.pop("top_events")
        assert shown == json.loads(run("show", "--json", text)[1])
        for out in ("both.tvb", "both.json"):
            assert run("merge", binary, text, "-o", tmp_path / out)[0] == 0
        # One part kept no names: neither does the merge.
        assert run("show", tmp_path / "both.tvb") == run("show", tmp_path / "both.json")
        doubled = read_summary(binary.read_bytes()).log
        doubled.merge(doubled)
        assert (tmp_path / "both.tvb").read_bytes() == doubled.to_bytes()

    def test_a_damaged_binary_state_is_refused_by_its_checksum(self, run, saved):
        path = saved("s.tvb", *SMALL)
        data = bytearray(path.read_bytes())
        data[40] ^= 4
        path.write_bytes(data)
        assert run("show", path)[::2] == (
            2,
            f"torvane: {path}: saved state refused: Cannot load "
            "binary state: checksum mismatch, the state is corrupt\n",
        )
        path.write_bytes(data[:-9])
        assert run("show", path)[::2] == (
            2,
            f"torvane: {path}: saved state refused: Cannot load binary "
            f"state: truncated: {len(data) - 9} of {len(data)} bytes\n",
        )

    @pytest.mark.parametrize("name", ["s.json", "s.tvb"])
    def test_extremes_outside_the_bins_are_refused_in_either_form(self, run, tmp_path, name):
        state = log_of_requests().to_dict()
        state["latency"]["max"] = 100.0  # the requests take 10.5 ms at most
        log = StreamLog.from_dict(state)  # which takes the extremes as they are
        path = tmp_path / name
        path.write_bytes(
            json.dumps(log.to_dict()).encode() if name.endswith(".json") else log.to_bytes()
        )
        assert run("show", path)[::2] == (
            2,
            f"torvane: {path}: saved state refused: "
            "DDSketch restored extrema lie outside the outermost bins\n",
        )

    def test_a_table_larger_than_a_saved_state_holds_is_refused_before_it_is_built(
        self, run, tmp_path, monkeypatch
    ):
        # Zero rows cost one byte each: a small file can declare any table.
        path = tmp_path / "wide.tvb"
        path.write_bytes(_zero_table_state(2**40, 3))
        monkeypatch.setattr(StreamLog, "from_bytes", None)
        assert run("show", path)[::2] == (
            2,
            f"torvane: {path}: saved state refused: Cannot load binary state: an event table "
            f"of {3 * 2**40:,} counters, more than a saved state holds (1,000,000)\n",
        )

    def test_the_binary_state_of_another_class_is_refused(self, run, tmp_path):
        from torvane import DDSketch

        path = tmp_path / "sketch.tvb"
        path.write_bytes(DDSketch().to_bytes())
        assert run("show", path)[::2] == (
            2,
            f"torvane: {path}: saved state refused: Cannot load "
            "binary state: it holds a DDSketch, not a StreamLog\n",
        )


def _zero_table_state(width, depth):
    """The binary state of an empty log whose event table is width × depth zeros."""
    small = StreamLog(hll_precision=4, cms_width=1, cms_depth=1).to_bytes()
    # Its events section ends the state: a length, three fields and one zero row.
    events_at = len(small) - 4 - (8 + 24 + 1)
    events = struct.pack("<QQq", width, depth, 0) + b"\0" * depth
    body = small[:events_at] + struct.pack("<Q", len(events)) + events
    body = body[:8] + struct.pack("<Q", len(body) + 4) + body[16:]
    return body + struct.pack("<I", crc32c(body))


def set_in(state, path, value):
    *parents, last = path
    for key in parents:
        state = state[key]
    state[last] = value


class TestRefusalsNameTheField:
    @pytest.mark.parametrize(
        "path, value, problem",
        [
            (["total"], -1, "total must be an integer from 0 to 2^64-1, not -1"),
            (["deterministic"], 0, "deterministic must be true or false, not 0"),
            (["latency", "alpha"], "0.01", 'latency.alpha must be a number, not "0.01"'),
            (
                ["latency", "count"],
                1.0,
                "latency.count must be an integer from 0 to 2^64-1, not 1.0",
            ),
            (["latency", "max"], None, "latency.max must be a number, not null"),
            (["latency", "positive"], [], "latency.positive must be an object, not []"),
            (
                ["latency", "positive", "75"],
                "2",
                'latency.positive["75"] must be an integer from -2^63 to 2^63-1, not "2"',
            ),
            (["uniques"], [1, 2], "uniques must be an object, not [1, 2]"),
            (
                ["uniques", "precision"],
                256,
                "uniques.precision must be an integer from 0 to 255, not 256",
            ),
            (
                ["uniques", "registers", 7],
                2**31,
                f"uniques.registers[7] must be an integer from -2^31 to 2^31-1, not {2**31}",
            ),
            (
                ["events", "width"],
                True,
                "events.width must be an integer from 0 to 2^64-1, not true",
            ),
            (["events", "table", 1], "3", 'events.table[1] must be a list, not "3"'),
            (
                ["events", "table", 1, 3],
                2**63,
                f"events.table[1][3] must be an integer from -2^63 to 2^63-1, not {2**63}",
            ),
        ],
    )
    def test_a_wrong_typed_value_is_named(self, run, tmp_path, path, value, problem):
        state = log_of_requests(0.01, 4, 4, 2).to_dict()
        state["latency"]["positive"]["75"] = state["latency"]["positive"].pop("76", 1)
        set_in(state, path, value)
        file = tmp_path / "s.json"
        file.write_text(json.dumps(state))
        assert run("show", file) == (2, "", f"torvane: {file}: saved state refused: {problem}\n")


class TestMergeMismatch:
    @pytest.mark.parametrize(
        "settings, odd, agreeing, differences",
        [
            ([[], ["--cms-width", 1024]], 1, 0, "--cms-width 1024, not 2048"),
            ([["--cms-width", 1024], [], []], 0, 1, "--cms-width 1024, not 2048"),
            ([[], ["--hll-precision", 12], []], 1, 0, "--hll-precision 12, not 10"),
            (
                [[], [], ["--relative-accuracy", 0.02, "--cms-depth", 4]],
                2,
                0,
                "--relative-accuracy 0.02, not 0.01; --cms-depth 4, not 5",
            ),
        ],
    )
    def test_names_the_odd_file_and_both_settings(
        self, run, saved, tmp_path, settings, odd, agreeing, differences
    ):
        paths = [saved(f"{i}.json", *map(str, options)) for i, options in enumerate(settings)]
        assert run("merge", *paths, "-o", tmp_path / "out.json") == (
            2,
            "",
            f"torvane: cannot merge {paths[odd]}: its sketch settings differ from those of "
            f"{paths[agreeing]}: {differences}\n",
        )
        assert not (tmp_path / "out.json").exists()


JSON_VALUES = st.recursive(
    st.one_of(
        st.none(),
        st.booleans(),
        st.integers(-(2**70), 2**70),
        st.floats(),
        st.text(max_size=4),
        st.sampled_from([2**63, 2**64, -(2**63) - 1, 10**400]),
    ),
    lambda inner: st.one_of(
        st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=3), inner, max_size=3)
    ),
    max_leaves=6,
)
BASE_STATE = log_of_requests(0.01, 4, 4, 2).to_dict()


def json_places(value, found=None):
    """Every (container, key) pair inside a JSON value."""
    found = [] if found is None else found
    keys = list(value) if isinstance(value, dict) else range(len(value))
    for key in keys:
        found.append((value, key))
        if isinstance(value[key], (dict, list)):
            json_places(value[key], found)
    return found


@st.composite
def mutated_states(draw):
    state = json.loads(json.dumps(BASE_STATE))
    for _ in range(draw(st.integers(1, 3))):
        container, key = draw(st.sampled_from(json_places(state)))
        kind = draw(st.sampled_from(["replace", "remove", "nudge", "add"]))
        if kind == "remove":
            del container[key]
        elif kind == "nudge" and type(container[key]) is int:
            container[key] += draw(st.sampled_from([-1, 1, 2**63, -(2**64)]))
        elif kind == "add" and isinstance(container[key], (dict, list)):
            if isinstance(container[key], dict):
                container[key][draw(st.sampled_from(["5", "-0", "x", "alpha"]))] = draw(JSON_VALUES)
            else:
                container[key].append(draw(JSON_VALUES))
        else:
            container[key] = draw(JSON_VALUES)
    return state


def shown_or_refused_in_one_line(path, capsys):
    """Runs `show` on path: a summary, or one line naming the file and exit 2.
    Returns what went to standard error."""
    code = cli.main(["show", str(path)])
    out, err = capsys.readouterr()
    if code == 0:
        assert out
        assert err == ""
    else:
        assert code == 2
        assert out == ""
        assert err.startswith(f"torvane: {path}: ")
        assert err.count("\n") == 1
    return err


@FUZZ
@given(state=mutated_states())
def test_any_state_file_is_shown_or_refused_in_one_line(tmp_path, capsys, state):
    path = tmp_path / "s.json"
    path.write_text(json.dumps(state))
    err = shown_or_refused_in_one_line(path, capsys)
    assert "Unable to cast" not in err


BASE_BINARY = log_of_requests(0.01, 4, 4, 2).to_bytes()


@st.composite
def mutated_binary_states(draw):
    data = bytearray(BASE_BINARY)
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(data) - 1))
        if draw(st.booleans()):
            data[at] ^= 1 << draw(st.integers(0, 7))
        else:
            value = draw(st.sampled_from([0, 1, 5, 1024, 2**20, 2**32, 2**40, 2**63, 2**64 - 1]))
            data[at : at + 8] = value.to_bytes(8, "little")
    if draw(st.booleans()):  # length and checksum made right: the checks behind them run
        body = data[:8] + struct.pack("<Q", len(data)) + data[16:-4]
        data = body + struct.pack("<I", crc32c(body))
    return bytes(data)


@FUZZ
@given(data=mutated_binary_states())
def test_any_binary_state_file_is_shown_or_refused_in_one_line(tmp_path, capsys, data):
    path = tmp_path / "s.tvb"
    path.write_bytes(data)
    # Without its magic number a file is read as JSON, and refused as such.
    shown_or_refused_in_one_line(path, capsys)


class TestFixture:
    """A file written by an earlier version (tests/data/make_cli_fixtures.py)."""

    DATA = Path(__file__).parent.parent / "data"

    def test_loads_and_shows_what_it_showed(self, run):
        code, out, _ = run("show", "--json", "--over", 100, self.DATA / "cli_typical.json")
        recorded = json.loads((self.DATA / "cli_typical.show.json").read_text())
        report = json.loads(out)
        assert code == 0
        assert {key: report[key] for key in recorded} == recorded

    def test_is_written_again_byte_for_byte(self, run, tmp_path):
        assert run("merge", self.DATA / "cli_typical.json", "-o", tmp_path / "again.json")[0] == 0
        assert (tmp_path / "again.json").read_bytes() == (
            self.DATA / "cli_typical.json"
        ).read_bytes()
