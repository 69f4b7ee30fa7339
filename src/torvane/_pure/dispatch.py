"""pybind11's choice between the overloads of a method, for the methods that take an
item in a string form or an integer form (add_event, event_count, add_unique)."""

from __future__ import annotations

from collections.abc import Callable

from torvane._arguments import Unconvertible, as_bytes, as_uint64


def overloaded_item(
    method: str,
    args: tuple[object, ...],
    kwargs: dict[str, object],
    names: tuple[str, str],
    defaults: dict[str, object] | None = None,
) -> tuple[bytes | int, list[object]]:
    """The item of a method with a string form and an integer form, tried in that order
    as the C++ dispatcher tries them, each under its own parameter name: the item's
    bytes for the string form, its integer for the other; and the rest of the
    arguments, unconverted."""
    forms: tuple[tuple[str, Callable[[object], bytes | int]], ...] = (
        (names[0], as_bytes),
        (names[1], as_uint64),
    )
    for name, convert in forms:
        bound = _bound_arguments(args, kwargs, (name, *(defaults or {})), defaults or {})
        if bound is None:
            continue
        try:
            return convert(bound[0]), bound[1:]
        except Unconvertible:
            continue
    raise TypeError(
        f"{method}(): incompatible function arguments: cannot convert {args!r} {kwargs!r}"
    )


def _bound_arguments(
    args: tuple[object, ...],
    kwargs: dict[str, object],
    names: tuple[str, ...],
    defaults: dict[str, object],
) -> list[object] | None:
    """The arguments in parameter order, or None when the call does not fit: positions
    first, then keywords, then defaults; a parameter given twice, a missing one or an
    unknown keyword rules the form out."""
    if len(args) > len(names) or any(name in kwargs for name in names[: len(args)]):
        return None
    if not set(kwargs) <= set(names):
        return None
    bound = list(args)
    for name in names[len(args) :]:
        if name in kwargs:
            bound.append(kwargs[name])
        elif name in defaults:
            bound.append(defaults[name])
        else:
            return None
    return bound
