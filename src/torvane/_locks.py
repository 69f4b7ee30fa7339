"""The locks of the objects that threads share, made anew in a forked child.

A thread of the parent may hold a lock when another thread forks (a server that
forks its workers while a background thread adds or scrapes); only the forking
thread lives on in the child, so nothing there would ever release it, and the
child would hang at its first add. Each holder keeps its lock in `_lock`.
"""

from __future__ import annotations

import os
import threading
import weakref
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, Protocol

# By id: some holders (KeyedLogs) are unhashable. An entry goes with its holder.
_holders: weakref.WeakValueDictionary[int, Any] = weakref.WeakValueDictionary()


def fork_safe_lock(holder: object) -> threading.RLock:
    """A new re-entrant lock for `holder._lock`, which a forked child replaces
    with a new one. Re-entrant, so that a signal handler may use the holder while
    the code it interrupted holds the lock."""
    _holders[id(holder)] = holder
    return threading.RLock()


class _Holder(Protocol):
    _lock: threading.RLock


@contextmanager
def both_locked(first: _Holder, second: _Holder) -> Iterator[None]:
    """Holds the locks of both, always taken in the same order, so that a.merge(b)
    and b.merge(a) in two threads cannot each hold the lock the other waits for."""
    low, high = sorted((first, second), key=id)
    with low._lock, high._lock:
        yield


def _renew_locks() -> None:
    for holder in list(_holders.values()):
        holder._lock = threading.RLock()


if hasattr(os, "register_at_fork"):  # absent where there is no fork (Windows)
    os.register_at_fork(after_in_child=_renew_locks)
