"""A summary: the StreamLog of a run (whole, one key's or one window's) and the
FrequentEvents sketch beside it that keeps the names of its most frequent events,
which the log's Count-Min table counts but cannot list."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import SupportsIndex

from torvane import FrequentEvents, StreamLog

# Counters of a names sketch: every event more frequent than 1/65 of the
# events is listed. A run whose --top asks for more keeps as many as it asks.
NAMES_CAPACITY = 64
# The most counters a names sketch holds.
MAX_NAMES_CAPACITY = 1 << 20


def names_capacity(top: int | None) -> int:
    wanted = NAMES_CAPACITY if top is None else max(NAMES_CAPACITY, top)
    return min(wanted, MAX_NAMES_CAPACITY)


@dataclass(eq=False, slots=True)
class Summary:
    """A log and the names of its events. `names` is None where no names are kept:
    a run without --event, or a state saved before names were."""

    log: StreamLog
    names: FrequentEvents | None = None

    def add_latency(self, value: float, /) -> None:
        self.log.add_latency(value)

    def add_batch(self, values: Iterable[float], counts: Iterable[int] | None = None, /) -> None:
        self.log.add_batch(values, counts)

    def add_event(self, name: str, count: SupportsIndex = 1, /) -> None:
        # The log first: its refusal (a bad count) leaves the names as they were.
        self.log.add_event(name, count)
        if self.names is not None:
            self.names.add(name, int(count))

    def add_unique(self, item: str, /) -> None:
        self.log.add_unique(item)

    def total_events(self) -> int:
        return self.log.total_events()

    def copy(self) -> Summary:
        return Summary(
            StreamLog.from_bytes(self.log.to_bytes()),
            None if self.names is None else _copy(self.names),
        )

    def merge(self, other: Summary) -> None:
        """Adds `other` to this summary, all or nothing. The names merge where both
        keep them; a side that keeps none but counted no events adds none either;
        otherwise the merge keeps no names, which could no longer account for all
        the log's events."""
        merged_names = _merged_names(self, other)
        self.log.merge(other.log)
        self.names = merged_names


def _merged_names(one: Summary, other: Summary) -> FrequentEvents | None:
    if one.names is None and not events_of(one.log):
        return None if other.names is None else _copy(other.names)
    if one.names is None or (other.names is None and events_of(other.log)):
        return None
    merged = _copy(one.names)
    if other.names is not None:
        merged.merge(other.names)
    return merged


def events_of(log: StreamLog) -> int:
    """The events a log counted, its latencies left out."""
    return log.total_events() - log.latency_count()


def _copy(names: FrequentEvents) -> FrequentEvents:
    return FrequentEvents.from_bytes(names.to_bytes())
