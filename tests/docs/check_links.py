#!/usr/bin/env python3
"""Fails when a relative link in the project's Markdown files names a file
that does not exist, or an #anchor that is none of the target's headings.

Usage: check_links.py SOURCE_DIR [FILE ...] | --self-test
Without files: README.md, docs/*.md, bench/README.md and ui/README.md.
Links with a scheme (https:, mailto:) are not checked; code spans and code
blocks are skipped.
"""
import pathlib
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text):
    """The lines outside fenced and indented code blocks, code spans blanked.
    An indented code block is a run of lines indented four spaces that
    follows a blank line (a list item's continuation follows its text)."""
    fenced = False
    code = False
    previous_blank = True
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            previous_blank = False
            continue
        blank = line.strip() == ""
        code = not blank and line.startswith(("    ", "\t")) and (previous_blank or code)
        previous_blank = blank
        if fenced or code:
            continue
        yield number, re.sub(r"`[^`]*`", "", line)


def anchor_of(heading):
    """A heading's anchor as the usual Markdown renderers make it."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found = set()
        for _, line in prose_lines(path.read_text(encoding="utf-8")):
            match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if match:
                found.add(anchor_of(match.group(1)))
        cache[path] = found
    return cache[path]


def check(source, path):
    faults = []
    for number, line in prose_lines(path.read_text(encoding="utf-8")):
        for target in LINK.findall(line):
            if SCHEME.match(target):
                continue
            file_part, _, anchor = target.partition("#")
            resolved = (path.parent / file_part).resolve() if file_part else path
            where = f"{path.relative_to(source)}:{number}: {target}"
            if not resolved.exists():
                faults.append(f"{where}: no such file")
            elif anchor and resolved.suffix == ".md" and anchor not in anchors(resolved):
                faults.append(f"{where}: no heading for #{anchor}")
    return faults


SELF_CASES = [
    # (text of a.md, broken links expected)
    ("[ok](b.md) [ok](b.md#the-heading) [self](#top)", 0),
    ("[gone](missing.md)", 1),
    ("[bad anchor](b.md#nowhere)", 1),
    ("![picture](img/none.png)", 1),
    ("[web](https://example.org/x) [mail](mailto:a@b.c)", 0),
    ("`[code](missing.md)`", 0),
    ("text\n\n    [code block](missing.md)\n", 0),
    ("```\n[fenced](missing.md)\n```", 0),
    ("- item\n    [continuation](missing.md)", 1),
]


def self_test():
    import tempfile
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "b.md").write_text("# The heading\n", encoding="utf-8")
        for text, expected in SELF_CASES:
            a = root / "a.md"
            a.write_text("# Top\n" + text + "\n", encoding="utf-8")
            anchors.__defaults__[0].clear()
            got = len(check(root, a))
            if got != expected:
                print(f"self-test: {text!r}: {got} broken links, expected {expected}", file=sys.stderr)
                failed += 1
    print(f"self-test: {len(SELF_CASES)} cases, {failed} failed")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    source = pathlib.Path(argv[1]).resolve()
    if len(argv) > 2:
        files = [pathlib.Path(name).resolve() for name in argv[2:]]
    else:
        files = [source / "README.md", *sorted((source / "docs").glob("*.md")),
                 source / "bench" / "README.md", source / "ui" / "README.md"]
    faults = []
    for path in files:
        if not path.exists():
            faults.append(f"{path}: missing")
            continue
        faults.extend(check(source, path))
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{len(files)} files, {len(faults)} broken links")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
