#!/usr/bin/env python3
"""The README's command-line section as a help2man include file.

usage: man_include.py README.md HELP_TEXT OUT.h2m

The manual page is help2man's reading of `tolvane --help` (HELP_TEXT holds it); this
adds what the README says beyond it: the options --help does not list (Qt's own), the
paragraphs (which platform runs), and the exit status as a section of its own.
"""
import re
import sys

SECTION = "### Command line"


def roff(text):
    """Markdown's inline marks as roff: `code` bold, [text](link) as its text."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"`([^`]+)`", lambda m: "\\fB%s\\fR" % m.group(1).replace("-", "\\-"), text)
    text = text.replace("…", "...")
    # A line may not start with a control character.
    return re.sub(r"(?m)^([.'])", r"\\&\1", text)


def section_lines(readme):
    lines = readme.splitlines()
    try:
        start = lines.index(SECTION) + 1
    except ValueError:
        sys.exit("man_include: README.md has no '%s' section" % SECTION)
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("#")), len(lines))
    return lines[start:end]


def main(readme_path, help_path, out_path):
    with open(readme_path, encoding="utf-8") as f:
        lines = section_lines(f.read())
    with open(help_path, encoding="utf-8") as f:
        help_text = f.read()

    options, paragraphs, para, in_code = [], [], [], False
    for line in lines:
        if line.startswith("```"):
            in_code = not in_code
            continue
        if in_code:
            continue
        if line.startswith("|"):
            cells = [c.strip() for c in line.strip("|").split("|")]
            names = re.findall(r"`([^`]+)`", cells[0])
            if len(cells) == 2 and names and not any(
                    re.search(r"(^|\s)%s\b" % re.escape(n.split()[0]), help_text) for n in names):
                options.append(cells)
            continue
        if line.strip():
            para.append(line.strip())
        elif para:
            paragraphs.append(" ".join(para))
            para = []
    if para:
        paragraphs.append(" ".join(para))

    out = []
    if options:
        out.append("[>OPTIONS]")
        for name, what in options:
            out += [".TP", roff(name), roff(what[:1].upper() + what[1:]) + "."]
    status = [p for p in paragraphs if p.startswith("Exit status:")]
    rest = [p for p in paragraphs if not p.startswith("Exit status:")]
    if rest:
        out.append("[>DESCRIPTION]")
        for p in rest:
            out += [".PP", roff(p)]
    if status:
        out += ["[EXIT STATUS]", roff(status[0][len("Exit status:"):].strip())]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
