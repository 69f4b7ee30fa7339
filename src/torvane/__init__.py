"""Constant-memory streaming analytics: quantiles, distinct counts, event frequencies."""

from _torvane_cpp import DDSketch

__all__ = ["DDSketch"]
