"""orca_logged.py LOG [ORCA OPTION...]

Runs Debian's Orca with its debug log (every event it gets and everything it would speak)
written to LOG line by line, so that a test can follow what it says as it says it:
`orca --debug-file` buffers the file until Orca ends. Needs the system python3.
"""

import runpy
import sys

ORCA = "/usr/bin/orca"

if len(sys.argv) < 2:
    print(__doc__, file=sys.stderr)
    sys.exit(2)

# The launcher's own set-up, as --debug-file does it, with a line-buffered file.
from orca import debug  # noqa: E402

debug.debugLevel = debug.LEVEL_ALL
debug.eventDebugLevel = debug.LEVEL_OFF
debug.debugFile = open(sys.argv[1], "w", buffering=1, encoding="utf-8")
sys.argv = [ORCA] + sys.argv[2:]
runpy.run_path(ORCA, run_name="__main__")
