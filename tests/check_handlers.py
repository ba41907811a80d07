#!/usr/bin/env python3
"""Every word of the command index has exactly one handler written out
literally, `QX_CMD(word)`, so that grep finds where a word is handled (a
handler made by a macro from pieces of the word would hide it)."""
import os
import re
import sys

src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
words = re.findall(r"^QX_WORD\((\w+)\)", open(os.path.join(src, "control", "words.def")).read(), re.M)
found = {}
for root, _, files in os.walk(src):
    for name in files:
        if name.endswith(".cpp"):
            for w in re.findall(r"^QX_CMD\((\w+)\)", open(os.path.join(root, name)).read(), re.M):
                found.setdefault(w, []).append(name)
bad = [f"{w}: no literal QX_CMD({w})" for w in words if w not in found]
bad += [f"{w}: handled in {len(f)} places ({', '.join(f)})" for w, f in found.items() if len(f) > 1]
bad += [f"{w}: a handler for a word the index does not have" for w in found if w not in words]
for b in bad:
    print(b)
print(f"{len(words)} words, {len(bad)} problems")
sys.exit(1 if bad or not words else 0)
