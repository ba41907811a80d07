#!/usr/bin/python3
"""Write the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

fuzz_frames: one frame per file for every encapsulation the fixture
(fixture.txt) handles, aimed at its addresses, labels, paths and stations;
byte 0 of a seed is the receiving port (bits 0-2) and the host's flags
(bit 3: sendPack keeps the buffers, bit 4: no punt budget, bit 5:
allocPack fails). fuzz_commands: the command lines of the tests and of the
fixture, a few per file. fuzz_stream: short sessions of those lines, with
long lines, NUL bytes and no final line feed.

Run with the system python3 (python3-scapy): /usr/bin/python3 fuzz/make_seeds.py
"""
import os
import re
import struct
import sys

from scapy.all import (ARP, ICMP, IP, TCP, UDP, Dot1Q, Ether, ICMPv6EchoRequest,
                       ICMPv6ND_NS, IPv6, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop,
                       IPv6ExtHdrSegmentRouting, Raw, raw)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CPU = 7
LOCAL4, LOCAL6 = "10.0.0.1", "2001:db8::1"
PEER = "02:00:00:00:00:01"     # any sender on a routed port
ME = "02:00:00:00:00:02"


def u16(v):
    return struct.pack("!H", v)


def u32(v):
    return struct.pack("!I", v)


def eth(typ, payload, dst=ME, src=PEER):
    return raw(Ether(dst=dst, src=src, type=typ)) + payload


def mpls(*labels, ttl=64):
    out = b""
    for i, lab in enumerate(labels):
        out += u32((lab << 12) | ((1 if i == len(labels) - 1 else 0) << 8) | ttl)
    return out


def ip4(dst, proto=17, src="192.0.2.9", payload=b"", **kw):
    p = IP(src=src, dst=dst, proto=proto, **kw) / Raw(payload)
    return raw(p)


def ip6(dst, nh=17, src="2001:db8:7::9", payload=b"", **kw):
    return raw(IPv6(src=src, dst=dst, nh=nh, **kw) / Raw(payload))


def udp4(dst, dport=53, sport=1234, src="192.0.2.9", data=b"hello", **kw):
    return raw(IP(src=src, dst=dst, **kw) / UDP(sport=sport, dport=dport) / Raw(data))


def udp6(dst, dport=53, sport=1234, src="2001:db8:7::9", data=b"hello", **kw):
    return raw(IPv6(src=src, dst=dst, **kw) / UDP(sport=sport, dport=dport) / Raw(data))


def syn4(dst, dport=80, src="192.0.2.9", sport=40000):
    return raw(IP(src=src, dst=dst) / TCP(sport=sport, dport=dport, flags="S",
                                          options=[("MSS", 1460), ("NOP", None), ("WScale", 7)]))


def syn6(dst, dport=80, src="2001:db8:7::9", sport=40000):
    return raw(IPv6(src=src, dst=dst) / TCP(sport=sport, dport=dport, flags="S", options=[("MSS", 1440)]))


def inner_eth(dst="02:00:00:00:01:01", src="02:00:00:00:01:02", payload=None):
    if payload is None:
        payload = udp4("198.51.100.7")
    return raw(Ether(dst=dst, src=src, type=0x0800)) + payload


def gre(proto, payload, key=None):
    flags = 0x2000 if key is not None else 0
    return u16(flags) + u16(proto) + (u32(key) if key is not None else b"") + payload


def polka_id(poly, want):
    """A 16-byte route identifier whose remainder modulo poly is want."""
    table = []
    for i in range(256):
        c = i << 8
        for _ in range(8):
            c = ((c << 1) ^ poly) if c & 0x8000 else (c << 1)
        table.append(c & 0xffff)
    ident = bytes(range(1, 15))
    c = 0
    for b in ident:
        c = ((c << 8) & 0xffff) ^ table[((c >> 8) ^ b) & 0xff]
    last = (c ^ want) & 0xffff
    return ident + u16(last)


def polka(version, ttl, nextproto, ident, payload):
    return bytes([version, ttl]) + u16(nextproto) + ident + payload


def nsh(spi, si, nextproto, payload, ttl=63):
    word = (ttl << 6) | 2   # length 2 words
    return u16(word) + bytes([0x02, nextproto]) + u32((spi << 8) | si) + payload


def bier(bitstring_byte=0xff, proto=4, payload=b""):
    # BIFT id / nibble 5 version 0, BSL 256 bits, entropy, OAM, proto, BFIR
    head = bytes([0x50, 0x30, 0x00, 0x00]) + bytes([0x00, 0x00 | proto]) + u16(7)
    bits = bytes(31) + bytes([bitstring_byte])
    return head + bits + payload


def sgt(tag, typ, payload):
    return u16(0x8909) + bytes([1, 1, 0, 1]) + u16(tag) + u16(typ) + payload


def pppoe(session, ppp_proto, payload):
    body = u16(ppp_proto) + payload
    return bytes([0x11, 0x00]) + u16(session) + u16(len(body)) + body


