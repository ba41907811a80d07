// Inside the port pipeline: the port modes, the inline lookups every layer
// of every frame pays, and the VLAN and bundle steps that ingress and
// egress share with vlan.cpp and bundle.cpp.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/atomics.h"
#include "containers/table.h"
#include "pipeline/pipeline.h"
#include "runtime/counters.h"

// What a port does with received frames (port2vrf_entry cmd).
enum portMode {
    kModeNone = 0,       // dispatched by ethertype; no routing
    kModeVrf = 1,        // routed in the port's VRF
    kModeBridge = 2,     // bridged
    kModeXconnect = 3,   // Ethernet over an MPLS pseudowire
    kModeLoconnIfc = 4,  // straight out of another port
    kModeLoconnNei = 5,  // straight to a neighbour
    kModeNsh = 6,        // into a service path
};

// Whether the n bytes at off lie inside the received frame.
inline bool frame_has(const pktState *ps, int off, int n) { return off >= 0 && off + n <= QX_HEADROOM + ps->size; }

// Which optional steps a port (and, for a routed port, its VRF) has
// configured. The command thread keeps one word per port of the direct
// range; a clear bit lets the packet path skip the step with one predicted
// branch, a set bit sends it to the step, which still checks its own data.
// So a set bit is never wrong, and the bit of a step is set once its data
// is published and cleared only once its data no longer configures it.
//
// The IP steps come once per family: IPv4's at bit 0, IPv6's at bit 16.
enum portFeature : uint64_t {
    kFtPmtudIn = 1ull << 0,     // pmtud4in/6in
    kFtMssIn = 1ull << 1,       // tcpmss4in/6in
    kFtVerify = 1ull << 2,      // verify4/6
    kFtAclIn = 1ull << 3,       // inacl4/6 list exists
    kFtQosIn = 1ull << 4,       // inqos4/6 list exists
    kFtTtlSetIn = 1ull << 5,    // ttlset4in/6in
    kFtFlowspec = 1ull << 6,    // the VRF's flowspec list, not disabled here
    kFtNat = 1ull << 7,         // the VRF's NAT list
    kFtSample = 1ull << 8,      // the VRF's sampler
    kFtPbr = 1ull << 9,         // the VRF's policy routing list
    kFtPmtudOut = 1ull << 10,   // pmtud4out/6out
    kFtAclOut = 1ull << 11,     // outacl4/6 list exists
    kFtMssOut = 1ull << 12,     // tcpmss4out/6out
    kFtTtlSetOut = 1ull << 13,  // ttlset4out/6out
    kFtQosOut = 1ull << 14,     // outqos4/6 list exists
    kFtTraceIp = 1ull << 15,    // the packet trace is armed (routing's copy)
    // family-independent
    kFtRateIn = 1ull << 32,  // ingress policer
    kFtSgtTag = 1ull << 33,  // SGT header expected on receive, added on send
    kFtSgtSet = 1ull << 34,  // SGT override
    kFtMirror = 1ull << 35,
    kFtRateOut = 1ull << 36,  // egress policer
    kFtVlanOut = 1ull << 37,  // the port is a VLAN subinterface
    kFtBundle = 1ull << 38,   // the port is a bundle or hairpin
    kFtTrace = 1ull << 39,    // the packet trace is armed
    kFtNoPort = 1ull << 40,   // at or past dataPorts: nothing is sent there
};
constexpr uint64_t kFtAll = ~0ull;
constexpr int kFtShift4 = 0;
constexpr int kFtShift6 = 16;
// The steps of one family (after the shift) that routing runs on the way
// in, those that come from the VRF, and those of the egress interface.
constexpr uint64_t kFtVrfSteps = kFtFlowspec | kFtNat | kFtSample | kFtPbr;
constexpr uint64_t kFtRouteIn =
    kFtPmtudIn | kFtMssIn | kFtVerify | kFtAclIn | kFtQosIn | kFtTtlSetIn | kFtVrfSteps | kFtTraceIp;
constexpr uint64_t kFtRouteOut = kFtPmtudOut | kFtAclOut | kFtMssOut | kFtTtlSetOut | kFtQosOut;
// Bits 0 to 9 and 15 on the way in, 10 to 14 on the way out: each IP step
// of a family runs on exactly one of the two sides.
static_assert(kFtRouteIn == 0x83ff && kFtRouteOut == 0x7c00, "bits 0 to 9 and 15 in, 10 to 14 out");
static_assert((kFtRouteIn & kFtRouteOut) == 0 && (kFtRouteIn | kFtRouteOut) == 0xffff, "one side each");
constexpr uint64_t kFtPortSteps = kFtRateIn | kFtSgtTag | kFtSgtSet | kFtMirror;
constexpr uint64_t kFtEgressPolicy = kFtRateOut | kFtSgtTag;
// The packet trace's bits, in every slot while it is armed. The trace's
// hooks live in the slow variant of each step only; these bits send an
// armed trace's frames there. The console owns them (port_summary_trace),
// the command thread keeps them as they are when it recomputes a word.
constexpr uint64_t kFtTraceAll = kFtTrace | kFtTraceIp << kFtShift4 | kFtTraceIp << kFtShift6;
// What sends a frame off the transmit's fast way.
constexpr uint64_t kFtEgressSlow = kFtEgressPolicy | kFtVlanOut | kFtBundle | kFtTrace | kFtNoPort;

