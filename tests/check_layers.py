#!/usr/bin/env python3
"""The library's folders are layers: a file may include its own folder's
headers and those of the folders below it, never one above. Fails naming
every include that climbs, and any folder the order does not know.

Usage: check_layers.py [SRC_DIR]
"""
import os
import re
import sys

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


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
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
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} include(s) break the layers")
        return 1
    print(f"{len(LAYERS)} layers, no include climbs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
