#!/usr/bin/env python3
"""Keeps ARCHITECTURE.md true: every file it names exists, and every
function it names is defined or declared in the file named beside it (a
table row `| ... | `FILE` | `FUNCTION` |`, or "`FUNCTION` in `FILE`")."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
text = open(os.path.join(root, "ARCHITECTURE.md")).read()
bad = []
pairs = re.findall(r"\|\s*`([\w./-]+)`\s*\|\s*`(\w+)`\s*\|", text)
pairs += [(f, fn) for fn, f in re.findall(r"`(\w+)` in `([\w./-]+/[\w.-]+)`", text)]
for path in set(re.findall(r"`((?:src|host|tools|tests|include|docs|bench|fuzz)/[\w./-]+)`", text)):
    if not os.path.exists(os.path.join(root, path)):
        bad.append(f"{path}: no such file")
for path, fn in pairs:
    full = os.path.join(root, path)
    if not os.path.exists(full):
        bad.append(f"{path}: no such file (for {fn})")
        continue
    # A definition or declaration: the name followed by ( or <, or a
    # struct of that name.
    src = open(full).read()
    if not re.search(rf"(\b{fn}\s*[(<])|(struct\s+{fn}\b)", src):
        bad.append(f"{path}: no function {fn}")
if not pairs:
    bad.append("no file/function pairs found: has the map's format changed?")
for b in bad:
    print("ARCHITECTURE.md names " + b)
sys.exit(1 if bad else 0)
