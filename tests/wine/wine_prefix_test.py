"""cmake/wine_prefix.py: a prefix copied from the machine's template runs programs, takes a
few megabytes of its own, and Wine's writes in it never reach the template, whether its
modules are hard links or (from another file system) symbolic links; a prefix from an
older template is made again, a current one is kept."""

import errno
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "cmake"))

import wine_prefix  # noqa: E402

OWN_BYTES_BOUND = 64 << 20  # a booted prefix is about 1.3 GB


def no_hard_link(src, dst):
    raise OSError(errno.EXDEV, "Invalid cross-device link")


def snapshot(tree):
    """Every path of the tree with its size, time and link target."""
    state = {}
    for root, dirs, files in os.walk(tree):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            state[os.path.relpath(path, tree)] = (
                st.st_size, st.st_mtime_ns, os.readlink(path) if os.path.islink(path) else None)
    return state


def own_bytes(prefix, template):
    """Bytes of the prefix's files that are not the template's own (by inode)."""
    theirs = set()
    for root, _, files in os.walk(template):
        for name in files:
            st = os.lstat(os.path.join(root, name))
            theirs.add((st.st_dev, st.st_ino))
    total = 0
    for root, _, files in os.walk(prefix):
        for name in files:
            st = os.lstat(os.path.join(root, name))
            if (st.st_dev, st.st_ino) not in theirs:
                total += st.st_blocks * 512
    return total


class WinePrefix(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tolvane-wine-prefix-test.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.key = wine_prefix.wine_key()
        self.template = wine_prefix.template(self.key)

    def wine(self, prefix, *args):
        env = wine_prefix.wine_env(prefix)
        try:
            return subprocess.run(["wine64"] + list(args), env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=120).returncode
        finally:
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)

    def test_copy_runs_and_keeps_the_template_as_it_was(self):
        for kind, link in (("hard links", os.link), ("symbolic links", no_hard_link)):
            with self.subTest(kind):
                prefix = wine_prefix.make(os.path.join(self.work, kind), link)
                module = os.path.join(prefix, "drive_c", "windows", "system32", "kernel32.dll")
                source = os.path.join(self.template, "drive_c", "windows", "system32",
                                      "kernel32.dll")
                if link is os.link and not os.path.islink(module):
                    self.assertTrue(os.path.samefile(module, source), module)
                else:
                    self.assertEqual(os.readlink(module), source)
                for own in ("system.reg", "user.reg", os.path.join("drive_c", "windows", "win.ini")):
                    self.assertFalse(os.path.samefile(os.path.join(prefix, own),
                                                      os.path.join(self.template, own)), own)
                self.assertLess(own_bytes(prefix, self.template), OWN_BYTES_BOUND)

                before = snapshot(self.template)
                self.assertEqual(self.wine(prefix, "cmd", "/c", "exit"), 0)
                # A registry key, an ini entry and a file written where the system's files are.
                self.assertEqual(self.wine(prefix, "reg", "add", r"HKCU\Software\TolvaneTest",
                                           "/v", "x", "/d", "1", "/f"), 0)
                self.assertEqual(self.wine(prefix, "cmd", "/c",
                                           r"echo x> C:\windows\system32\tolvane-test.txt"), 0)
                with open(os.path.join(prefix, "user.reg")) as f:
                    self.assertIn("TolvaneTest", f.read())
                self.assertEqual(snapshot(self.template), before)

    def test_a_prefix_of_an_older_template_is_made_again(self):
        prefix = wine_prefix.make(os.path.join(self.work, "prefix"))
        marker = os.path.join(prefix, "marker")
        open(marker, "w").close()
        wine_prefix.make(prefix)
        self.assertTrue(os.path.exists(marker), "a current prefix was made again")
        with open(os.path.join(prefix, wine_prefix.STAMP), "w") as f:
            f.write("wine-1.0-000000000000\n")
        wine_prefix.make(prefix)
        self.assertFalse(os.path.exists(marker), "a prefix of an older template was kept")
        self.assertTrue(wine_prefix.current(prefix, self.key))


if __name__ == "__main__":
    unittest.main()
