// Packet trace: the console arms it for the next N frames of every packet
// thread; each thread then writes what its frames went through into a ring
// of its own, and the console prints the frames that are complete.
//
// The steps every forwarded frame passes (its first layer, the route, the
// neighbour, the transmit) carry no hook in their fast variants: arming
// sets a bit in every port's summary word (pipeline/ports.h), which sends
// the frames to the slow variants, where the hooks are. Elsewhere a hook
// costs one predicted branch on one word that only the trace writes
// (QX_TRACE): nothing is stored and nothing is called. On, the hook calls
// out of line into pipeline/trace.cpp (it shows each port's record, so it
// sits with the ports; the hooks are declared here, where drop counting and
// thread set-up call them), which records into the frame the thread has
// open, if any. A frame is open from its first step (trace_open) to the end
// of processDataPacket (trace_end) on the thread that runs it; a hairpin
// that receives the frame again inside it adds to the same frame.
//
// Rings are allocated by the thread that arms the trace, published with a
// release store and picked up by the packet thread with an acquire load at
// the start of a frame; a frame becomes visible to the console when the
// thread's release store of the ring's count covers it, and the thread
// never writes a frame again once it is counted. Rings are freed only by
// the arming thread, after every reader section that could hold them has
// ended.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/atomics.h"
#include "quarx.h"
#include "runtime/drops.h"

struct pktState;

// Non-zero while a trace is armed. Hidden, so that the test is one compare
// with a PC-relative operand.
extern int traceArmed __attribute__((visibility("hidden")));

// On x86-64 the test is one compare with memory and one jump: compilers do
// not fold an atomic load into a compare, and an aligned 4-byte load is
// atomic there anyway. Elsewhere, and where the race detector must see the
// access, a relaxed load.
[[gnu::always_inline]] inline bool trace_armed() {
#if defined(__x86_64__) && !defined(QX_OWN_ADD_PLAIN)
    asm goto("cmpl $0, %0\n\tjne %l1" : : "m"(traceArmed) : "cc" : armed);
    return false;
armed:
    [[unlikely]] return true;
#else
    return __builtin_expect(ld_rlx(traceArmed) != 0, 0);
#endif
}

#define QX_TRACE(call)           \
    do {                         \
        if (trace_armed()) call; \
    } while (0)

// The lists whose verdicts a trace shows.
enum traceList : uint8_t {
    TL_ACL_IN,
    TL_ACL_OUT,
    TL_ACL_BRIDGE,
    TL_QOS_IN,
    TL_QOS_OUT,
    TL_FLOWSPEC,
    TL_NAT,
    TL_PBR,
    TL_COPP,
};

// The recording side: called through QX_TRACE only.
[[gnu::cold, gnu::noinline]] void trace_open(int port, int len);
[[gnu::cold, gnu::noinline]] void trace_close();
// A layer of the frame starts on port with the ethertype as received
// there; len >= 0: the first layer of a received frame of that length,
// which opens the frame.
[[gnu::cold, gnu::noinline]] void trace_layer(int port, int ethtyp, int len);
// The ethertype at a dispatch that follows a header ending on the port.
[[gnu::cold, gnu::noinline]] void trace_dispatch(int ethtyp);
[[gnu::cold, gnu::noinline]] void trace_vlan(int vid, int subif);
[[gnu::cold, gnu::noinline]] void trace_bridge(int bridge);
// The route found in vrf.
[[gnu::cold, gnu::noinline]] void trace_route(int vrf, const route4_entry *r);
[[gnu::cold, gnu::noinline]] void trace_route(int vrf, const route6_entry *r);
[[gnu::cold, gnu::noinline]] void trace_neigh(const neigh_entry *n);
// what: a static name of the encapsulation; id: its neighbour or instance.
[[gnu::cold, gnu::noinline]] void trace_encap(const char *what, int id);
[[gnu::cold, gnu::noinline]] void trace_egress(int port);
[[gnu::cold, gnu::noinline]] void trace_punt(int port);
[[gnu::cold, gnu::noinline]] void trace_drop(dropReason r, bool punted);
[[gnu::cold, gnu::noinline]] void trace_list_step(traceList l, int verdict);

// A list step's verdict, recorded on its way back to the caller.
inline int trace_list(traceList l, int verdict) {
    QX_TRACE(trace_list_step(l, verdict));
    return verdict;
}

// The end of a frame that processDataPacket opened (its first layer, or
// the way of frames too short for one, from the controller, or of lengths
// no buffer holds): inside the reader section, so the ring outlives the
// frame's writes.
inline void trace_end() { QX_TRACE(trace_close()); }

// initContext: the calling thread gets a slot (once).
void trace_register();

// Console side. frames > 0: trace the next frames frames of every packet
// thread (a trace already recorded is dropped); 0: stop and free.
// Returns the number of packet threads armed.
int trace_arm(int frames);
// Print every complete frame of the armed trace; a trace whose every ring
// that recorded a frame is full ends here.
void trace_show(FILE *out);
// The console's "t" word: "t" shows, "t<n>" arms for n frames, "t0" stops.
void trace_command(const char *arg, FILE *out);

// The most frames one thread records, and the steps kept per frame.
inline constexpr int kTraceMaxFrames = 1000;
inline constexpr int kTraceSteps = 24;
