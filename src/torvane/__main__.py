"""`python -m torvane`: the torvane command line."""

import sys

from torvane.cli import main

sys.exit(main())
