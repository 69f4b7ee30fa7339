"""What the generated-input tests share: their Hypothesis settings and the
objects they plant in inputs."""

import os

from hypothesis import HealthCheck, settings

# Deterministic and bounded for CI; TORVANE_FUZZ_EXAMPLES turns a local run into
# a longer, randomised fuzzing session.
FUZZ = settings(
    max_examples=int(os.environ.get("TORVANE_FUZZ_EXAMPLES", "400")),
    derandomize="TORVANE_FUZZ_EXAMPLES" not in os.environ,
    database=None, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)


class Hostile(Exception):
    """Raised by the tests' own objects; the code under test may let it through."""


def cast_error(error):
    return isinstance(error, RuntimeError) and str(error).startswith(
        "Unable to cast Python instance of type ")


class Index:
    """An integer only through __index__, as NumPy scalars and enums are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class Trap:
    """Every conversion protocol raises."""

    def _raise(self, *args):
        raise Hostile

    __index__ = __int__ = __float__ = __bool__ = __len__ = __iter__ = __getitem__ = _raise


class Liar:
    """Numeric protocols that answer with the wrong type."""

    def __index__(self):
        return 1.5

    def __float__(self):
        return "1.5"

    def __int__(self):
        return None
