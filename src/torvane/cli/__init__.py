"""The torvane command line: summarise a stream, merge and show saved states.

    torvane summarize [FILE ...]      latencies, events and users, in constant memory
    torvane merge STATE ... -o OUT    one saved state holding several
    torvane show STATE                the summary of a saved state
    torvane plot STATE ... -o FILE    a picture of saved states (.png or .svg)

Every error is one line on standard error and exit status 2; an output file is
written whole or not at all.

Its modules import only those below them, from the bottom up: errors, formats
and streams; options; inputs (the lines) and fields; times; records; summarize
(the summarizer and the drivers of both readers); reports; windows; state files;
pictures; following a growing input; commands.
"""

from torvane.cli.commands import main
from torvane.cli.errors import CliError

__all__ = ["CliError", "main"]
