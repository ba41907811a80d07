"""Runs inside a namespace (ip netns exec NS python3 scapytool.py ...):
sends frames with scapy or captures them, printing one hex frame a line."""
import sys
import logging

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Dot1Q, Ether, IP, IPv6, UDP, Raw, sendp, sniff  # noqa: E402


def main():
    cmd = sys.argv[1]
    if cmd == "send-hex":           # iface hexframe [count]
        frame = bytes.fromhex(sys.argv[3])
        count = int(sys.argv[4]) if len(sys.argv) > 4 else 1
        sendp(Ether(frame), iface=sys.argv[2], count=count, verbose=False)
    elif cmd == "udp":              # iface dstmac srcmac src dst ttl count [vlan [payload bytes]]
        iface, dmac, smac, src, dst, ttl, count = sys.argv[2:9]
        l3 = IPv6(src=src, dst=dst, hlim=int(ttl)) if ":" in dst else IP(src=src, dst=dst, ttl=int(ttl))
        l2 = Ether(dst=dmac, src=smac)
        if len(sys.argv) > 9 and sys.argv[9] != "-":
            l2 = l2 / Dot1Q(vlan=int(sys.argv[9]))
        # A payload of N bytes counts 0, 1, ... 255, 0, ... so that a moved byte shows.
        data = bytes(i & 255 for i in range(int(sys.argv[10]))) if len(sys.argv) > 10 else b"quarx e2e"
        pkt = l2 / l3 / UDP(sport=40000, dport=9999) / Raw(data)
        sendp(pkt, iface=iface, count=int(count), inter=0.01, verbose=False)
    elif cmd == "sniff":            # iface bpf count timeout
        iface, bpf, count, timeout = sys.argv[2:6]
        # "ready" once the capture socket is open: the caller sends only then.
        pkts = sniff(iface=iface, filter=bpf, count=int(count), timeout=float(timeout),
                     started_callback=lambda: print("ready", flush=True))
        for p in pkts:
            print(bytes(p).hex(), flush=True)
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
