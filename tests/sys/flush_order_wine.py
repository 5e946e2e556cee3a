"""flush_order_wine.py EMULATOR... TRACE_FILE_WIN_TESTS

The Windows trace file puts the trace in FILE's place only after it has reached the disk:
runs the replacing cases of trace_file_win_tests under Wine with its relay log on
(TOLVANE_WINEDEBUG=+relay, which cmake/wine-run passes on) and checks, call by call, that
the temporary file's handle was flushed (FlushFileBuffers) before ReplaceFileW or
MoveFileExW put it in FILE's place.
"""

import re
import subprocess
import sys

CASES = "*ANewFileByItsChinese*:*AnExistingFileIsReplaced*"
TEMP = re.compile(r'L"([^"]*tolvane-trace\.tmp-[0-9-]+)"')


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    r = subprocess.run(argv[1:] + ["--gtest_filter=" + CASES], capture_output=True,
                       text=True, errors="replace", timeout=240)
    if r.returncode != 0:
        print(r.stdout[-3000:])
        print("FAIL: the replacing cases failed under Wine's relay (status %d)" % r.returncode)
        return 1
    handle, flushed, pending = {}, {}, {}
    renames, faults = 0, []
    for line in r.stderr.splitlines():
        thread = line.split(":", 1)[0]
        if ":Call KERNEL32.CreateFileW(" in line:
            m = TEMP.search(line)
            pending[thread] = m.group(1) if m else None
        elif ":Ret  KERNEL32.CreateFileW(" in line and pending.get(thread):
            name = pending.pop(thread)
            handle[name] = re.search(r"retval=([0-9a-f]+)", line).group(1)
            flushed[name] = False
        elif ":Call KERNEL32.FlushFileBuffers(" in line:
            h = re.search(r"FlushFileBuffers\(([0-9a-f]+)\)", line).group(1)
            for name, value in handle.items():
                if value == h:
                    flushed[name] = True
        elif ":Call KERNEL32.ReplaceFileW(" in line or ":Call KERNEL32.MoveFileExW(" in line:
            m = TEMP.search(line)
            if m is None:
                continue
            renames += 1
            if not flushed.get(m.group(1)):
                faults.append(line.split(":", 1)[1][:160])
    if renames < 2:
        print("FAIL: the relay log shows %d calls that put a temporary file in place, "
              "expected one per case at least" % renames)
        return 1
    if faults:
        print("FAIL: the temporary file took FILE's place before it was flushed "
              "(FlushFileBuffers):\n  " + "\n  ".join(faults))
        return 1
    print("flush_order_wine: %d calls put the temporary file in place, each after its flush"
          % renames)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
