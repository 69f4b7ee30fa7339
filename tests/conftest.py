import sys
import types

import pytest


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
