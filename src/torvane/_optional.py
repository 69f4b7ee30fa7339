"""Optional dependencies, imported when a feature first needs them."""

from __future__ import annotations

import importlib
from typing import Any


def optional_module(name: str, extra: str, feature: str) -> Any:
    """Imports an optional dependency, or says in one line how to install it."""
    try:
        return importlib.import_module(name)
    except ImportError:
        raise ImportError(
            f"{feature} needs {name.split('.', maxsplit=1)[0]}: pip install 'torvane[{extra}]'"
        ) from None
