"""``python -m velmorand``: the same command line as ``velmorand``."""

import sys

from .cli import main

sys.exit(main())
