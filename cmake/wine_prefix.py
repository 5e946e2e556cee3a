#!/usr/bin/python3
"""usage: wine_prefix.py PREFIX

Makes PREFIX a Wine prefix to run in, in a moment and in little space: a copy of one booted
prefix that is made once per machine and Wine in the user's cache (1.3 GB with Debian's
Wine 8, nearly all of it copies of Wine's own modules). In the copy the modules, which Wine
only reads, are hard links to the template's (symbolic links where PREFIX is on another
file system); what Wine rewrites in place (the registry, ini files, its update stamp) is a
copy of the prefix's own. Both Windows trees and every Wine session share the template, so
a whole test run holds one, not four.

A prefix made from an older template (Wine was upgraded since) is made again; one that is
current is left as it is. Callers may run at once: the template and each prefix are made
under a lock, beside their place, and moved there whole.
"""

import contextlib
import errno
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys

WINE_DIR = "/usr/lib/wine"  # Debian's wine, wine64 and wineserver
WINE_INF = "/usr/share/wine/wine.inf"  # Wine updates a prefix older than this file
# What Wine loads and never writes: the modules and the language tables.
READ_ONLY = {".acm", ".ax", ".cpl", ".dll", ".drv", ".ds", ".exe", ".msstyles", ".nls",
             ".ocx", ".sys", ".tlb"}
STAMP = ".tolvane-template"


def wine_env(prefix):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all",
               # No Mono or Gecko installer in a new prefix.
               WINEDLLOVERRIDES="mscoree,mshtml=",
               PATH=os.environ.get("PATH", "") + ":" + WINE_DIR)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPATH"):
        env.pop(name, None)
    return env


def wine_key():
    """What the template depends on: Wine's version, its setup file's date (what Wine
    compares to update a prefix) and whether its 32-bit half is there (a prefix booted
    without it has no 32-bit system folder)."""
    version = subprocess.run(["wine64", "--version"], env=wine_env("/nonexistent"),
                             capture_output=True, text=True, timeout=60).stdout.strip()
    parts = [version, str(int(os.stat(WINE_INF).st_mtime)),
             "wow64" if os.access(os.path.join(WINE_DIR, "wine"), os.X_OK) else "64"]
    return "%s-%s" % (re.sub(r"[^A-Za-z0-9.~+-]+", "-", version).strip("-") or "wine",
                      hashlib.sha1("\n".join(parts).encode()).hexdigest()[:12])


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tolvane", "wine-prefix")


@contextlib.contextmanager
def locked(path):
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def template(key):
    """The booted prefix of this Wine, made once; older Wines' templates are removed."""
    cache = cache_dir()
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, key)
    with locked(os.path.join(cache, ".lock")):
        if not os.path.exists(os.path.join(path, STAMP)):
            new = path + ".new"
            shutil.rmtree(new, ignore_errors=True)
            env = wine_env(new)
            subprocess.run(["wine64", "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                           check=True)
            subprocess.run(["wineserver", "-w"], env=env, timeout=120, check=True)
            with open(os.path.join(new, STAMP), "w") as f:
                f.write(key + "\n")
            shutil.rmtree(path, ignore_errors=True)
            os.rename(new, path)
            for entry in os.listdir(cache):
                if entry != key and not entry.startswith("."):
                    shutil.rmtree(os.path.join(cache, entry), ignore_errors=True)
    return path


def copy_prefix(source, prefix, link=os.link):
    """source copied to prefix: read-only files linked (hard, else symbolic), the rest
    copied. `link` is the hard link to try (a test passes one that fails)."""
    hard = [True]

    def copy(src, dst):
        if os.path.splitext(src)[1].lower() not in READ_ONLY:
            shutil.copy2(src, dst)
            return
        if hard[0]:
            try:
                link(src, dst)
                return
            except OSError as e:
                if e.errno not in (errno.EXDEV, errno.EPERM, errno.EMLINK, errno.ENOTSUP):
                    raise
                hard[0] = False
        os.symlink(os.path.abspath(src), dst)

    shutil.copytree(source, prefix, symlinks=True, copy_function=copy)


def current(prefix, key):
    try:
        with open(os.path.join(prefix, STAMP)) as f:
            return f.read().strip() == key
    except OSError:
        return False


def make(prefix, link=os.link):
    """PREFIX as the module docstring says; returns it."""
    prefix = os.path.abspath(prefix)
    key = wine_key()
    if current(prefix, key):
        return prefix
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with locked(prefix + ".lock"):
        if not current(prefix, key):
            source = template(key)
            new = prefix + ".new"
            shutil.rmtree(new, ignore_errors=True)
            copy_prefix(source, new, link)
            shutil.rmtree(prefix, ignore_errors=True)
            os.rename(new, prefix)
    return prefix


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__.split("\n\n")[0] + "\n")
        return 2
    try:
        make(argv[1])
    except (OSError, subprocess.SubprocessError) as e:
        sys.stderr.write("wine_prefix.py: cannot make the Wine prefix %s: %s\n" % (argv[1], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
