"""`torvane merge` of saved summaries: whole runs into one, runs by key key by key,
runs of windows window by window. Each merge makes a new summary and leaves its
parts alone, so a refusal halfway changes nothing."""

from __future__ import annotations

from collections.abc import Iterable

from torvane.cli.summaries import NAMES_CAPACITY, Summary
from torvane.cli.summary_states import KeyedSummaries, SavedSummary, WindowedSummaries


class MergeRefused(Exception):
    """Two saved summaries that cannot be merged, as one line."""


def merged(one: SavedSummary, other: SavedSummary) -> SavedSummary:
    """The merge of two saved summaries of one kind; ValueError or OverflowError
    from a log or names sketch that refuses."""
    if isinstance(one, KeyedSummaries) and isinstance(other, KeyedSummaries):
        return _merged_keys(one, other)
    if isinstance(one, WindowedSummaries) and isinstance(other, WindowedSummaries):
        return _merged_windows(one, other)
    if isinstance(one, Summary) and isinstance(other, Summary):
        return _merged_summary(one, other)
    raise MergeRefused(f"it holds {kind_of(other)}, and the files before it {kind_of(one)}")


def kind_of(state: SavedSummary) -> str:
    if isinstance(state, KeyedSummaries):
        return f"a summary per {state.by!r}"
    if isinstance(state, WindowedSummaries):
        return "a summary per window of time"
    return "a summary of a whole run"


def _merged_keys(one: KeyedSummaries, other: KeyedSummaries) -> KeyedSummaries:
    if one.by != other.by:
        raise MergeRefused(f"its keys are values of {other.by!r}, not of {one.by!r}")
    keys = _merged_by(one.keys, other.keys)
    # Every key of every part keeps its summary: a merge runs once, over files
    # whose keys were bounded when they were written.
    return KeyedSummaries(
        one.by,
        max(one.max_keys, other.max_keys, len(keys)),
        keys,
        _merged_summary(one.other, other.other),
        one.other_records + other.other_records,
    )


def _merged_windows(one: WindowedSummaries, other: WindowedSummaries) -> WindowedSummaries:
    if one.interval != other.interval:
        raise MergeRefused(
            f"its windows are {other.interval:,} microseconds long, not {one.interval:,}"
        )
    return WindowedSummaries(
        one.time,
        one.interval,
        sorted(_merged_by(one.windows, other.windows)),
        _merged_summary(one.late, other.late),
        one.late_records + other.late_records,
    )


def _merged_by[K: (str, int)](
    ones: Iterable[tuple[K, Summary]], others: Iterable[tuple[K, Summary]]
) -> list[tuple[K, Summary]]:
    """Summaries by key: those of both merged, the first's keys in their order and
    then the other's new ones."""
    summaries = dict(ones)
    for key, summary in others:
        known = summaries.get(key)
        summaries[key] = summary if known is None else _merged_summary(known, summary)
    return list(summaries.items())


def _merged_summary(one: Summary, other: Summary) -> Summary:
    if one.names is not None and other.names is not None:
        _refuse_capacities(one.names.capacity, other.names.capacity)
    result = one.copy()
    result.merge(other)
    return result


def _refuse_capacities(one: int, other: int) -> None:
    # Every names sketch of a file has one capacity, so the first summary tells.
    if one != other:
        raise MergeRefused(
            f"it keeps at most {other:,} event names, not {one:,}: it was saved with "
            f"another --top (one above {NAMES_CAPACITY} keeps as many names as it asks)"
        )
