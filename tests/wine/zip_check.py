"""zip_check.py TREE SOURCE OUTDIR

Makes the Windows zip of the tree's architecture (TOLVANE_WINDOWS_ARCH) with
`scripts/package --windows ARCH` (into a folder of OUTDIR that already holds a user's
files, which must stay as they were), unpacks it into a fresh folder and checks it as a
Windows user gets it: the program, the Qt DLLs, the
platform and style plugins, the MinGW runtime, qt.conf and the licence texts are there and
stripped; every DLL that the program and each DLL import is in the zip or one of Windows'
own; and the program started from that folder under Wine (no DLL path of the build)
shows its window and ends with status 0 on Alt+F4. TREE is the build tree; SOURCE the
checkout.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

import wine_session as ws
from wine_session import Failure, check

REQUIRED = [
    "tolvane.exe", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll", "platforms/qwindows.dll",
    "styles/qwindowsvistastyle.dll", "libstdc++-6.dll", ws.ARCHES[ws.ARCH]["libgcc"],
    "libwinpthread-1.dll", "qt.conf", "README.txt", "licenses/Qt-copyright.txt",
    "licenses/LGPL-3.txt", "licenses/GPL-3.txt", "licenses/GPL-2.txt",
    "licenses/GCC-runtime-copyright.txt", "licenses/mingw-w64-copyright.txt",
]
# What every Windows 10 and later has (in System32), lower case; api-ms-win-* are its
# API sets.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "comdlg32.dll", "imm32.dll", "winmm.dll", "ws2_32.dll", "version.dll",
    "userenv.dll", "netapi32.dll", "mpr.dll", "authz.dll", "shcore.dll", "shlwapi.dll",
    "uxtheme.dll", "dwmapi.dll", "d3d9.dll", "wtsapi32.dll", "msvcrt.dll", "setupapi.dll",
    "cfgmgr32.dll", "dwrite.dll", "d2d1.dll", "d3d11.dll", "dxgi.dll", "crypt32.dll",
    "bcrypt.dll", "secur32.dll", "ntdll.dll", "comctl32.dll",
}
OBJDUMP = ws.ARCHES[ws.ARCH]["triple"] + "-objdump"
# A user's own files in the folder the zip goes to.
USER_FILES = {"my-notes.txt": b"notes\n", os.path.join("photos", "a.jpg"): b"\xff\xd8\xff",
              "tolvane-0.9-windows-%s.zip" % ws.ARCH: b"an older download"}


def imports(path):
    out = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*DLL Name: (\S+)", out, re.M)


def has_debug_sections(path):
    out = subprocess.run([OBJDUMP, "-h", path], capture_output=True, text=True, check=True).stdout
    return ".debug_" in out


def check_contents(folder):
    missing = [f for f in REQUIRED if not os.path.isfile(os.path.join(folder, f))]
    check(not missing, "missing from the zip: %s" % missing)
    with open(os.path.join(folder, "licenses", "GCC-runtime-copyright.txt"), errors="replace") as f:
        check("GCC RUNTIME LIBRARY EXCEPTION" in f.read(), "the GCC runtime's exception text")
    binaries = sorted(glob.glob(os.path.join(folder, "**", "*.exe"), recursive=True) +
                      glob.glob(os.path.join(folder, "**", "*.dll"), recursive=True))
    unstripped = [os.path.relpath(b, folder) for b in binaries if has_debug_sections(b)]
    check(not unstripped, "not stripped: %s" % unstripped)
    shipped = {os.path.basename(b).lower() for b in binaries
               if os.path.dirname(b) == folder}
    unresolved = {}
    for b in binaries:
        for dll in imports(b):
            name = dll.lower()
            if name in shipped or name in SYSTEM_DLLS or name.startswith("api-ms-win-"):
                continue
            unresolved.setdefault(os.path.relpath(b, folder), []).append(dll)
    check(not unresolved, "imports found neither in the zip nor in Windows: %s" % unresolved)
    return len(binaries)


def qt_options(source):
    """Qt's configure options, as scripts/lib/qt-windows.sh passes them."""
    script = os.path.join(source, "scripts", "lib", "qt-windows.sh")
    out = subprocess.run(["bash", "-c", 'eval "$(sed -n "/^qt_options=(/,/)$/p" "$1")"; '
                          'printf "%s\\n" "${qt_options[@]}"', "-", script],
                         capture_output=True, text=True, check=True).stdout.split("\n")
    return [o for o in out if o]


