"""The processor's name, on its own: the command line's benchmark imports it
without NumPy, whose memory its children would otherwise start from (a child's
peak resident memory counts the parent's, which it shares until it execs)."""

import platform
from pathlib import Path


def cpu_name() -> str:
    """The processor's model name, for the header of a results table."""
    return next(
        (
            line.split(":", 1)[1].strip()
            for line in Path("/proc/cpuinfo").read_text().splitlines()
            if line.startswith("model name")
        ),
        platform.processor(),
    )
