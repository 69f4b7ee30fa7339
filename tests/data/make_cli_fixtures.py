"""Writes the fixtures of the command line's saved-state file into this folder.

Like the state fixtures (make_fixtures.py), these are never regenerated: they are
the promise that a file `torvane summarize --save` wrote, checksum and all, keeps
loading in every later version. Only missing fixtures are written.

cli_typical.json is the file; cli_typical.show.json is what `torvane show --json
--over 100` printed for it.

Run from the repository root, with the package installed:
    .venv/bin/python tests/data/make_cli_fixtures.py
"""

import contextlib
import io
import json
import random
import sys
from pathlib import Path

from torvane import cli

HERE = Path(__file__).parent


def requests():
    rng = random.Random(7)
    return "".join(
        json.dumps(
            {
                "ms": round(rng.lognormvariate(3.0, 0.8), 3),
                "endpoint": rng.choice(["GET /a", "GET /b", "POST /c"]),
                "user": rng.randrange(300),
            }
        )
        + "\n"
        for _ in range(2_000)
    )


def main():
    state, shown = HERE / "cli_typical.json", HERE / "cli_typical.show.json"
    if state.exists():
        return
    sys.stdin = io.TextIOWrapper(io.BytesIO(requests().encode()))
    with contextlib.redirect_stdout(io.StringIO()):
        assert (
            cli.main(
                [
                    "summarize",
                    "--latency",
                    "ms",
                    "--event",
                    "endpoint",
                    "--unique",
                    "user",
                    "--hll-precision",
                    "6",
                    "--cms-width",
                    "32",
                    "--cms-depth",
                    "3",
                    "--save",
                    str(state),
                ]
            )
            == 0
        )
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        assert cli.main(["show", "--json", "--over", "100", str(state)]) == 0
    shown.write_text(output.getvalue())


if __name__ == "__main__":
    main()
