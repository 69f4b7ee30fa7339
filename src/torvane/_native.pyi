"""Native helpers of the torvane package, on _torvane_cpp objects."""

from collections.abc import Buffer, Callable, Iterable, Sequence
from typing import (
    Any,
    Final,
    Protocol,
    SupportsFloat,
    SupportsIndex,
    SupportsInt,
    overload,
    type_check_only,
)

from _torvane_cpp import CountMinSketch, DDSketch, HyperLogLog, StreamLog

_Float = SupportsFloat | SupportsIndex
_Latencies = DDSketch | StreamLog

class _ArrowArray(Protocol):
    def __arrow_c_array__(self, requested_schema: object = ..., /) -> tuple[object, object]: ...

class _ArrowStream(Protocol):
    def __arrow_c_stream__(self, requested_schema: object = ..., /) -> object: ...

_Arrow = _ArrowArray | _ArrowStream
_Items = Iterable[str | bytes | bytearray | SupportsIndex] | _Arrow
_Counts = Iterable[SupportsIndex] | _Arrow
_Values = Iterable[SupportsFloat | SupportsIndex] | Buffer | _Arrow
_Names = Iterable[str | bytes | bytearray] | _Arrow

def assign(target: StreamLog, source: StreamLog) -> None:
    """Replace the settings and contents of target with those of source."""

def quantiles(sketch: _Latencies, qs: Sequence[_Float]) -> list[float]:
    """The quantile of each q, as quantile(q) answers it, in one walk."""

def rank(sketch: _Latencies, value: _Float) -> int:
    """Latencies in the bins below the bin holding value."""

def cdf(sketch: _Latencies, values: Sequence[_Float]) -> list[float]:
    """rank(value) / count for each value."""

def count_between(sketch: _Latencies, low: _Float, high: _Float) -> int:
    """Latencies in the bins from the one holding low to the one holding high."""

def mean(sketch: _Latencies) -> float:
    """The mean of the bins' representatives, within min and max."""

def bins(sketch: _Latencies) -> tuple[list[float], list[float], list[int]]:
    """Lower edges, upper edges and counts, ascending by value."""

@type_check_only
class _BoundClassType(type):
    """pybind11's metaclass of every class the module binds."""

