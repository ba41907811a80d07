#!/usr/bin/python3
"""Tunnels judged by tools that share no code with quarx.

Way out: the encapsulations quarx writes are captured into a pcap and
dissected by tshark, which must find the addresses, ports, ids and inner
protocols we configured, valid IPv4 header checksums, and no malformed
packet or checksum error.

Way back: tunnel packets built with scapy are fed through the pipeline; the
inner packet must come out of the tunnel interface exactly as scapy built
it.

The frames go through the in-memory test host: test_tunnels runs the script
this program writes (TunnelWire.ScriptedFrames).

Usage: /usr/bin/python3 check_pcap.py PATH/TO/test_tunnels [WORK_DIR]
"""
import os
import subprocess
import sys
import tempfile

import logging

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import GRE, IP, UDP, Ether, IPv6, IPv6ExtHdrFragment, Raw  # noqa: E402
from scapy.contrib.etherip import EtherIP  # noqa: E402
from scapy.contrib.gtp import GTP_U_Header  # noqa: E402
from scapy.contrib.mpls import MPLS  # noqa: E402
# scapy's PPP compresses the protocol field to one byte; quarx sends and
# expects the full two bytes, so PPP protocols are written as raw bytes here.
from scapy.layers.ppp import PPPoE  # noqa: E402
from scapy.layers.vxlan import VXLAN  # noqa: E402

L4, R4, L6, R6 = "192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"
NDMAC, NSMAC = "02:00:00:00:00:d1", "02:00:00:00:00:c1"   # neighbour
WDMAC, WSMAC = "02:00:00:00:00:01", "02:00:00:00:00:02"   # received frames
MACS = f"{NDMAC}_0_{NSMAC}"
TUNIF, OUT = 100, 2

INNER4 = IP(src="198.51.100.1", dst="198.51.100.2", ttl=64) / UDP(sport=1000, dport=2000) / Raw(b"quarx")
INNER6 = IPv6(src="2001:db8:9::1", dst="2001:db8:9::2", hlim=64) / UDP(sport=1000, dport=2000) / Raw(b"quarx")
INNER_ETH = Ether(dst="02:00:00:00:00:e1", src="02:00:00:00:00:e2") / INNER4
ETYPE = {"ip4": 0x0800, "ip6": 0x86DD, "eth": 0x6558, "mpls": 0x8847}
INNER = {"ip4": INNER4, "ip6": INNER6, "eth": INNER_ETH,
         "mpls": MPLS(label=16, s=1, ttl=64) / INNER4}
# what tshark calls the inner packet, from its first protocol on
INNER_PROTOS = {"ip4": "ip:udp:data", "ip6": "ipv6:udp:data", "eth": "eth:ethertype:ip:udp:data",
                "mpls": "mpls:ip:udp:data"}


def addrs(fam):
    return (L4, R4) if fam == 4 else (L6, R6)


def tunnel(word, fam, tail=""):
    local, remote = addrs(fam)
    return f"{word}{fam}_add_1_{TUNIF}_1_{local}_{remote}_{MACS}{tail}"


def outer_fields(fam, proto):
    """The outer header quarx writes toward the remote end."""
    local, remote = addrs(fam)
    if fam == 4:
        return {"ip.src": local, "ip.dst": remote, "ip.proto": str(proto), "ip.ttl": "255",
                "ip.id": "0x0000", "ip.flags": "0x00"}
    return {"ipv6.src": local, "ipv6.dst": remote, "ipv6.nxt": str(proto), "ipv6.hlim": "255"}


def outer_proto(fam):
    return "ip" if fam == 4 else "ipv6"


# ------------------------------------------------------------ way out

