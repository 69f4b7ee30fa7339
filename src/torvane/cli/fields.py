"""The fields of an input record: numbers and names, from text and from JSON."""

from __future__ import annotations

import json
import math
from typing import Any

from torvane.cli.errors import BadRecord


def shown(text: str) -> str:
    """A piece of input inside a message: quoted, escaped and cut short."""
    return repr(text if len(text) <= 40 else text[:40] + "...")


def text_number(text: str) -> float:
    # Held to ASCII without underscores, float() reads the decimal numbers of JSON
    # and C (with inf and nan) and no more; unheld, it also takes "1_000" and the
    # digits of every script.
    if text.isascii() and "_" not in text:
        try:
            return float(text)
        except ValueError:
            pass
    raise BadRecord(f"not a number: {shown(text)}")


JSON = json.JSONDecoder()


def json_object(line: str, decoder: json.JSONDecoder = JSON) -> dict[str, Any]:
    try:
        value = decoder.decode(line)
    except (ValueError, RecursionError) as error:
        raise BadRecord(f"malformed JSON: {error}") from None
    if not isinstance(value, dict):
        raise BadRecord("not a JSON object")
    return value


def json_field(fields: dict[str, Any], name: str) -> Any:
    # A dot separates the keys of a nested field: http.duration_ms.
    value: Any = fields
    for key in name.split("."):
        if not isinstance(value, dict) or key not in value:
            raise BadRecord(f"missing field {name!r}")
        value = value[key]
    return value


def json_number(fields: dict[str, Any], name: str) -> float:
    value = json_field(fields, name)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise BadRecord(f"field {name!r} is not a number: {shown(json.dumps(value))}")
    try:
        return float(value)
    except OverflowError:  # an integer beyond the float range: as 1e999 reads
        return math.inf if value > 0 else -math.inf


def json_name(fields: dict[str, Any], name: str) -> str:
    # An integer counts by its decimal text, so 42 and "42" are one user.
    value = json_field(fields, name)
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    if not isinstance(value, str):
        raise BadRecord(f"field {name!r} is not a string or an integer: {shown(json.dumps(value))}")
    # A JSON escape can give a lone surrogate, which has no UTF-8 form to hash:
    # the log would refuse it after the line's latency had been taken.
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise BadRecord(f"field {name!r} holds a lone surrogate: {shown(value)}") from None
    return value
