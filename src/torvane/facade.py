"""The pure-Python StreamLog, where users and the state dictionary's reader find it.

`StreamLog.from_dict` of the extension imports `_PythonStreamLog` from here; the class
lives in `torvane._pure.stream_log`, beside the rest of the pure-Python backend.
"""

from torvane._arguments import LatencyBins
from torvane._pure.stream_log import _PythonStreamLog

__all__ = ["LatencyBins", "_PythonStreamLog"]
