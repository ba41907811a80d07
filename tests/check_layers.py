#!/usr/bin/env python3
"""The library's folders are layers: a file may include its own folder's
headers and those of the folders below it, never one above. Fails naming
every include that climbs, and any folder the order does not know.

Usage: check_layers.py [SRC_DIR]
       check_layers.py --planted   (the check itself: a tree with a climbing
                                    include and an unknown folder must fail)
"""
import os
import re
import shutil
import sys
import tempfile

# Bottom to top. Each folder's one-line job is in ARCHITECTURE.md.
LAYERS = [
    "base",        # atomics, bytes, wire constants, fatal, text forms, argument reading
    "runtime",     # reader sections, retirement, slabs, counter slots, drops, contexts
    "containers",  # tables, the prefix tree, the trie
    "pipeline",    # ports and egress, the feature steps' contract, the trace
    "routing",     # VRFs, routes, neighbours, tunnels
    "multicast",   # replication lists, multicast routes
    "labels",      # MPLS, replicating labels, NSH, PolKA
    "l2",          # bridging, bridge members, PPPoE
    "policy",      # access lists and their classifier, QoS, PBR, NAT, CoPP
    "ingress",     # a received frame's way in: the layer loop, the batch
    "report",      # counters out, the console, the port query
    "control",     # the command loop, the index, port configuration, set-up
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def check(src):
    rank = {name: i for i, name in enumerate(LAYERS)}
    bad = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in rank:
            bad.append(f"{folder}/: a folder the layer order does not know")
            continue
        for name in sorted(os.listdir(path)):
            file = os.path.join(path, name)
            with open(file, encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if target not in rank:
                        bad.append(f"{folder}/{name}:{n}: includes {target}/, a folder the layer order does not know")
                    elif rank[target] > rank[folder]:
                        bad.append(f"{folder}/{name}:{n}: {folder} includes {target}/, a layer above it")
    return bad


def planted():
    # A copy of the real tree with one include added that climbs from the
    # bottom layer to the top, and a folder nobody placed.
    real = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    tmp = tempfile.mkdtemp()
    try:
        src = os.path.join(tmp, "src")
        shutil.copytree(real, src)
        with open(os.path.join(src, "base", "atomics.h"), "a", encoding="utf-8") as f:
            f.write('#include "control/commands.h"\n')
        os.mkdir(os.path.join(src, "stray"))
        bad = check(src)
    finally:
        shutil.rmtree(tmp)
    want = ["base/atomics.h:", "stray/:"]
    if len(bad) == 2 and all(any(b.startswith(w) for b in bad) for w in want):
        print("the planted climb and the unplaced folder are both found")
        return 0
    print("the check missed what was planted:", bad)
    return 1


def main():
    if sys.argv[1:] == ["--planted"]:
        return planted()
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    bad = check(src)
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} include(s) break the layers")
        return 1
    print(f"{len(LAYERS)} layers, no include climbs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
