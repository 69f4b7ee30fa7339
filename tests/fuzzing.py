"""What the tests of hostile input share: the Hypothesis settings of the
generated-input tests, the special latencies, and the objects planted in
arguments and saved states."""

import math
import os
import sys

from hypothesis import HealthCheck, settings

# Deterministic and bounded for CI; TORVANE_FUZZ_EXAMPLES turns a local run into
# a longer, randomised fuzzing session.
FUZZ = settings(
    max_examples=int(os.environ.get("TORVANE_FUZZ_EXAMPLES", "400")),
    derandomize="TORVANE_FUZZ_EXAMPLES" not in os.environ,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)


# Floats at the edges of what the latency sketch takes and refuses.
SPECIAL_LATENCIES = [
    math.nan,
    -math.nan,
    math.inf,
    -math.inf,
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    100.0,
    # Subnormals: the smallest ones are too coarse for their bin and refused.
    5e-324,
    -5e-324,
    27 * 5e-324,
    1e-310,
    2.2250738585072014e-308,
    sys.float_info.max,
    -sys.float_info.max,
    1e308,
    -1e308,
]


class Hostile(Exception):
    """Raised by the tests' own objects; the code under test may let it through."""


def cast_error(error):
    return isinstance(error, RuntimeError) and str(error).startswith(
        "Unable to cast Python instance of type "
    )


class Index:
    """An integer only through __index__, as NumPy scalars and enums are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class IndexNotInt(Index):
    """An integer through __index__ alone: integers are never read through int()."""

    def __int__(self):
        raise ValueError("no int")


class LyingInt(int):
    """An int whose conversions claim another value; its own value is what counts."""

    def __index__(self):
        return super().__index__() + 1

    def __int__(self):
        return super().__int__() + 1

    def __float__(self):
        return super().__float__() + 1


class LyingFloat(float):
    """A float whose __float__ claims another value; its own value is what counts."""

    def __float__(self):
        return float.__float__(self) * 2


class LyingList(list):
    """Reports a length other than the one it has; a length that is an exception is
    raised."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length


class ReorderingList(list):
    """Iterates in an order other than its own."""

    def __iter__(self):
        return reversed(list(super().__iter__()))


class Trap:
    """Every conversion protocol raises."""

    def _raise(self, *args):
        raise Hostile

    __index__ = __int__ = __float__ = __bool__ = __len__ = __iter__ = __getitem__ = _raise


class Liar:
    """Numeric protocols that answer with the wrong type."""

    def __index__(self):
        return 1.5  # noqa: PLE0305 - the wrong type is the point

    def __float__(self):
        return "1.5"

    def __int__(self):
        return None
