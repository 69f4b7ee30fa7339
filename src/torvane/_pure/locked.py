"""Whole calls for the pure-Python backend's classes, as the C++ classes make them.

A call into the C++ classes holds the interpreter lock throughout, so another
thread never sees half an add or half a merge. A Python method can be interleaved
at any bytecode; `Locked` gives each object a lock and wraps every public method
(and the operators) of the class that derives from it in that lock. The lock is
re-entrant, so that a method may call another, and a signal handler or a
`__float__` of the caller's may call back in.
"""

from __future__ import annotations

import functools
import inspect
import threading
from collections.abc import Callable
from typing import Any, Self

from torvane._locks import both_locked, fork_safe_lock

# Run before an object is shared, or on no object at all.
_UNLOCKED = frozenset({"__init__", "__new__", "__init_subclass__"})


class Locked:
    """Base of a class whose public calls are atomic with respect to other threads.

    Only the methods of a class deriving from it directly are wrapped: a further
    subclass's own methods are as atomic as its Python code makes them, as on the
    C++ classes, and whole wherever they call the base's.
    """

    __slots__ = ("__weakref__", "_lock")  # fork_safe_lock keeps a weak reference
    _lock: threading.RLock

    def __new__(cls, *args: object, **kwargs: object) -> Self:
        self = super().__new__(cls)
        self._lock = fork_safe_lock(self)
        return self

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if Locked not in cls.__bases__:
            return
        for name, member in list(vars(cls).items()):
            if inspect.isfunction(member) and _is_called_by_users(name):
                setattr(cls, name, _locked(member, cls))


def _is_called_by_users(name: str) -> bool:
    dunder = name.startswith("__") and name.endswith("__")
    return name not in _UNLOCKED and (dunder or not name.startswith("_"))


def _locked(method: Callable[..., Any], owner: type[Locked]) -> Callable[..., Any]:
    @functools.wraps(method)
    def whole(self: Locked, *args: Any, **kwargs: Any) -> Any:
        # A call that reads a second object (a merge, +, ==) holds both locks, taken
        # in a fixed order so that a.merge(b) and b.merge(a) cannot deadlock.
        if args and isinstance(args[0], owner):
            with both_locked(self, args[0]):
                return method(self, *args, **kwargs)
        with self._lock:
            return method(self, *args, **kwargs)

    return whole
