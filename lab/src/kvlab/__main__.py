"""python3 -m kvlab: the lab's command line (kvlab.cli)."""

import sys

from kvlab.cli import main

sys.exit(main())