def encap_cases():
    """(name, setup commands, received frame, protocols tshark must see,
    fields: each value is the first occurrence of that field)."""
    cases = []
    for fam in (4, 6):
        o = outer_proto(fam)
        for inner in ("ip4", "ip6", "eth", "mpls"):
            cases.append((f"gre{fam} {inner}", [tunnel("gre", fam)], inner,
                          f"eth:ethertype:{o}:gre:{INNER_PROTOS[inner]}",
                          {**outer_fields(fam, 47), "gre.proto": f"0x{ETYPE[inner]:04x}"}))
        for inner in ("ip4", "ip6", "eth"):
            ppp = "ppp:" if inner != "eth" else "ppp:bpdu:"   # bridged PPP is shown as BCP
            cases.append((f"l2tp{fam} {inner}", [tunnel("l2tp", fam, "_1701_1701_305419896")], inner,
                          None if inner == "eth" else f"eth:ethertype:{o}:udp:l2tp:{ppp}{INNER_PROTOS[inner]}",
                          {**outer_fields(fam, 17), "udp.srcport": "1701", "udp.dstport": "1701",
                           "udp.length": str(8 + 10 + 2 + len(INNER[inner]) + (2 if inner == "eth" else 0)),
                           "l2tp.tunnel": "4660", "l2tp.session": "22136", "l2tp.version": "2"}))
        cases.append((f"gtp{fam}", [tunnel("gtp", fam, "_2152_2152_11259375")], "ip4",
                      f"eth:ethertype:{o}:udp:gtp:{INNER_PROTOS['ip4']}",
                      {**outer_fields(fam, 17), "udp.srcport": "2152", "udp.dstport": "2152",
                       "gtp.teid": "0x00abcdef", "gtp.message": "0xff", "gtp.length": str(len(INNER4))}))
        cases.append((f"gtp{fam} ip6", [tunnel("gtp", fam, "_2152_2152_7")], "ip6",
                      f"eth:ethertype:{o}:udp:gtp:{INNER_PROTOS['ip6']}",
                      {**outer_fields(fam, 17), "gtp.teid": "0x00000007"}))
        cases.append((f"amt{fam}", [tunnel("amt", fam, "_2268_2268")], "ip4",
                      f"eth:ethertype:{o}:udp:amt:{INNER_PROTOS['ip4']}",
                      {**outer_fields(fam, 17), "udp.dstport": "2268", "amt.type": "6"}))
        for inner, proto in (("ip4", 4), ("ip6", 41), ("mpls", 137)):
            cases.append((f"ipip{fam} {inner}", [tunnel("ipip", fam)], inner,
                          f"eth:ethertype:{o}:{INNER_PROTOS[inner]}", outer_fields(fam, proto)))
        cases.append((f"l3tp{fam}", [tunnel("l3tp", fam, "_3735928559")], "ip4", None,
                      {**outer_fields(fam, 115), "l2tp.sid": "0xdeadbeef"}))
        cases.append((f"tmux{fam}", [tunnel("tmux", fam, "_0")], "ip4", None, outer_fields(fam, 18)))
    cases.append(("pppoe", [f"pppoe_add_9_1_1_0_4660_{NDMAC}_{NSMAC}"], "ip4",
                  "eth:ethertype:pppoes:ppp:" + INNER_PROTOS["ip4"],
                  {"pppoe.session_id": "0x1234", "pppoe.code": "0x00", "ppp.protocol": "0x0021",
                   "pppoe.payload_length": str(len(INNER4) + 2)}))
    cases.append(("pppoe ip6", [f"pppoe_add_9_1_1_0_4660_{NDMAC}_{NSMAC}"], "ip6",
                  "eth:ethertype:pppoes:ppp:" + INNER_PROTOS["ip6"],
                  {"ppp.protocol": "0x0057", "pppoe.payload_length": str(len(INNER6) + 2)}))
    cases.append(("labels", [f"labsnei_add_1_{MACS}_1_5_3_100_200_300"], "ip4",
                  "eth:ethertype:mpls:" + INNER_PROTOS["ip4"],
                  {"mpls.label": "300,200,100", "mpls.bottom": "0,0,1", "mpls.ttl": "255,255,255"}))
    cases.append(("labels over mpls", [f"labsnei_add_1_{MACS}_1_5_2_100_200"], "mpls",
                  "eth:ethertype:mpls:" + INNER_PROTOS["ip4"],
                  {"mpls.label": "200,100,16", "mpls.bottom": "0,0,1"}))
    cases.append(("pseudowire", [f"pwhenei4_add_1_192.0.2.9_{MACS}_1_5_02:00:00:00:00:d2_02:00:00:00:00:c2_1000_2000"],
                  "ip4", "eth:ethertype:mpls:eth:ethertype:" + INNER_PROTOS["ip4"],
                  {"mpls.label": "1000,2000", "mpls.bottom": "0,1", "eth.src": "02:00:00:00:00:c2," + NSMAC}))
    return cases


