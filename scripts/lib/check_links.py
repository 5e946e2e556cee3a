#!/usr/bin/env python3
"""Every relative link, #anchor and repository path in the project's pages leads somewhere.

usage: check_links.py [--expect FILE] ROOT [PAGE...]
  PAGE defaults to README.md and docs/*.md under ROOT. Exit 1 if anything is broken.

  Links: a link to a page checks that the file exists; a #anchor checks that the page it
  names has a heading with that anchor, numbered as GitHub numbers them (lower case,
  punctuation dropped, spaces to hyphens; a repeated anchor gets -1, -2, ..., skipping any
  taken already). Links with a scheme (https:, mailto:) are not followed.

  Paths: a word in backticks in the prose (not in a fenced block) is a repository path
  when it has a slash and its first part is a top-level entry that git tracks under ROOT
  (`platform/forms/TWake.cpp`, `scripts/test --quick`, `docs/`); it must exist, as a
  folder if it ends in a slash, and a glob (`tests/window/WindowProbe.*`) must match.
  A bare file name with a source file's extension (`TWake.cpp`, `uFrmMain.ui`, `model.pml`)
  must name a file somewhere in those entries. Not paths: what lies under an entry git
  does not track (`build/bench/results.json`), absolute paths, placeholders (`<preset>`,
  `$X`, `...`), assignments (`X=a/b`), options, and bare names with other endings, which are
  as often outputs or examples as files (`tolvane.exe`, `run.json`, `tolvane-trace.tmp-PID`)
  or test names (`docs.links`). A trailing `:LINE` is dropped.

  --expect FILE: the self-test. Passes only if the lines reported are exactly FILE's
  lines (in any order), and names each one missing or not expected.
"""
import fnmatch
import glob
import os
import re
import subprocess
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.*?)\1")
# Endings of the files the pages name by their bare name: sources, scripts, models, pages.
SOURCE_ENDINGS = {".cpp", ".h", ".ui", ".py", ".sh", ".cmake", ".pml", ".md", ".supp", ".svg",
                  ".in"}
NOT_A_PATH = re.compile(r"[<>$={}\\~…]|\.\.\.|://|\]\(")


def prose_lines(path):
    """The page's lines outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line.rstrip("\n")


def slug(heading):
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text only
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        # As GitHub numbers them: a taken anchor gets the next free -N of its base, and
        # that one is taken in turn (headings "A", "A", "A-1" give a, a-1, a-1-1).
        taken = {}
        for _, line in prose_lines(path):
            m = HEADING.match(line)
            if m:
                base = slug(m.group(2))
                anchor = base
                while anchor in taken:
                    taken[base] += 1
                    anchor = "%s-%d" % (base, taken[base])
                taken[anchor] = 0
        cache[path] = set(taken)
    return cache[path]


def broken_links(page, root):
    for number, line in prose_lines(page):
        for m in LINK.finditer(CODE_SPAN.sub("", line)):
            target = m.group(1)
            if re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", target):
                continue
            path, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            where = "%s:%d: %s" % (os.path.relpath(page, root), number, target)
            if not os.path.exists(dest):
                yield "broken link: " + where + " (no such file)"
            elif anchor and (not dest.endswith(".md") or anchor not in anchors(dest)):
                yield "broken link: " + where + " (no heading with that anchor)"


class Tree:
    """The repository's top-level entries that git tracks under ROOT, and the file names
    found under them (without git, every entry but hidden ones and build folders)."""

    def __init__(self, root):
        self.root = root
        try:
            listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", "."],
                                    capture_output=True, check=True).stdout
            self.tops = {p.split("/", 1)[0] for p in listed.decode().split("\0") if p}
        except (OSError, subprocess.CalledProcessError):
            self.tops = {e for e in os.listdir(root)
                         if not e.startswith(".") and not e.startswith("build")}
        self.names = set()
        for top in self.tops:
            full = os.path.join(root, top)
            if os.path.isfile(full):
                self.names.add(top)
            for _, _, files in os.walk(full):
                self.names.update(files)

    def missing(self, word):
        """Why word, a path the pages name, leads nowhere; None if it exists or is no path."""
        if NOT_A_PATH.search(word):
            return None
        word = re.sub(r":\d+(-\d+)?$", "", word.lstrip("\"'(").rstrip("\"'),;.:"))
        if not word or word.startswith(("-", "/")):
            return None
        if "/" in word:
            if word.split("/", 1)[0] not in self.tops:
                return None
            full = os.path.join(self.root, word)
            if any(c in word for c in "*?["):
                return None if glob.glob(full) else "nothing matches"
            if word.endswith("/"):
                return None if os.path.isdir(full) else "no such folder"
            return None if os.path.exists(full) else "no such file"
        if os.path.splitext(word)[1] not in SOURCE_ENDINGS:
            return None
        if any(c in word for c in "*?["):
            return None if fnmatch.filter(self.names, word) else "no file matches anywhere"
        return None if word in self.names else "no file of that name anywhere"


def missing_paths(page, tree):
    for number, line in prose_lines(page):
        for m in CODE_SPAN.finditer(line):
            for word in m.group(2).split():
                why = tree.missing(word)
                if why:
                    yield "missing path: %s:%d: `%s` (%s)" % (
                        os.path.relpath(page, tree.root), number, word, why)


def main():
    args = sys.argv[1:]
    expect = None
    if args[:1] == ["--expect"] and len(args) >= 2:
        expect, args = args[1], args[2:]
    if not args:
        sys.exit(__doc__)
    root = args[0]
    pages = args[1:] or [os.path.join(root, "README.md")] + sorted(
        glob.glob(os.path.join(root, "docs", "*.md")))
    tree = Tree(root)
    reported = [r for page in pages
                for r in list(broken_links(page, root)) + list(missing_paths(page, tree))]
    for line in reported:
        print(line)
    links = sum(r.startswith("broken link") for r in reported)
    print("links: %d pages, %d broken links, %d missing paths"
          % (len(pages), links, len(reported) - links))
    if expect is None:
        return 1 if reported or not pages else 0

    wanted = [l.rstrip("\n") for l in open(expect, encoding="utf-8") if l.strip()]
    unexpected = [r for r in reported if r not in wanted]
    unreported = [w for w in wanted if w not in reported]
    for line in unreported:
        print("selftest: not reported: " + line)
    for line in unexpected:
        print("selftest: reported, not expected: " + line)
    if unreported or unexpected or len(reported) != len(set(reported)):
        print("selftest: FAILED")
        return 1
    print("selftest: every planted fault reported, and nothing else (%d lines)" % len(wanted))
    return 0


if __name__ == "__main__":
    sys.exit(main())
