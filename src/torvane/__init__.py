"""Constant-memory streaming analytics: quantiles, distinct counts, event frequencies
and the most frequent names."""

import copyreg
from typing import Any

import _torvane_cpp
from torvane._binary import reducer_for
from torvane._classes import (
    PACKAGE_CLASSES,
    CountMinSketch,
    DDSketch,
    FrequentEvents,
    HyperLogLog,
    StreamLog,
    stream_log_size,
)
from torvane.keyed import KeyedLogs
from torvane.plotting import plot
from torvane.prometheus import PrometheusCollector
from torvane.timing import timer
from torvane.windows import IntervalRecorder, RollingWindow

__all__ = [
    "CountMinSketch",
    "DDSketch",
    "FrequentEvents",
    "HyperLogLog",
    "IntervalRecorder",
    "KeyedLogs",
    "PrometheusCollector",
    "RollingWindow",
    "StreamLog",
    "plot",
    "timer",
]


# The extension's own classes define no pickling; an object made by _torvane_cpp
# directly travels (pickle, copy, deepcopy, process pools, Dask) as its binary
# state, and comes back as torvane's.
for _cpp_class, _package_class in PACKAGE_CLASSES.items():
    copyreg.pickle(_cpp_class, reducer_for(_package_class))


def _register_dask_sizeof(sizeof: Any) -> None:
    """Dask calls this through the "dask.sizeof" entry point. Its default measure,
    sys.getsizeof, sees only the Python wrapper of a StreamLog, so the scheduler
    would take tens of kilobytes of sketches for a few bytes."""
    sizeof.register(_torvane_cpp.StreamLog, stream_log_size)


def __getattr__(name: str) -> str:
    # The version comes from the installed distribution's metadata, so that
    # pyproject.toml stays the one place naming it. It is read on first use:
    # importlib.metadata brings in a good part of the standard library (email,
    # zipfile, ...), a quarter of the command line's memory.
    if name == "__version__":
        from importlib.metadata import version

        return version("torvane")
    raise AttributeError(f"module 'torvane' has no attribute {name!r}")
