"""The failures of the command line: one that ends the run, and one that ends a
record."""


class CliError(Exception):
    """A failure reported as one line on standard error, with exit status 2."""


class BadRecord(Exception):
    """Why one input record cannot be used (the caller adds where it is)."""