def member_cases():
    """Bridge members: a station behind a tunnel, reached from a bridged port."""
    cases = []
    for fam in (4, 6):
        local, remote = addrs(fam)
        o = outer_proto(fam)
        head = f"1_02:00:00:00:00:e1_{local}_{remote}"
        inner = "eth:ethertype:ip:udp:data"
        cases.append((f"vxlan{fam}", f"bridgevxlan{fam}_add_{head}_1_1193046_0_100_4789_4789",
                      f"eth:ethertype:{o}:udp:vxlan:{inner}",
                      {**outer_fields(fam, 17), "udp.dstport": "4789", "vxlan.vni": "1193046"}))
        cases.append((f"etherip{fam}", f"bridgeetherip{fam}_add_{head}_1_0_100",
                      f"eth:ethertype:{o}:etherip:{inner}", {**outer_fields(fam, 97), "etherip.ver": "3"}))
        cases.append((f"eoip{fam}", f"bridgeeoip{fam}_add_{head}_1_258_0_100", None,
                      {**outer_fields(fam, 47), "gre.proto": "0x6400"}))
        cases.append((f"pckoudp{fam}", f"bridgepckoudp{fam}_add_{head}_5000_5001_1_0_100", None,
                      {**outer_fields(fam, 17), "udp.srcport": "5000", "udp.dstport": "5001"}))
    return cases


def srv6_cases():
    return [("srv6 ip4", ["srvroute4_add_198.51.100.0_24_1_0_0_2001:db8::1"], "ip4",
             "eth:ethertype:ipv6:ip:udp:data",
             {"ipv6.src": L6, "ipv6.dst": L6, "ipv6.nxt": "4", "ipv6.hlim": "255", "ip.ttl": "63"}),
            ("srv6 ip6", ["srvroute6_add_2001:db8:9::_48_1_0_0_2001:db8::1"], "ip6",
             "eth:ethertype:ipv6:ipv6:udp:data", {"ipv6.nxt": "41", "ipv6.hlim": "255,63"})]


# ------------------------------------------------------------ way back

def term_cases():
    """(name, setup commands, outer packet from the remote end, inner kind,
    inner packet expected on the tunnel interface)."""
    cases = []
    for fam in (4, 6):
        local, remote = addrs(fam)
        def ip(proto=None, fam=fam, local=local, remote=remote):
            if fam == 4:
                return IP(src=remote, dst=local) if proto is None else IP(src=remote, dst=local, proto=proto)
            return IPv6(src=remote, dst=local) if proto is None else IPv6(src=remote, dst=local, nh=proto)
        for inner in ("ip4", "ip6", "eth"):
            cases.append((f"gre{fam} {inner}", [tunnel("gre", fam)],
                          ip() / GRE(proto=ETYPE[inner]) / INNER[inner], inner))
        l2 = tunnel("l2tp", fam, "_1701_1702_1")
        cases.append((f"l2tp{fam} ip4", [l2], ip() / UDP(sport=1702, dport=1701) /
                      l2tp_data(0, 1, 0x0021) / INNER4,
                      "ip4"))
        cases.append((f"l2tp{fam} ip6", [l2], ip() / UDP(sport=1702, dport=1701) /
                      l2tp_data(0, 1, 0x0057) / INNER6,
                      "ip6"))
        cases.append((f"gtp{fam}", [tunnel("gtp", fam, "_2152_2152_9")],
                      ip() / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=9) / INNER4, "ip4"))
        cases.append((f"ipip{fam} ip6", [tunnel("ipip", fam)], ip() / INNER6, "ip6"))
        cases.append((f"ipip{fam} ip4", [tunnel("ipip", fam)], ip() / INNER4, "ip4"))
        cases.append((f"amt{fam}", [tunnel("amt", fam, "_2268_2268")],
                      ip() / UDP(sport=2268, dport=2268) / Raw(b"\x06\x00") / INNER4, "ip4"))
        member = f"1_02:00:00:00:00:e9_{local}_{remote}"
        cases.append((f"vxlan{fam}", [f"bridgevxlan{fam}_add_{member}_5_77_0_{TUNIF}_4789_4790"],
                      ip() / UDP(sport=4790, dport=4789) / VXLAN(vni=12345) / INNER_ETH, "eth"))
        cases.append((f"etherip{fam}", [f"bridgeetherip{fam}_add_{member}_5_0_{TUNIF}"],
                      ip(proto=97) / EtherIP() / INNER_ETH, "eth"))
        cases.append((f"eoip{fam}", [f"bridgeeoip{fam}_add_{member}_5_33_0_{TUNIF}"],
                      ip(proto=47) / Raw(b"\x20\x01\x64\x00" + len(INNER_ETH).to_bytes(2, "big") + b"\x21\x00") /
                      INNER_ETH, "eth"))
    # an IPv6 first fragment is punted, not terminated
    cases.append(("gre6 fragment", [tunnel("gre", 6)],
                  IPv6(src=R6, dst=L6) / IPv6ExtHdrFragment(m=1, id=5) / GRE(proto=0x0800) / INNER4, None))
    return cases


