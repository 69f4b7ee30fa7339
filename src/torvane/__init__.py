"""Constant-memory streaming analytics: quantiles, distinct counts, event frequencies."""

from _torvane_cpp import CountMinSketch, DDSketch, HyperLogLog

__all__ = ["DDSketch", "HyperLogLog", "CountMinSketch"]
