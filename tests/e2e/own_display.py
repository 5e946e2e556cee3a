"""Runs an e2e script again on a display of its own (with_display.sh), unless it already
runs there. Imports nothing that needs a display or a session bus."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def reexec(doc, nargs, outdir, literal=()):
    """Checks that the script got nargs arguments (else prints doc, exit 2), creates the
    output folder (argument number outdir), and runs the script under with_display.sh
    with its arguments made absolute paths, except those numbered in literal. Returns
    only when already on the display."""
    if os.environ.get("TOLVANE_E2E_INNER"):
        return
    if len(sys.argv) != nargs + 1:
        print(doc, file=sys.stderr)
        sys.exit(2)
    os.makedirs(sys.argv[outdir], exist_ok=True)
    args = [a if i in literal else os.path.abspath(a) for i, a in enumerate(sys.argv[1:], 1)]
    env = dict(os.environ, TOLVANE_E2E_INNER="1")
    argv = [os.path.join(HERE, "with_display.sh"), sys.executable,
            os.path.abspath(sys.argv[0])] + args
    sys.exit(subprocess.call(argv, env=env))