class FrequentEvents(metaclass=_BoundClassType):
    """The most frequent names of a stream, with bounds on their counts."""
    def __init__(self, capacity: SupportsInt | SupportsIndex) -> None: ...
    def add(self, name: bytes, count: int = 1) -> None:
        """Count name (its bytes) count times."""
    def merge(self, other: FrequentEvents) -> None:
        """Add the counts of other, of the same capacity."""
    def items(self) -> list[tuple[str, int, int]]:
        """(name, lower, upper) of every kept name, the most frequent first."""
    @property
    def total(self) -> int: ...
    @property
    def maximum_error(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    def __len__(self) -> int: ...

_Sketch = DDSketch | HyperLogLog | CountMinSketch | StreamLog | FrequentEvents

def equal(a: _Sketch, b: _Sketch) -> bool:
    """Whether a and b have the same settings and contents."""

def settings(sketch: _Sketch) -> dict[str, Any]:
    """The constructor arguments of an empty sketch with the same settings."""

def to_bytes(obj: _Sketch) -> bytes:
    """The binary state of obj."""

def from_bytes(target: _Sketch, data: Buffer) -> None:
    """Replace the settings and contents of target with the binary state in data."""

def crc32c(data: Buffer) -> int:
    """The CRC-32C of data, as a binary state's last four bytes hold it."""

def add_events(log: StreamLog, names: _Items, counts: _Counts | None = None) -> None:
    """Add one event per name (with its count, if counts are given), all or nothing."""

def add_uniques(log: StreamLog, items: _Items) -> None:
    """Add every item to the distinct count."""

def count_min_add_batch(
    sketch: CountMinSketch, items: _Items, counts: _Counts | None = None
) -> None:
    """Add every item (with its count, if counts are given), all or nothing."""

def hyperloglog_add_batch(sketch: HyperLogLog, items: _Items) -> None:
    """Add every item to the distinct count."""

def frequent_add_batch(sketch: FrequentEvents, names: _Names) -> None:
    """Add one of each name, all or nothing."""

@overload
def add_latencies(target: StreamLog, values: _Values, counts: _Counts | None = None) -> None: ...
@overload
def add_latencies(target: DDSketch, values: _Values, counts: _Counts | None = None) -> None: ...

class InputError(Exception): ...

class TopEvents(metaclass=_BoundClassType):
    """The k event names that look most frequent in a log, by its count-min estimates."""
    def __init__(self, k: int, log: StreamLog) -> None: ...
    def ranked(self) -> list[tuple[str, int]]:
        """(name, estimate) pairs, the largest estimate first, ties by name."""

@type_check_only
class _Summary(Protocol):
    """A log and the sketch of its event names kept beside it, if one is."""
    @property
    def log(self) -> StreamLog: ...
    @property
    def names(self) -> FrequentEvents | None: ...

_Sink = StreamLog | _Summary

@type_check_only
class _Keyed(Protocol):
    """What a run by key asks of its KeyedLogs: the logs (or summaries) it has,
    its bound, and the add that makes and keeps the log of a new key."""
    @property
    def max_keys(self) -> int: ...
    @property
    def other(self) -> _Sink: ...
    def items(self) -> Iterable[tuple[str, _Sink]]: ...
    def _add(self, key: str, add: Callable[[_Sink], object], /) -> _Sink: ...

class LineScanner(metaclass=_BoundClassType):
    """Reads lines of numbers, CSV or JSON lines into a log, or a log per key, stopping at each line that its caller must decide."""
    def __init__(
        self,
        log: StreamLog,
        top: TopEvents | None,
        readinto: Callable[[memoryview], int | None],
        format: str,
        latency: str | None = None,
        event: str | None = None,
        unique: str | None = None,
        key: str | None = None,
        *,
        keyed: _Keyed | None = None,
        names: FrequentEvents | None = None,
        delimiter: str = ",",
        max_line_bytes: int,
        jobs: int,
        time: str | None = None,
        interval: int | None = None,
    ) -> None: ...
    def read_columns(
        self,
        latency: int,
        event: int | None,
        unique: int | None,
        key: int | None,
        time: int | None = None,
    ) -> None:
        """CSV: the header has been taken; the fields of a record are at these positions (None: not read)."""
    def open_window(self, start: int, log: StreamLog, names: FrequentEvents | None = None) -> None:
        """A run of windows: the window that starts at `start` (microseconds since the epoch) is open and its records go to `log` and their event names to `names`, which the caller keeps while it is open."""
    def run(self) -> tuple[int, str | None] | None:
        """Apply records until a line needs the caller: (line, None) for a line to take and decide (in a run of windows, also a record of a window after the open one), (line, message) for a latency the log refused; None at the end."""
    def take_line(self) -> tuple[bytes, bool] | None:
        """The next line (with its line break) and whether it is longer than the cap; None at the end."""
    def apply(
        self, latency: float | None, event: str | None, unique: str | None, key: str | None
    ) -> None:
        """Add one record that the caller read."""
    @property
    def ignored(self) -> int:
        """Records left out for a latency that is not finite."""
    @property
    def other_records(self) -> int:
        """Records of a run by key that went to the other log, or of a run of windows to the late log."""

# The core's numbers that the pure-Python backend repeats.
STORE_CAPACITY: Final[int]
DDSKETCH_MEMORY_BASE: Final[int]
DDSKETCH_MEMORY_PER_BIN: Final[int]
MIN_PRECISION: Final[int]
MAX_PRECISION: Final[int]
COUNT_MIN_FIXED_MEMORY: Final[int]
FREQUENT_MAX_CAPACITY: Final[int]
FREQUENT_MAX_NAME_BYTES: Final[int]
MAX_TABLE_SIZE: Final[int]
MAX_RESTORED_COUNTERS: Final[int]
BINARY_MAGIC: Final[bytes]
BINARY_VERSION: Final[int]
BINARY_HEADER_SIZE: Final[int]
BINARY_CHECKSUM_SIZE: Final[int]
BINARY_DETERMINISTIC_FLAG: Final[int]
