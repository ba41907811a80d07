#!/usr/bin/env python3
"""Check docs/commands.md against the command index: every command word
has a row, no row names a word the index does not have, no word has two
rows, and every row's example line starts with its word.

usage: check_commands.py src/control/words.def docs/commands.md

The words are read from the one list the index is built from.
"""
import re
import sys


def index_words(path):
    text = re.sub(r"//[^\n]*", "", open(path).read())
    return re.findall(r"^QX_WORD\(([a-z][a-z0-9_]*)\)$", text, flags=re.M)


def doc_rows(path):
    rows = []
    for line in open(path):
        m = re.match(r"\|\s*`([a-z][a-z0-9_]*)`\s*\|", line)
        if m:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            rows.append((m.group(1), cells))
    return rows


def main(index_path, doc_path):
    words = index_words(index_path)
    rows = doc_rows(doc_path)
    problems = []
    if len(words) != len(set(words)):
        problems.append("the index names a word twice")
    documented = [w for w, _ in rows]
    for w in sorted(set(documented)):
        if documented.count(w) > 1:
            problems.append(f"{w}: documented {documented.count(w)} times")
    for w in words:
        if w not in documented:
            problems.append(f"{w}: in the command index but not documented")
    for w in documented:
        if w not in words:
            problems.append(f"{w}: documented but not a command word")
    for w, cells in rows:
        example = cells[-1].strip("`").split()
        if len(cells) != 4 or not example or example[0] != w:
            problems.append(f"{w}: the row needs tokens, meaning and an example line starting with '{w}'")
    for p in problems:
        print("check_commands:", p)
    print(f"check_commands: {len(words)} command words, {len(rows)} documented, {len(problems)} problems")
    return 1 if problems or not words else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