def check_texts(folder, source):
    """The texts a Windows user opens: CR LF throughout, every licence text that a copyright
    file names under /usr/share/common-licenses/ beside it, and Qt's configure options."""
    texts = [os.path.join(folder, "README.txt")] + sorted(
        glob.glob(os.path.join(folder, "licenses", "*.txt")))
    named = set()
    for path in texts:
        with open(path, "rb") as f:
            data = f.read()
        check(data.count(b"\n") == data.count(b"\r\n") > 0,
              "%s has line ends other than CR LF" % os.path.relpath(path, folder))
        if os.path.basename(path) != "README.txt":
            named |= set(re.findall(rb"/usr/share/common-licenses/([A-Za-z0-9.-]*[A-Za-z0-9])",
                                    data))
    missing = sorted(n.decode() + ".txt" for n in named
                     if not os.path.isfile(os.path.join(folder, "licenses", n.decode() + ".txt")))
    check(not missing, "licence texts named but not shipped: %s" % missing)
    with open(os.path.join(folder, "README.txt"), encoding="utf-8") as f:
        readme = f.read().split()
    options = qt_options(source)
    check(options, "no Qt options found in scripts/lib/qt-windows.sh")
    # Each option, with its value, in order.
    at = 0
    for option in options:
        check(option in readme[at:], "README.txt does not name Qt's option %r" % option)
        at = readme.index(option, at) + 1
    return len(texts), len(named)


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tree, source, outdir = argv[1:]
    try:
        out = os.path.join(outdir, "package")
        shutil.rmtree(out, ignore_errors=True)
        for name, data in USER_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
        r = subprocess.run([os.path.join(source, "scripts", "package"), "--windows", ws.ARCH],
                           env=dict(os.environ, TOLVANE_PACKAGE_OUT=out),
                           capture_output=True, text=True, timeout=1500)
        check(r.returncode == 0, "scripts/package --windows %s failed:\n" % ws.ARCH +
              (r.stdout + r.stderr)[-4000:])
        changed = []
        for name, data in USER_FILES.items():
            try:
                with open(os.path.join(out, name), "rb") as f:
                    if f.read() != data:
                        changed.append(name)
            except OSError:
                changed.append(name)
        check(not changed, "scripts/package changed or removed the user's %s in %s" % (changed, out))
        made = sorted(set(os.listdir(out)) - {n.split(os.sep)[0] for n in USER_FILES})
        zips = glob.glob(os.path.join(out, "tolvane-*-windows-%s.zip" % ws.ARCH))
        zips = [z for z in zips if os.path.basename(z) not in USER_FILES]
        check(len(zips) == 1 and made == [os.path.basename(zips[0])],
              "expected the zip alone beside the user's files in %s, found %s" % (out, made))
        size = os.path.getsize(zips[0])
        with ws.Session(tree, os.path.join(outdir, "run")) as session:
            unpacked = os.path.join(session.outdir, "unpacked")
            os.makedirs(unpacked)
            subprocess.run(["unzip", "-q", zips[0], "-d", unpacked], check=True, timeout=120)
            tops = os.listdir(unpacked)
            check(len(tops) == 1, "the zip holds one folder, not %s" % tops)
            folder = os.path.join(unpacked, tops[0])
            check(tops[0] + ".zip" == os.path.basename(zips[0]), "folder %s in %s" % (tops[0], zips[0]))
            n = check_contents(folder)
            n_texts, n_named = check_texts(folder, source)

            session.start(os.path.join(folder, "tolvane.exe"), cwd=folder)
            wid = session.find_window()
            title = session.x("xdotool", "getwindowname", str(wid)).stdout.strip()
            check(title == ws.CAPTION, "caption %r" % title)
            ws.wait_for(lambda: session.viewable(wid), "the window to show", alive=session.alive)
            session.screenshot(os.path.join(session.outdir, "from-zip.png"))
            session.alt_f4(wid)
            status = session.wait_exit()
            check(status == 0, "status %d after Alt+F4" % status)
        print("PASS package.windows-zip: %s (%.1f MB), %d binaries, every import in the zip "
              "or Windows; %d texts in CR LF, the %d licence texts they name, Qt's options; "
              "started from the unpacked folder, window shown, status 0" % (
                  os.path.basename(zips[0]), size / 1e6, n, n_texts, n_named))
        return 0
    except Failure as e:
        print("FAIL package.windows-zip: %s (files in %s)" % (e, outdir), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
