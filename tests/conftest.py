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
        code = cli.main([str(arg) for arg in args])
        out, err = capsys.readouterr()
        return code, out, err

    return run


@pytest.fixture(params=[StreamLog, _PythonStreamLog], ids=["cpp", "python"])
def backend(request):
    """The StreamLog class of each backend: the C++ one and the pure-Python one."""
    return request.param