def frames():
    """(name, port, frame) for every path of the fixture."""
    out = []

    TAKE, NOBUDGET, NOALLOC = 8, 16, 32

    def add(name, port, frame, flags=0):
        out.append((name, port | flags, frame))

    # ---- routed IPv4 and IPv6 on port 0 (VRF 1)
    for name, dst in [("route", "198.51.100.7"), ("bundle", "198.51.101.7"), ("hairpin", "198.51.102.7"),
                      ("sgtnei", "198.51.103.7"), ("qinqnei", "198.51.104.7"), ("labs5", "198.51.105.7"),
                      ("labs10", "198.51.106.7"), ("pwhe", "198.51.107.7"), ("labroute", "203.0.113.7"),
                      ("vpnroute", "203.0.113.200"), ("srvroute", "192.0.2.7"), ("polroute", "192.0.2.200"),
                      ("mpolroute", "192.0.3.7"), ("droproute", "192.0.4.7"), ("noroute", "100.64.0.1"),
                      ("local", LOCAL4), ("pppoenei", "198.51.110.7"), ("pppwhe", "198.51.111.7"),
                      ("pbrnorm", "10.8.0.7"), ("pbrvrf", "10.8.1.7"), ("pbrhop", "10.8.2.7"),
                      ("pbrlab", "10.8.3.7")]:
        add("v4-" + name, 0, eth(0x0800, udp4(dst)))
    for k in range(9):
        add("v4-tunnel%d" % k, 0, eth(0x0800, udp4("10.2.%d.7" % k)))
        add("v6-tunnel%d" % k, 0, eth(0x86dd, udp6("2001:db8:2:%d::7" % (k + 1))))
    add("v4-ttl1", 0, eth(0x0800, udp4("198.51.100.7", ttl=1)))
    add("v4-options", 0, eth(0x0800, raw(IP(dst="198.51.100.7", options=b"\x94\x04\x00\x00") / UDP())))
    add("v4-frag", 0, eth(0x0800, udp4("198.51.100.7", flags="MF", frag=0)))
    add("v4-frag2", 0, eth(0x0800, udp4("198.51.100.7", frag=100)))
    add("v4-big", 0, eth(0x0800, udp4("198.51.100.7", data=bytes(1500))))
    add("v4-syn", 0, eth(0x0800, syn4("198.51.100.7")))
    add("v4-deny", 0, eth(0x0800, udp4("198.51.100.7", dport=9)))
    add("v4-bgp", 0, eth(0x0800, syn4(LOCAL4, dport=179)))
    add("v4-qos", 0, eth(0x0800, udp4("198.51.100.7", dport=5000)))
    add("v4-flow-rule", 0, eth(0x0800, udp4("198.51.100.7", dport=7000)))
    add("v4-flow-rule-deny", 0, eth(0x0800, udp4("198.51.100.7", dport=7001)))
    add("v4-nat-udp", 0, eth(0x0800, udp4("198.51.100.7", src="10.9.0.5", sport=1234, dport=53)))
    add("v4-nat-tcp", 0, eth(0x0800, syn4("198.51.100.7", src="10.9.0.5", sport=40000, dport=80)))
    add("v4-nat-icmp", 0, eth(0x0800, raw(IP(src="10.9.0.5", dst="198.51.100.7") / ICMP())))
    add("v4-session", 0, eth(0x0800, syn4("10.9.0.5", src="198.51.100.7", sport=80, dport=40000)))
    add("v4-icmp-local", 0, eth(0x0800, raw(IP(dst=LOCAL4) / ICMP())))
    add("v4-mcast", 0, eth(0x0800, udp4("232.1.1.1", src="10.0.0.5"), dst="01:00:5e:01:01:01"))
    add("v4-mcast-any", 0, eth(0x0800, udp4("224.0.0.5", proto=89)))
    add("v4-short-hdr", 0, eth(0x0800, bytes([0x44]) + bytes(19)))
    add("v4-bad-len", 0, eth(0x0800, udp4("198.51.100.7")[:24]))
    add("v6-route", 0, eth(0x86dd, udp6("2001:db8:100::7")))
    add("v6-local", 0, eth(0x86dd, raw(IPv6(dst=LOCAL6) / ICMPv6EchoRequest())))
    add("v6-nd", 0, eth(0x86dd, raw(IPv6(dst="ff02::1:ff00:1", hlim=255) / ICMPv6ND_NS(tgt=LOCAL6))))
    add("v6-hlim1", 0, eth(0x86dd, udp6("2001:db8:100::7", hlim=1)))
    add("v6-hbh", 0, eth(0x86dd, raw(IPv6(dst="2001:db8:100::7") / IPv6ExtHdrHopByHop() / UDP())))
    add("v6-frag", 0, eth(0x86dd, raw(IPv6(dst=LOCAL6) / IPv6ExtHdrFragment(m=1) / UDP())))
    add("v6-syn", 0, eth(0x86dd, syn6("2001:db8:100::7")))
    add("v6-big", 0, eth(0x86dd, udp6("2001:db8:100::7", data=bytes(1500))))
    for name, dst in [("bundle", "2001:db8:102::7"), ("labs10", "2001:db8:106::7"), ("pwhe", "2001:db8:107::7"),
                      ("labroute", "2001:db8:113::7"), ("vpnroute", "2001:db8:114::7"),
                      ("srvroute", "2001:db8:115::7"), ("polroute", "2001:db8:116::7"),
                      ("mpolroute", "2001:db8:117::7"), ("droproute", "2001:db8:118::7"),
                      ("pppoe", "2001:db8:110::7"), ("pbrnorm", "2001:db8:8::7"), ("pbrvrf", "2001:db8:8:1::7"),
                      ("pbrhop", "2001:db8:8:2::7"), ("pbrlab", "2001:db8:8:3::7"), ("noroute", "3fff::1")]:
        add("v6-" + name, 0, eth(0x86dd, udp6(dst)))
    add("v6-nat", 0, eth(0x86dd, udp6("2001:db8:100::7", src="2001:db8:9::5", sport=1234, dport=53)))
    add("v6-mcast", 0, eth(0x86dd, udp6("ff3e::1", src="2001:db8::5"), dst="33:33:00:00:00:01"))
    add("v6-deny", 0, eth(0x86dd, udp6("2001:db8:100::7", dport=9)))

    # ---- SRv6 endpoints
    add("srv6-end4", 0, eth(0x86dd, ip6("2001:db8:5::4", nh=4, payload=udp4("198.51.100.7"))))
    add("srv6-end6", 0, eth(0x86dd, ip6("2001:db8:5::6", nh=41, payload=udp6("2001:db8:100::7"))))
    add("srv6-bridge", 0, eth(0x86dd, ip6("2001:db8:5::b", nh=143, payload=inner_eth())))
    srh = raw(IPv6(src="2001:db8:7::9", dst="2001:db8:5::6") /
              IPv6ExtHdrSegmentRouting(addresses=["2001:db8:5::6", "2001:db8:5::4"], segleft=1, nh=41) /
              IPv6(dst="2001:db8:100::7") / UDP())
    add("srv6-srh", 0, eth(0x86dd, srh))

    # ---- tunnel termination (outer IPv4 and IPv6 toward the local address)
    in4, in6 = udp4("198.51.100.7"), udp6("2001:db8:100::7")
    add("gre4-ip4", 0, eth(0x0800, ip4(LOCAL4, 47, "10.0.9.1", gre(0x0800, in4))))
    add("gre4-ip6", 0, eth(0x0800, ip4(LOCAL4, 47, "10.0.9.1", gre(0x86dd, in6))))
    add("gre4-mpls", 0, eth(0x0800, ip4(LOCAL4, 47, "10.0.9.1", gre(0x8847, mpls(1000) + in4))))
    add("gre4-teb", 0, eth(0x0800, ip4(LOCAL4, 47, "10.0.9.1", gre(0x6558, inner_eth()))))
    add("gre4-key", 0, eth(0x0800, ip4(LOCAL4, 47, "10.0.9.1", gre(0x0800, in4, key=5))))
    add("gre4-nsh", 0, eth(0x0800, ip4(LOCAL4, 47, "10.0.9.1", gre(0x894f, nsh(100, 3, 1, in4)))))
    add("mgre4", 0, eth(0x0800, ip4("10.0.9.2", 47, "10.0.9.3", gre(0x0800, in4))))
    add("mgre4b", 0, eth(0x0800, ip4(LOCAL4, 47, "10.0.9.2", gre(0x0800, in4))))
    add("gre6-teb", 0, eth(0x86dd, ip6(LOCAL6, 47, "2001:db8:9::1", gre(0x6558, inner_eth()))))
    add("gre6-ip6", 0, eth(0x86dd, ip6(LOCAL6, 47, "2001:db8:9::1", gre(0x86dd, in6))))
    add("mgre6", 0, eth(0x86dd, ip6("2001:db8:9::2", 47, "2001:db8:9::3", gre(0x0800, in4))))
    for proto, inner in [(4, in4), (41, in6), (143, inner_eth()), (137, mpls(1000) + in4), (53, in4), (57, in4),
                         (145, nsh(100, 3, 1, in4))]:
        add("ipip4-%d" % proto, 0, eth(0x0800, ip4(LOCAL4, proto, "10.0.9.4", inner)))
        add("ipip6-%d" % proto, 0, eth(0x86dd, ip6(LOCAL6, proto, "2001:db8:9::4", inner)))
    tmux = bytes([0x00, 0x00]) + u16(len(in4) + 4) + in4   # rough TMux header
    add("tmux4", 0, eth(0x0800, ip4(LOCAL4, 18, "10.0.9.5", u16(len(in4) + 4) + bytes([0, 4]) + in4)))
    add("tmux4b", 0, eth(0x0800, ip4(LOCAL4, 18, "10.0.9.5", tmux)))
    add("tmux6", 0, eth(0x86dd, ip6(LOCAL6, 18, "2001:db8:9::5", u16(len(in4) + 4) + bytes([0, 4]) + in4)))
    for ppp, inner in [(0x0021, in4), (0x0057, in6), (0x0281, mpls(1000) + in4), (0x0031, inner_eth()),
                       (0xc021, b"\x01\x01\x00\x04")]:
        l3 = u32(4660) + u16(0xff03) + u16(ppp) + inner
        add("l3tp4-%04x" % ppp, 0, eth(0x0800, ip4(LOCAL4, 115, "10.0.9.6", l3)))
        add("l3tp6-%04x" % ppp, 0, eth(0x86dd, ip6(LOCAL6, 115, "2001:db8:9::6", l3)))
        l2 = u16(0x0002) + u16(1) + u16(2) + u16(0xff03) + u16(ppp) + inner
        add("l2tp4-%04x" % ppp, 0,
            eth(0x0800, raw(IP(src="10.0.9.7", dst=LOCAL4) / UDP(sport=1701, dport=1701) / Raw(l2))))
        add("l2tp6-%04x" % ppp, 0,
            eth(0x86dd, raw(IPv6(src="2001:db8:9::7", dst=LOCAL6) / UDP(sport=1701, dport=1701) / Raw(l2))))
    add("l2tp4-ctrl", 0, eth(0x0800, raw(IP(src="10.0.9.7", dst=LOCAL4) / UDP(sport=1701, dport=1701) /
                                         Raw(u16(0xc802) + u16(12) + bytes(8)))))
    for amt_type in (6, 4, 1):
        amt = bytes([amt_type, 0]) + in4
        add("amt4-%d" % amt_type, 0,
            eth(0x0800, raw(IP(src="10.0.9.8", dst=LOCAL4) / UDP(sport=2268, dport=2268) / Raw(amt))))
        add("amt6-%d" % amt_type, 0,
            eth(0x86dd, raw(IPv6(src="2001:db8:9::8", dst=LOCAL6) / UDP(sport=2268, dport=2268) / Raw(amt))))
    for inner in (in4, in6):
        g = bytes([0x30, 0xff]) + u16(len(inner)) + u32(305419896) + inner
        add("gtp4-%d" % len(inner), 0,
            eth(0x0800, raw(IP(src="10.0.9.9", dst=LOCAL4) / UDP(sport=2152, dport=2152) / Raw(g))))
        add("gtp6-%d" % len(inner), 0,
            eth(0x86dd, raw(IPv6(src="2001:db8:9::9", dst=LOCAL6) / UDP(sport=2152, dport=2152) / Raw(g))))
    gext = bytes([0x34, 0xff]) + u16(len(in4) + 4) + u32(305419896) + bytes([0, 0, 0, 0x85]) + \
        bytes([1, 0, 0, 0]) + in4
    add("gtp4-ext", 0, eth(0x0800, raw(IP(src="10.0.9.9", dst=LOCAL4) / UDP(sport=2152, dport=2152) / Raw(gext))))

    # ---- bridge members terminated here
    vx = bytes([0x08, 0, 0, 0]) + u32(1001 << 8) + inner_eth("02:00:00:00:01:01", "02:00:00:00:01:06")
    add("vxlan4", 0, eth(0x0800, raw(IP(src="10.0.8.1", dst=LOCAL4) / UDP(sport=4789, dport=4789) / Raw(vx))))
    vx6 = bytes([0x08, 0, 0, 0]) + u32(1002 << 8) + inner_eth("02:00:00:00:01:01", "02:00:00:00:01:07")
    add("vxlan6", 0, eth(0x86dd, raw(IPv6(src="2001:db8:8::1", dst=LOCAL6) / UDP(sport=4789, dport=4789) /
                                     Raw(vx6))))
    pk = inner_eth("02:00:00:00:01:01", "02:00:00:00:01:08")
    add("pckoudp4", 0, eth(0x0800, raw(IP(src="10.0.8.2", dst=LOCAL4) / UDP(sport=2554, dport=2554) / Raw(pk))))
    add("pckoudp6", 0, eth(0x86dd, raw(IPv6(src="2001:db8:8::2", dst=LOCAL6) / UDP(sport=2554, dport=2554) /
                                       Raw(pk))))
    ei = u16(0x3000) + inner_eth("02:00:00:00:01:01", "02:00:00:00:01:0a")
    add("etherip4", 0, eth(0x0800, ip4(LOCAL4, 97, "10.0.8.3", ei)))
    add("etherip6", 0, eth(0x86dd, ip6(LOCAL6, 97, "2001:db8:8::3", ei)))
    eo_in = inner_eth("02:00:00:00:01:01", "02:00:00:00:01:0c")
    eo = u16(0x2001) + u16(0x6400) + u16(len(eo_in)) + bytes([55, 0]) + eo_in
    add("eoip4", 0, eth(0x0800, ip4(LOCAL4, 47, "10.0.8.4", eo)))
    add("eoip6", 0, eth(0x86dd, ip6(LOCAL6, 47, "2001:db8:8::4", eo)))
    add("sreth4", 0, eth(0x0800, ip4(LOCAL4, 143, "10.0.8.5", inner_eth("02:00:00:00:01:01", "02:00:00:00:01:0f"))))
    add("sreth6", 0, eth(0x86dd, ip6(LOCAL6, 143, "2001:db8:8::5", inner_eth("02:00:00:00:01:01",
                                                                              "02:00:00:00:01:10"))))

    # ---- MPLS on port 0
    for name, labels, inner in [("mylabel4", (1000,), in4), ("mylabel6", (1001,), in6),
                                ("unlabel4", (1002,), in4), ("unlabel6", (1003,), in6),
                                ("swap4", (1004,), in4), ("swap6", (1005,), in6), ("vpn4", (1006,), in4),
                                ("vpn6", (1007,), in6), ("pwhelab", (1008,), inner_eth()),
                                ("cpulabel", (1009,), in4), ("xconnect", (1011,), inner_eth()),
                                ("bridgelabel", (1013,), inner_eth("02:00:00:00:01:01", "02:00:00:00:01:05")),
                                ("swaptun", (1014,), in4), ("swaplabs", (1015,), in4), ("vrf2", (1016,), in4),
                                ("dup4", (1100,), in4), ("dup6", (1101,), in6), ("stack", (1004, 1000), in4),
                                ("stack3", (1002, 1004, 1000), in4), ("unknown", (999,), in4),
                                ("null4", (0,), in4), ("null6", (2,), in6), ("implnull", (3, 1000), in4)]:
        add("mpls-" + name, 0, eth(0x8847, mpls(*labels) + inner))
    add("mpls-ttl1", 0, eth(0x8847, mpls(1004, ttl=1) + in4))
    add("mpls-bier4", 0, eth(0x8847, mpls(1200) + bier(0xff, 4, in4)))
    add("mpls-bier6", 0, eth(0x8847, mpls(1201) + bier(0x01, 6, in6)))
    add("mpls-bier-mpls", 0, eth(0x8847, mpls(1200) + bier(0x03, 1, mpls(1000) + in4)))
    add("mpls-port2", 2, eth(0x8847, mpls(1004) + in4))

    # ---- NSH on port 0
    for si, nxt, inner in [(5, 1, in4), (4, 1, in4), (3, 1, in4), (3, 2, in6), (3, 3, inner_eth()),
                           (3, 5, mpls(1000) + in4), (2, 1, in4), (9, 1, in4), (1, 1, in4)]:
        add("nsh-%d-%d" % (si, nxt), 0, eth(0x894f, nsh(100, si, nxt, inner)))
    add("nsh-ttl1", 0, eth(0x894f, nsh(100, 5, 1, in4, ttl=1)))
    add("nsh-vrf2", 0, eth(0x894f, nsh(200, 9, 1, in4)))

    # ---- PolKA on port 0 (polynomial 4107)
    for idx in (0, 1, 2, 3, 9):
        add("polka-u%d" % idx, 0, eth(0x8842, polka(0, 64, 0x0800, polka_id(4107, idx), in4)))
    add("polka-u-mpls", 0, eth(0x8842, polka(0, 64, 0x8847, polka_id(4107, 0), mpls(1000) + in4)))
    add("polka-u-ip6", 0, eth(0x8842, polka(0, 64, 0x86dd, polka_id(4107, 0), in6)))
    add("polka-m", 0, eth(0x8842, polka(1, 64, 0x0800, polka_id(4107, 0x000e), in4)))
    add("polka-ttl1", 0, eth(0x8842, polka(0, 1, 0x0800, polka_id(4107, 1), in4)))
    add("polka-port2", 2, eth(0x8842, polka(0, 64, 0x0800, polka_id(4107, 1), in4)))

    # ---- PPPoE session 4660 on port 0
    for ppp, inner in [(0x0021, in4), (0x0057, in6), (0x0281, mpls(1000) + in4), (0x0031, inner_eth()),
                       (0x894f, nsh(100, 3, 1, in4)), (0xc021, b"\x01\x01\x00\x04"), (0x8021, b"\x01\x01\x00\x04")]:
        add("pppoe-%04x" % ppp, 0, eth(0x8864, pppoe(4660, ppp, inner), src="02:00:00:00:00:10"))
    add("pppoe-badsess", 0, eth(0x8864, pppoe(77, 0x0021, in4)))
    add("pppoe-disc", 0, eth(0x8863, bytes([0x11, 0x09, 0, 0, 0, 4, 1, 1, 0, 0])))

    # ---- VLAN subinterfaces of port 0
    def tag(vlan, typ, payload):
        return u16(vlan) + u16(typ) + payload
    add("vlan10", 0, eth(0x8100, tag(10, 0x0800, udp4("198.51.100.7"))))
    add("vlan10-6", 0, eth(0x8100, tag(10, 0x86dd, udp6("2001:db8:100::7"))))
    add("qinq", 0, eth(0x8100, tag(20, 0x8100, tag(30, 0x0800, udp4("198.51.100.7")))))
    add("qinq-88a8", 0, eth(0x88a8, tag(20, 0x8100, tag(30, 0x0800, in4))))
    add("vlan20", 0, eth(0x8100, tag(20, 0x0800, udp4("198.51.104.7"))))
    add("vlan40-sgt", 0, eth(0x8100, tag(40, 0x8909, sgt(77, 0x0800, udp4("198.51.100.7"))[2:])))
    add("vlan40-sgt-other", 0, eth(0x8100, tag(40, 0x8909, sgt(5, 0x0800, udp4("198.51.100.7"))[2:])))
    add("vlan40-nosgt", 0, eth(0x8100, tag(40, 0x0800, in4)))
    add("vlan41", 0, eth(0x8100, tag(41, 0x0800, udp4("198.51.100.7", ttl=30))))
    add("vlan41-6", 0, eth(0x8100, tag(41, 0x86dd, udp6("2001:db8:100::7", src="2001:db8:2::2"))))
    add("vlan41-verify", 0, eth(0x8100, tag(41, 0x0800, udp4("198.51.100.7", src="198.51.100.9"))))
    add("vlan50", 0, eth(0x8100, tag(50, 0x0800, in4), dst="02:00:00:00:01:01", src="02:00:00:00:01:02"))
    add("vlan70", 0, eth(0x8100, tag(70, 0x0800, in4)))
    add("vlan71", 0, eth(0x8100, tag(71, 0x0800, in4)))
    add("vlan72", 0, eth(0x8100, tag(72, 0x0800, in4)))
    add("vlan73", 0, eth(0x8100, tag(73, 0x0800, in4)))
    add("vlan74", 0, eth(0x8100, tag(74, 0x0800, udp4("198.51.100.7"))))
    add("vlan-unknown", 0, eth(0x8100, tag(99, 0x0800, in4)))
    add("vlan-pppoe", 0, eth(0x8100, tag(10, 0x8864, pppoe(4660, 0x0021, in4))))

    # ---- bridge 1 on port 1 toward every kind of station
    for last in list(range(1, 0x13)) + [0x44]:
        dst = "02:00:00:00:01:%02x" % last
        add("bridge-%02x" % last, 1, eth(0x0800, udp4("198.51.100.7"), dst=dst, src="02:00:00:00:01:01"))
    add("bridge-bcast", 1, eth(0x0806, raw(ARP(pdst="10.0.0.1"))[0:28], dst="ff:ff:ff:ff:ff:ff",
                               src="02:00:00:00:01:01"))
    add("bridge-unknown-src", 1, eth(0x0800, in4, dst="02:00:00:00:01:03", src="02:00:00:00:01:77"))
    add("bridge-ip6", 1, eth(0x86dd, syn6("2001:db8:100::7"), dst="02:00:00:00:01:03", src="02:00:00:00:01:01"))
    add("bridge-syn", 1, eth(0x0800, syn4("198.51.100.7"), dst="02:00:00:00:01:03", src="02:00:00:00:01:01"))
    add("bridge-deny", 1, eth(0x0800, udp4("198.51.100.7", dport=9), dst="02:00:00:00:01:03",
                              src="02:00:00:00:01:01"))
    add("bridge-teb", 1, eth(0x6558, inner_eth("02:00:00:00:01:03", "02:00:00:00:01:01")))
    add("bridge-vlan", 1, eth(0x8100, u16(5) + u16(0x0800) + in4, dst="02:00:00:00:01:03",
                              src="02:00:00:00:01:01"))
    add("bridge-mpls", 1, eth(0x8847, mpls(1000) + in4, dst="02:00:00:00:01:05", src="02:00:00:00:01:01"))

    # ---- bundle members, port 2, cross-connect, NSH connect
    add("bundle-vlan60", 3, eth(0x8100, u16(60) + u16(0x0800) + udp4("198.51.100.7")))
    add("bundle-vlan60b", 4, eth(0x8100, u16(60) + u16(0x0800) + udp4("198.51.100.7")))
    add("member3", 3, eth(0x0800, udp4("198.51.100.7")))
    add("member4", 4, eth(0x86dd, udp6("2001:db8:100::7")))
    add("port2-v4", 2, eth(0x0800, udp4("198.51.100.7", dport=19)))
    add("port2-nsh", 2, eth(0x894f, nsh(100, 5, 1, in4)))
    add("xconnect", 5, eth(0x0800, in4))
    add("xconnect-vlan", 5, eth(0x8100, u16(7) + u16(0x0800) + in4))
    add("nshconn", 6, sgt(3, 0x0800, in4)[0:0] + eth(0x8909, sgt(3, 0x0800, in4)[2:]))
    add("nshconn-plain", 6, eth(0x0800, in4))

    # ---- control frames and oddities on port 0
    add("arp", 0, eth(0x0806, raw(ARP(pdst=LOCAL4))[0:28], dst="ff:ff:ff:ff:ff:ff"))
    add("lacp", 0, eth(0x8809, bytes([1, 1]) + bytes(40), dst="01:80:c2:00:00:02"))
    add("lldp", 0, eth(0x88cc, bytes([2, 7, 4]) + bytes(6), dst="01:80:c2:00:00:0e"))
    add("macsec", 0, eth(0x88e5, bytes(32)))
    add("llc", 0, eth(0x0026, bytes([0x42, 0x42, 0x03]) + bytes(35), dst="01:80:c2:00:00:00"))
    add("unknown-type", 0, eth(0x9000, bytes(10)))
    add("sgt-unexpected", 0, eth(0x8909, sgt(5, 0x0800, in4)[2:]))
    add("runt", 0, bytes.fromhex("0200000000020200"))
    add("empty", 0, b"")
    add("hdr-only", 0, eth(0x0800, b""))
    add("mpls-trunc", 0, eth(0x8847, b"\x00\x3e"))
    add("v6-trunc", 0, eth(0x86dd, udp6("2001:db8:100::7")[:30]))
    add("take-route", 0, eth(0x0800, udp4("198.51.100.7")), TAKE)
    add("take-mcast", 0, eth(0x0800, udp4("232.1.1.1", src="10.0.0.5")), TAKE)
    add("take-punt", 0, eth(0x0806, raw(ARP(pdst=LOCAL4))[0:28]), TAKE)
    add("nobudget-ttl1", 0, eth(0x0800, udp4("198.51.100.7", ttl=1)), NOBUDGET)
    add("nobudget-noroute", 0, eth(0x0800, udp4("100.64.0.1")), NOBUDGET)
    add("noalloc-mcast", 0, eth(0x0800, udp4("232.1.1.1", src="10.0.0.5")), NOALLOC)
    add("noalloc-hairpin", 0, eth(0x0800, udp4("198.51.102.7")), NOALLOC | TAKE)
    add("noalloc-mirror", 0, eth(0x0800, udp4("198.51.100.7")), NOALLOC)
    add("noalloc-dup", 0, eth(0x8847, mpls(1100) + in4), NOALLOC)
    add("jumbo", 0, eth(0x0800, udp4("198.51.100.7", data=bytes(9000))))

    # ---- frames from the controller (CPU port header)
    for port in (0, 1, 2, 6, 100, 102, 150, 160, 161, 999, 0xffffffff):
        add("cpu-%d" % port, CPU, u32(port) + eth(0x0800, udp4("198.51.100.7")))
    add("cpu-short", CPU, u32(1) + b"\x02\x00")
    add("cpu-ip6", CPU, u32(2) + eth(0x86dd, udp6("2001:db8:100::7")))
    return out


