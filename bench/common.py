"""What the benchmark's tables share: the data, the settings and the output."""

import importlib
import math
from types import ModuleType

import numpy as np

ALPHA = 0.01
GAMMA = (1.0 + ALPHA) / (1.0 - ALPHA)


def optional_peer(name: str) -> ModuleType | None:
    """A peer that does not install on a machine is left out of its tables, not faked."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


datasketches = optional_peer("datasketches")
fastdigest = optional_peer("fastdigest")


def latencies(n: int, seed: int = 6) -> np.ndarray:
    """Log-normal latencies in ms spread over 8 decades (1 us to 100 s), with
    2.5 % zeros and 2.5 % negative values (clock steps) mixed in."""
    rng = np.random.default_rng(seed)
    values = np.clip(rng.lognormal(mean=math.log(5.0), sigma=2.0, size=n), 1e-3, 1e5)
    kind = rng.random(n)
    values[kind < 0.025] = 0.0
    negative = (kind >= 0.025) & (kind < 0.05)
    values[negative] = -values[negative]
    return values


def bin_values(first: int, count: int, sign: float = 1.0) -> np.ndarray:
    """One value in the middle of each of `count` consecutive bins."""
    return sign * GAMMA ** (np.arange(first, first + count) - 0.5)


def kll_k() -> int:
    """The smallest KLL k whose normalised rank error is at most ALPHA.

    KLL bounds the error in rank, DDSketch the error in value: not the same
    promise, but the nearest like-for-like setting."""
    assert datasketches is not None, "only called when the peer is installed"
    k = 8
    while datasketches.kll_doubles_sketch.get_normalized_rank_error(k, False) > ALPHA:
        k += 1
    return k


def table(title: str, header: list[str], rows: list[list[str]]) -> str:
    align = ["---"] + ["---:"] * (len(header) - 1)
    lines = [f"### {title}", "", "| " + " | ".join(header) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def ratio(value: float, reference: float) -> str:
    return f"{value / reference:,.2f}x"


def figure(value: float, digits: int = 1) -> str:
    return f"{value:,.{digits}f}"
