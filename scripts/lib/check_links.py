#!/usr/bin/env python3
"""Every relative link and #anchor in the project's pages leads somewhere.

usage: check_links.py ROOT [PAGE...]
  PAGE defaults to README.md and docs/*.md under ROOT. A link to a page checks that the
  file exists; a #anchor checks that the page it names has a heading with that anchor
  (as the Git forges make them: lower case, punctuation dropped, spaces to hyphens).
  Links with a scheme (https:, mailto:) are not followed. Exit 1 if any link is broken.
"""
import glob
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+).*?\1")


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
        found, counts = set(), {}
        for _, line in prose_lines(path):
            m = HEADING.match(line)
            if m:
                base = slug(m.group(2))
                # A repeated heading gets -1, -2, ... after its first.
                found.add("%s-%d" % (base, counts[base]) if base in counts else base)
                counts[base] = counts.get(base, 0) + 1
        cache[path] = found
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
                yield where + " (no such file)"
            elif anchor and (not dest.endswith(".md") or anchor not in anchors(dest)):
                yield where + " (no heading with that anchor)"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    pages = sys.argv[2:] or [os.path.join(root, "README.md")] + sorted(
        glob.glob(os.path.join(root, "docs", "*.md")))
    broken = [b for page in pages for b in broken_links(page, root)]
    for line in broken:
        print("broken link: " + line)
    print("links: %d pages, %d broken links" % (len(pages), len(broken)))
    return 1 if broken or not pages else 0


if __name__ == "__main__":
    sys.exit(main())