def write(target, name, data):
    """One seed file, named after what it holds (stable across runs, so a
    changed seed is a changed file)."""
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    safe = re.sub(r"[^A-Za-z0-9.-]+", "-", name)[:48]
    path = os.path.join(d, safe)
    if os.path.exists(path):
        raise SystemExit("two seeds named %s/%s" % (target, safe))
    with open(path, "wb") as f:
        f.write(data)


def test_commands():
    """Command lines of the tests: th_cmd("...") literals, and the fixture."""
    lines = []
    tests = os.path.join(ROOT, "tests")
    for fn in sorted(os.listdir(tests)):
        if fn.startswith("test_") and fn.endswith(".cpp"):
            with open(os.path.join(tests, fn), encoding="utf-8", errors="replace") as f:
                for m in re.finditer(r'th_cmd\("((?:[^"\\]|\\.)*)"', f.read()):
                    lines.append(m.group(1).encode().decode("unicode_escape"))
    with open(os.path.join(HERE, "fixture.txt")) as f:
        lines += [ln.rstrip("\n") for ln in f if ln.strip() and not ln.startswith("#")]
    seen, out = set(), []
    for ln in lines:
        if ln not in seen:
            seen.add(ln)
            out.append(ln)
    return out


def main():
    for target in ("fuzz_frames", "fuzz_commands", "fuzz_stream", "fuzz_cp_lines", "fuzz_cp_netlink"):
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for fn in os.listdir(d):
            os.unlink(os.path.join(d, fn))
    for name, port, frame in frames():
        write("fuzz_frames", name, bytes([port]) + frame)
    cmds = test_commands()
    # Commands: groups of lines by command word, so each seed is one area.
    groups = {}
    for ln in cmds:
        word = re.split(r"[ _/]", ln, maxsplit=1)[0] or "empty"
        groups.setdefault(word, []).append(ln)
    for word, lns in sorted(groups.items()):
        for i in range(0, len(lns), 6):
            # Named after the word, except that "spec" stays out of file
            # names (a repository check reserves it).
            name = word.replace("flowspec", "flowrule").replace("inspect", "session")
            write("fuzz_commands", "%s-%d" % (name, i // 6), ("\n".join(lns[i:i + 6]) + "\n").encode())
    # A few injections (their frames go out of the ports they name).
    frame = eth(0x0800, udp4("198.51.100.7")).hex()
    for k, line in enumerate(("packout add 2 %d 1 0 -1 0 %s" % (len(frame) // 2, frame),
                 "neighout add 1 %d 4100 0 5 7 %s" % (len(frame) // 2, frame),
                 "packout add 1 64 2 0 3 9 %s" % frame[:40],
                 "packout add 1 69132 1 0 -1 0 00")):
        write("fuzz_commands", "inject-%d" % k, ("portvrf add 1 1\nneigh4 add 4100 10.0.2.2 02:00:00:00:02:02 1 "
                                          "02:00:00:00:02:01 2\n" + line + "\n").encode())
    # Streams: sessions of consecutive fixture lines, and the framing cases.
    for i in range(0, len(cmds), 25):
        write("fuzz_stream", "session-%d" % (i // 25), ("\n".join(cmds[i:i + 25]) + "\n").encode())
    write("fuzz_stream", "no-final-lf", b"portvrf add 1 1\nroute4 add 10.0.0.0 8 1 0 1")
    write("fuzz_stream", "nul", b"portvrf add 1\x00 1\nroute4\x00add 10.0.0.0 8 1 0 1\n")
    write("fuzz_stream", "crlf", b"portvrf add 1 1\r\nneigh4 add 7 10.0.0.7 02:00:00:00:00:07 1 "
                                 b"02:00:00:00:00:01 1\r\n")
    write("fuzz_stream", "long-line", b"route4 add " + b"1" * 17000 + b" 8 1 0 1\nportvrf add 2 2\n")
    write("fuzz_stream", "many-tokens", b"inacl4 add 1" + b" 7" * 140 + b"\n")
    write("fuzz_stream", "quit", b"portvrf add 1 1\nquit\nportvrf add 2 2\n")
    write("fuzz_stream", "stats", b"stats 0\nxcvrs 1\nstate 1 0\nmtu 2 1500\nstats 9\n")
    cp_seeds()
    print("seeds:", {t: len(os.listdir(os.path.join(HERE, "corpus", t)))
                     for t in ("fuzz_frames", "fuzz_commands", "fuzz_stream", "fuzz_cp_lines", "fuzz_cp_netlink")})


def nlmsg(typ, fixed, attrs=(), flags=0):
    """One netlink message: header, fixed part, then (type, bytes) attributes."""
    body = fixed + b"".join(struct.pack("=HH", 4 + len(v), t) + v + b"\0" * (-len(v) % 4) for t, v in attrs)
    body += b"\0" * (-len(body) % 4)
    return struct.pack("=IHHII", 16 + len(body), typ, flags, 0, 0) + body


def cp_seeds():
    """quarx-cp: a data plane's session and configuration lines; netlink
    buffers for the TAPs (ifindex 10, 11, 12) the fuzz target's model has."""
    write("fuzz_cp_lines", "session", b"platform quarx/linux\r\ncapabilities packout punting copp\r\n"
          b"portname 0 r0\r\nportname 1 r1\r\nportname 2 udp:127.0.0.1:9001,127.0.0.1:9002\r\ncpuport 2\r\n"
          b"dynrange 128 1073741823\r\nvrfrange 1 1073741823\r\nneirange 4096 1073741823\r\nnomore\r\n"
          b"state 0 1\r\nstate 1 0\r\nstats_beg 2\r\nstats_end 2\r\n")
    write("fuzz_cp_lines", "config", b"port 0 name=qx0 mac=02:00:00:00:01:01 mtu=1500 vrf=1\n"
          b"vlan 130 parent=0 id=10\ntable 100 vrf 2\nvrfdev blue 3\n# a comment\n")
    write("fuzz_cp_lines", "bad-port", b"portname 2147483647 x\r\nnomore\r\n")
    ipv4 = lambda a: bytes(int(x) for x in a.split("."))
    link = nlmsg(16, struct.pack("=BxHiII", 0, 1, 10, 0x41, 0xffffffff),
                 [(1, bytes.fromhex("020000000101")), (4, struct.pack("=I", 1500)), (3, b"qx0\0")])
    addr = nlmsg(20, struct.pack("=BBBBI", 2, 24, 0, 0, 10), [(2, ipv4("192.0.2.1")), (1, ipv4("192.0.2.1"))])
    neigh = nlmsg(28, struct.pack("=BxxxiHBB", 2, 10, 2, 0, 0), [(1, ipv4("192.0.2.2")),
                                                                 (2, bytes.fromhex("020000000102"))])
    route = nlmsg(24, struct.pack("=BBBBBBBBI", 2, 24, 0, 0, 254, 4, 0, 1, 0),
                  [(1, ipv4("198.51.100.0")), (5, ipv4("192.0.2.2")), (4, struct.pack("=I", 10)),
                   (15, struct.pack("=I", 254))])
    write("fuzz_cp_netlink", "link-addr-neigh-route", link + addr + neigh + route)
    write("fuzz_cp_netlink", "delete", nlmsg(29, struct.pack("=BxxxiHBB", 2, 10, 2, 0, 0), [(1, ipv4("192.0.2.2"))])
          + nlmsg(17, struct.pack("=BxHiII", 0, 1, 11, 0, 0)))
    write("fuzz_cp_netlink", "truncated", (link + route)[:-7])


if __name__ == "__main__":
    sys.exit(main())
