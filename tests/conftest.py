import io
import sys
import types

import pytest

from torvane import StreamLog, cli
from torvane.facade import _PythonStreamLog


@pytest.fixture
def passthrough_facade(monkeypatch):
    """A facade that hands the caller's dictionary back unchanged, so that
    `StreamLog.from_dict` checks it with its own code alone."""
    module = types.ModuleType("torvane.facade")

    class _PythonStreamLog:
        def __init__(self, state):
            self._state = state

        @classmethod
        def from_dict(cls, state):
            return cls(state)

        def to_dict(self):
            return self._state

    module._PythonStreamLog = _PythonStreamLog
    monkeypatch.setitem(sys.modules, "torvane.facade", module)


@pytest.fixture
def run(monkeypatch, capsys):
    """Runs the command line in this process: (exit status, stdout, stderr)."""

    def run(*args, stdin=b""):
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
        try:
            code = cli.main([str(arg) for arg in args])
        except SystemExit as exit:
            # argparse's refusals and --help end the process, with this status.
            code = exit.code
        out, err = capsys.readouterr()
        return code, out, err

    return run


@pytest.fixture(params=[StreamLog, _PythonStreamLog], ids=["cpp", "python"])
def backend(request):
    """The StreamLog class of each backend: the C++ one and the pure-Python one."""
    return request.param


@pytest.fixture
def refused_unchanged(backend):
    """Checks that `add(log)` refuses, with `error` and a message that matches
    `pattern`, on a log of each backend that holds a latency, an event and a user,
    and leaves that log as it was."""

    def refused_unchanged(add, pattern, error=ValueError):
        log = backend()
        log.add_latency(7.0)
        log.add_event("kept")
        log.add_unique("kept")
        before = log.to_dict()
        with pytest.raises(error, match=pattern):
            add(log)
        assert log.to_dict() == before

    return refused_unchanged