def l2tp_data(tunnel_id, session_id, ppp):
    """An L2TP data message with an offset field of 0 and PPP address and
    control, the 10-byte header quarx sends and expects. (scapy's L2TP pads
    its offset field to four bytes, which no peer sends.)"""
    return Raw(bytes.fromhex("0202") + tunnel_id.to_bytes(2, "big") + session_id.to_bytes(2, "big") +
               bytes.fromhex("0000ff03") + ppp.to_bytes(2, "big"))


def pppoe_term_cases():
    return [("pppoe session", ["pppoe_add_100_0_1_0_4660_" + NDMAC + "_" + NSMAC],
             Ether(dst=WDMAC, src=WSMAC) / PPPoE(sessionid=0x1234) / Raw(b"\x00\x21") / INNER4, "ip4")]


# ------------------------------------------------------------ running

def run_script(harness, work, lines):
    with open(os.path.join(work, "script.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    env = dict(os.environ, QUARX_WIRE_DIR=work)
    r = subprocess.run([harness, "--gtest_filter=TunnelWire.ScriptedFrames"], env=env,
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        sys.exit(f"harness failed:\n{r.stdout}\n{r.stderr}")
    out = {}
    with open(os.path.join(work, "out.txt")) as f:
        for n, line in enumerate(f):
            rx, port, hexf = line.split()
            out.setdefault(int(rx), []).append((int(port), bytes.fromhex(hexf), n))
    return out


BASE_FIELDS = ["frame.protocols", "_ws.malformed", "_ws.expert.severity", "_ws.expert.message",
               "ip.checksum.status"]
PI_ERROR = 0x00800000
# UDP over IPv6 with checksum 0: quarx's tunnels do not compute UDP
# checksums, over IPv6 neither (a zero checksum is allowed for tunnels,
# RFC 6935); tshark reports it as an error, and only that is accepted.
ZERO_UDP6 = "Illegal checksum value (0)"


def tshark_fields(pcap, fields):
    # The pseudowire carries no control word; a MAC address starting with
    # nibble 0 would make tshark's guess take one.
    cmd = ["tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-d", "mpls.label==2000,pwethnocw",
           "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|", "-E", "separator=\t"]
    fields = BASE_FIELDS + fields
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        sys.exit(f"tshark failed: {r.stderr}")
    rows = []
    for line in r.stdout.splitlines():
        v = line.split("\t")
        rows.append({f: [x for x in val.split("|") if x] for f, val in zip(fields, v)})
    return rows


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    harness = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="quarx-dissect-")
    os.makedirs(work, exist_ok=True)
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    base = ["reset", "cmd portvrf_add_0_0", f"cmd myaddr4_add_{L4}_32_0_0", f"cmd myaddr6_add_{L6}_128_0_0",
            f"cmd loconnifc_add_{TUNIF}_{OUT}"]
    lines = []   # one "rx" per case, in order

    # the way out: straight to neighbour 1 from port 0, or routed, or bridged
    out_cases = []
    for name, setup, inner, protos, fields in encap_cases():
        lines += ["reset", "cmd loconnnei_add_0_1"] + [f"cmd {c}" for c in setup]
        lines.append("rx 0 " + bytes(Ether(dst=WDMAC, src=WSMAC, type=ETYPE[inner]) / INNER[inner]).hex())
        out_cases.append((name, protos, fields))
    for name, setup, inner, protos, fields in srv6_cases():
        lines += base + [f"cmd neigh4_add_1_192.0.2.9_{MACS}_1"] + [f"cmd {c}" for c in setup]
        lines.append("rx 0 " + bytes(Ether(dst=WDMAC, src=WSMAC) / INNER[inner]).hex())
        out_cases.append((name, protos, fields))
    for name, setup, protos, fields in member_cases():
        lines += ["reset", f"cmd neigh4_add_1_192.0.2.9_{MACS}_1", "cmd portbridge_add_0_1",
                  "cmd bridgemac_add_1_02:00:00:00:00:e2_0", f"cmd {setup}"]
        lines.append("rx 0 " + bytes(INNER_ETH).hex())
        out_cases.append((name, protos, fields))
    n_out = len(out_cases)

    # the way back
    back = []
    for name, setup, pkt, inner in term_cases():
        lines += base + [f"cmd {c}" for c in setup]
        lines.append("rx 0 " + bytes(Ether(dst=WDMAC, src=WSMAC) / pkt).hex())
        back.append((name, inner))
    for name, setup, frame, inner in pppoe_term_cases():
        lines += base + [f"cmd {c}" for c in setup]
        lines.append("rx 0 " + bytes(frame).hex())
        back.append((name, inner))

    out = run_script(harness, work, lines)

    # ---- tshark on everything that left
    fields = sorted({f for _, _, fl in out_cases for f in fl})
    rows = tshark_fields(os.path.join(work, "out.pcap"), fields)
    for i, (name, protos, want) in enumerate(out_cases):
        sent = out.get(i, [])
        if len(sent) != 1 or sent[0][0] != 1:
            failures.append(f"{name}: expected one frame on port 1, got {[(p, f.hex()) for p, f, _ in sent]}")
            continue
        row = rows[sent[0][2]]
        if os.environ.get("QUARX_DISSECT_VERBOSE"):
            print(name, row)
        check(not row["_ws.malformed"], f"{name}: tshark reports a malformed packet")
        errors = [m for m, sev in zip(row["_ws.expert.message"], row["_ws.expert.severity"])
                  if int(sev, 0) >= PI_ERROR]
        udp6 = row["frame.protocols"][0].startswith("eth:ethertype:ipv6:udp")
        check(all(udp6 and m == ZERO_UDP6 for m in errors), f"{name}: tshark errors {errors}")
        check(all(st == "1" for st in row["ip.checksum.status"]),
              f"{name}: IPv4 header checksum status {row['ip.checksum.status']} (1 is good)")
        if protos is not None:
            got = row["frame.protocols"][0]
            check(got == protos, f"{name}: protocols {got!r}, want {protos!r}")
        for f, v in want.items():
            got = row.get(f, [])
            want_all = v.split(",")
            ok = got == want_all if len(want_all) > 1 else got[:1] == want_all
            check(ok, f"{name}: {f} = {got}, want {v!r}")

    # ---- inner packets as scapy built them
    for j, (name, inner) in enumerate(back):
        sent = out.get(n_out + j, [])
        if inner is None:
            check(len(sent) == 1 and sent[0][0] == 7, f"{name}: expected a punt, got {sent}")
            continue
        want = bytes(Ether(dst=WDMAC, src=WSMAC, type=ETYPE[inner]) / INNER[inner])
        if len(sent) != 1 or sent[0][0] != OUT:
            failures.append(f"{name}: expected one frame on port {OUT}, got {[(p, f.hex()) for p, f, _ in sent]}")
            continue
        check(sent[0][1] == want, f"{name}: got {sent[0][1].hex()}, want {want.hex()}")

    total = n_out + len(back)
    if failures:
        print("\n".join(failures))
        print(f"{len(failures)} failures in {total} frames")
        sys.exit(1)
    print(f"all {total} frames judged correct (work dir {work})")


if __name__ == "__main__":
    main()