// Ports with a slot of their own: the physical ports and low logical ones.
// Others are looked up in port2vrf_table and take every step's slow case.
constexpr int kPortDirect = 128;

// One slot per port of the direct range, written by the command thread
// only (summary.cpp). rec is the port's record in port2vrf_table, or null;
// records never move, and a deleted one leaves its slot before it leaves
// the table, so a reader that loaded it is inside a reader section the
// record's deferred free waits for. feat is the port's portFeature word.
struct portSlot {
    port2vrf_entry *rec;
    uint64_t feat;
};
extern portSlot portSlots[kPortDirect];

struct portView {
    port2vrf_entry *rec;  // null: the port has no record
    uint64_t feat;
};

// The record of a (logical) port with the steps it configures. The record
// is loaded with acquire before the word: a record that was just created
// is complete, and its word is at least as new as the record.
[[gnu::always_inline]] inline portView port_view(int port) {
    if (__builtin_expect((unsigned)port < (unsigned)kPortDirect, 1)) {
        portSlot &s = portSlots[port];
        port2vrf_entry *r = ld_acq(s.rec);
        return {r, ld_acq(s.feat)};
    }
    return {table_get1<port2vrf_entry>(&port2vrf_table, port), kFtAll};
}

// The configuration record of a (logical) port, or null.
inline port2vrf_entry *port_record(int port) { return port_view(port).rec; }

// Command thread only. Recompute the slot of one port after a command
// changed its record, its lists, its subinterface or bundle; after a
// change to a VRF's lists or sampler, every slot (the VRF's steps are
// part of the word of each port routed in it).
void port_summary_update(int port);
void port_summary_update_all();
// Before a port's record leaves port2vrf_table: its slot forgets it.
void port_slot_clear(int port);
// Every slot empty, for a fresh set of tables.
void port_slots_reset();
// The packet trace's bits in every slot: set before the trace is armed,
// cleared after it stopped.
void port_summary_trace(bool on);

inline vlanin_entry *vlanin_find(int vlan, int port) {
    int32_t key[2] = {vlan, port};
    return table_getw<vlanin_entry, 2>(&vlanin_table, key);
}

// What a bundle_table record is (its cmd).
const int kBundle = 1;
const int kHairpin = 2;

// Fold the 32-bit flow hash to one of the 16 member slots of a bundle.
inline int bundle_slot(uint32_t h) {
    uint32_t x = (h & 0xffff) ^ (h >> 16);
    uint32_t y = (x & 0xff) ^ (x >> 8);
    return (int)((y >> 4) ^ (y & 0x0f));
}

// VLAN step of the layer loop, for the tag whose TPID is at ps->pos:
// PKT_RELOOP on the subinterface after the tag, or PKT_DROP.
int vlan_rx(packetContext *ctx, pktState *ps);

// Write a MAC pair in front of a frame. The pair may be the frame's own
// received one, which headers pushed in front overlap: every byte is read
// before any is written.
[[gnu::always_inline]] inline void mac_put(unsigned char *dst, const unsigned char *mac) {
    uint64_t a;
    uint32_t b;
    memcpy(&a, mac, 8);
    memcpy(&b, mac + 8, 4);
    memcpy(dst, &a, 8);
    memcpy(dst + 8, &b, 4);
}

// The egress steps below answer with the path's verdicts: PKT_CONT to go
// on toward the port, PKT_DONE when the frame is finished (recirculated),
// or a drop with its reason, which egress_done counts.

// VLAN step of send2subif: pushes the tags of *port when it is a
// subinterface and moves on to its parent (the egress policy of a QinQ
// subinterface's outer subinterface applies between the two tags).
int vlan_step(packetContext *ctx, int *port, int *pos, int size, int *ethtyp);

// Bundle step of send2subif for *port: *port becomes the member the flow
// hash picks (unchanged when the port is no bundle), or a hairpin receives
// the frame again on its peer (PKT_DONE). mac is the MAC pair the frame
// leaves with.
int bundle_step(packetContext *ctx, int *port, int *pos, int size, int *ethtyp, const unsigned char *mac);

