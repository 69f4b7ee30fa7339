"""pandas columns of NumPy floats, read as their NumPy arrays by both backends."""

from __future__ import annotations

import sys
from typing import cast


def numpy_floats[T](values: T) -> T:
    """A pandas Series, or one-column DataFrame, of NumPy floats as its array; any other
    input as it is.

    pandas marks a missing float with NaN, and its Arrow export turns every NaN into a
    null, which a latency batch refuses; in the array, NaN stays the value that latency
    adds ignore, as it does when the caller passes `.to_numpy()`. pandas' nullable and
    Arrow-backed floats keep nulls apart from NaN and go through Arrow.
    """
    pandas = sys.modules.get("pandas")
    if pandas is None:
        return values
    if isinstance(values, pandas.DataFrame) and values.shape[1] == 1:
        column = values.iloc[:, 0]
    elif isinstance(values, pandas.Series):
        column = values
    else:
        return values
    numpy = sys.modules["numpy"]
    if isinstance(column.dtype, numpy.dtype) and column.dtype.kind == "f":
        return cast(T, column.to_numpy())
    return values
