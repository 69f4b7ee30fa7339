"""Constant-memory streaming analytics: quantiles, distinct counts, event frequencies."""

import copyreg
from importlib.metadata import version
from typing import Any

import _torvane_cpp
from torvane._binary import reducer_for
from torvane._classes import (
    PACKAGE_CLASSES,
    CountMinSketch,
    DDSketch,
    HyperLogLog,
    StreamLog,
    _stream_log_size,
)
from torvane.keyed import KeyedLogs
from torvane.plotting import plot
from torvane.prometheus import PrometheusCollector
from torvane.timing import timer
from torvane.windows import IntervalRecorder, RollingWindow

__all__ = [
    "DDSketch",
    "HyperLogLog",
    "CountMinSketch",
    "StreamLog",
    "RollingWindow",
    "IntervalRecorder",
    "KeyedLogs",
    "timer",
    "PrometheusCollector",
    "plot",
]

# The installed distribution's metadata, so pyproject.toml stays the one place
# that names the version.
__version__ = version("torvane")

# The extension's own classes define no pickling; an object made by _torvane_cpp
# directly travels (pickle, copy, deepcopy, process pools, Dask) as its binary
# state, and comes back as torvane's.
for _cpp_class, _package_class in PACKAGE_CLASSES.items():
    copyreg.pickle(_cpp_class, reducer_for(_package_class))


def _register_dask_sizeof(sizeof: Any) -> None:
    """Dask calls this through the "dask.sizeof" entry point. Its default measure,
    sys.getsizeof, sees only the Python wrapper of a StreamLog, so the scheduler
    would take tens of kilobytes of sketches for a few bytes."""
    sizeof.register(_torvane_cpp.StreamLog, _stream_log_size)