// Receive the frame again on port in a derived context (hairpin). The
// frame starts with its MAC addresses at start and ends at 512 + size.
// A drop verdict when no derived context can be had.
int hairpin_recirculate(packetContext *ctx, int port, int start, int size);

// Room send2subif may write in front of the ethertype position: three
// SGT headers and two tags on the way down a QinQ subinterface, one more
// SGT header for a bundle member, and the MAC addresses.
inline constexpr int kEgressRoom = 8 + 4 + 8 + 4 + 8 + 8 + 12;

// The egress policer and SGT header of a port whose record is rec, for a
// frame with a tag (ctx->sgt >= 0): PKT_CONT, or the policer's drop.
int egress_policy(packetContext *ctx, port2vrf_entry *rec, int *pos, int size, int *ethtyp);

// The same for a port known by its number (a subinterface's parent, a
// bundle member): nothing to do without a record or for a frame without a
// tag (the controller's).
int egress_policyOf(packetContext *ctx, int port, int *pos, int size, int *ethtyp);

// Carry out what an egress step answered: a drop is counted under its
// reason on the port the frame was received on.
inline void egress_done(packetContext *ctx, int v) {
    if (__builtin_expect(pkt_kind(v) == PKT_DROP, 0)) drops_egress(ctx, pkt_reason(v));
}

// Every frame the data plane sends: count it on port's transmit counters
// and hand buf + start to the host (up to 512 + size). A buffer the host
// keeps is forgotten here (*buf and *handle cleared).
[[gnu::always_inline]] inline void host_send(unsigned char **buf, void **handle, int port, int start, int size) {
    int len = pkt_left(start, size);
    portCnt st = port_cnt(port);
    port_add2(st, st->txBytes, len, st->txPackets, 1);
    if (sendPack(*handle, *buf + start, len, port) != 0) {
        *buf = nullptr;
        *handle = nullptr;
    }
}

// The host's transmit of the context's own frame starting at start on a
// data port, on the slow way (port may be any number).
[[gnu::always_inline]] inline void port_transmit(packetContext *ctx, int port, int start, int size) {
    if (port < 0 || port >= dataPorts) {
        drops_egress(ctx, DR_NO_PORT);
        return;
    }
    QX_TRACE(trace_egress(port));
    host_send(&ctx->packetBuf, &ctx->packetHandle, port, start, size);
}

// The resolution of a port that names some egress step, up to the port
// the frame leaves by (*port) and the position (*pos) of its ethertype.
[[gnu::noinline]] int egress_steps(packetContext *ctx, portView v, int *port, int *pos, int size, int *ethtyp,
                                   const unsigned char *mac);

// Callers leave the ethertype inside the frame and room in front for
// everything send2subif writes; anything else would write outside the
// buffer or send a negative length.
inline bool egress_room(int pos, int size) { return pos >= kEgressRoom && pos <= QX_HEADROOM + size; }

// What the slow way of subif_send takes beside the frame: the port's view,
// the MAC pair and the neighbour to show in the trace (or null). One
// pointer, so that the call passes everything in registers.
struct egressWay {
    portView v;
    const unsigned char *mac;
    const neigh_entry *nb;
};

// The way of subif_send for a port whose word names an egress step or the
// trace, which shows the neighbour (when there is one) and the port the
// frame leaves by.
[[gnu::noinline]] void subif_slow(packetContext *ctx, int port, int pos, int size, int ethtyp, const egressWay *w);

// send2subif for a port whose view the caller already has, with the MAC
// pair (destination, then source, 12 bytes) the frame leaves with; nb is
// the neighbour it goes to, for the trace (null: none). A port whose word
// names none of the egress steps is a data port of the direct range (a
// port past dataPorts has kFtNoPort, one past the range every bit) and
// goes straight to the MAC pair and the host.
[[gnu::always_inline]] inline void subif_send(packetContext *ctx, int port, int pos, int size, int ethtyp, portView v,
                                              const unsigned char *mac, const neigh_entry *nb = nullptr) {
    if (__builtin_expect(v.feat & kFtEgressSlow, 0)) {
        egressWay w = {v, mac, nb};
        subif_slow(ctx, port, pos, size, ethtyp, &w);
        return;
    }
    if (!egress_room(pos, size)) {
        drops_egress(ctx, DR_EGRESS_ROOM);
        return;
    }
    int start = pos - 12;
    mac_put(ctx->packetBuf + start, mac);
    host_send(&ctx->packetBuf, &ctx->packetHandle, port, start, size);
}

// send2subif itself, inline for the packet path's own callers: the MAC
// pair is the one in headerBuf.
[[gnu::always_inline]] inline void subif_out(packetContext *ctx, int port, int pos, int size, int ethtyp) {
    subif_send(ctx, port, pos, size, ethtyp, port_view(port), ctx->headerBuf);
}
