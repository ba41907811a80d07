// Packet trace: per-thread rings of frames and the steps each went
// through, armed and printed by the console.
#include "runtime/trace.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fatal.h"
#include "base/format.h"
#include "pipeline/pipeline.h"
#include "pipeline/ports.h"
#include "runtime/quiesce.h"
#include "runtime/threadcopies.h"

int traceArmed;

namespace trace {

enum stepKind : uint8_t {
    TS_LAYER,
    TS_DISPATCH,
    TS_VLAN,
    TS_BRIDGE,
    TS_ROUTE4,
    TS_ROUTE6,
    TS_NEIGH,
    TS_ENCAP,
    TS_EGRESS,
    TS_PUNT,
    TS_DROP,
    TS_LIST,
};

struct step {
    stepKind kind;
    uint8_t sub;         // list, mode, punted
    int32_t a, b, c, d;  // as the kind says (see show_step)
    uint32_t addr[4];
    const char *name;  // a static name (encapsulation)
};

struct frame {
    int32_t port, len;
    int32_t kept;  // steps kept
    int32_t lost;  // past kTraceSteps
    step steps[kTraceSteps];
};

struct ring {
    int32_t cap;
    int32_t done;  // frames complete: release by the owner thread
    frame frames[];
};

// One per packet thread, written by the arming thread only.
struct alignas(64) slot {
    ring *r;
};

const int kMaxSlots = 1024;
threadCopies<slot, kMaxSlots> slots;
// Arming and showing: one console command at a time.
std::mutex consoleLock;
// Bumped on every change of the armed rings: a frame a thread left open
// under an older generation (the trace stopped in its middle) is dead.
int generation;
// Rings that have room left; the thread that fills the last one stops the
// trace, so a finished trace costs nothing either.
std::atomic<int> ringsLeft{0};

// The owner thread's view is in its worker record (self.trace,
// traceFrame, traceRing, traceGen, traceDepth); nobody else reads it.

// The step the thread records next, or null. A frame left open under an
// older generation (the trace stopped while it ran, and the frame's own
// steps after that were not recorded) is dead: its ring may be gone, and a
// trace armed since must not see the rest of it.
step *next() {
    frame *f = self.traceFrame;
    if (f == nullptr) return nullptr;
    if (self.traceGen != ld_acq(generation)) {
        self.traceFrame = nullptr;
        return nullptr;
    }
    if (f->kept == kTraceSteps) {
        f->lost++;
        return nullptr;
    }
    step *s = &f->steps[f->kept++];
    memset(s, 0, sizeof *s);
    return s;
}

// The summary's trace bits follow traceArmed once it is off; the console
// holds consoleLock while it changes either.
void bits_follow() {
    if (ld_rlx(traceArmed) == 0) port_summary_trace(false);
}

// The packet thread that filled the last ring: every ring is full, so no
// frame can be recording and the bits may go. A console command that runs
// meanwhile sets them as it needs (arming) or clears them at its end; the
// packet thread never waits for it.
void finished() {
    st_rlx(traceArmed, 0);
    if (!consoleLock.try_lock()) return;
    bits_follow();
    consoleLock.unlock();
}

}  // namespace trace

using namespace trace;

void trace_register() {
    if (self.trace == nullptr) self.trace = slots.add();
}

void trace_open(int port, int len) {
    // Again with acquire: the generation and rings published before the
    // trace was armed are seen, or the trace is off by now.
    if (ld_acq(traceArmed) == 0) return;
    int gen = ld_acq(generation);
    if (self.traceFrame != nullptr && self.traceGen == gen) {
        // The frame comes back inside itself (hairpin).
        self.traceDepth++;
        return;
    }
    self.traceFrame = nullptr;
    self.traceDepth = 0;
    slot *s = self.trace;
    if (s == nullptr) return;
    ring *r = ld_acq(s->r);
    if (r == nullptr) return;
    int n = r->done;
    if (n >= r->cap) return;
    frame *f = &r->frames[n];
    f->port = port;
    f->len = len;
    f->kept = 0;
    f->lost = 0;
    self.traceFrame = f;
    self.traceRing = r;
    self.traceGen = gen;
}

void trace_close() {
    if (self.traceFrame == nullptr) return;
    // Left open by a frame the trace stopped in the middle of: its ring
    // may be gone.
    if (self.traceGen != ld_acq(generation)) {
        self.traceFrame = nullptr;
        return;
    }
    if (self.traceDepth > 0) {
        self.traceDepth--;
        return;
    }
    ring *r = self.traceRing;
    int n = r->done + 1;
    self.traceFrame = nullptr;
    // The frame's steps are complete before the console may read them.
    st_rel(r->done, n);
    if (n == r->cap && ringsLeft.fetch_sub(1, std::memory_order_relaxed) == 1) finished();
}

// The port's record is looked up again here, so that the packet's way
// keeps nothing for the trace: a command that changes the port at this
// very moment may show its new mode.
void trace_layer(int port, int ethtyp, int len) {
    if (len >= 0) trace_open(port, len);
    step *s = next();
    if (s == nullptr) return;
    s->kind = TS_LAYER;
    s->a = port;
    s->b = ethtyp;
    port2vrf_entry *rec = port_record(port);
    s->c = rec != nullptr;
    if (rec != nullptr) {
        int mode = ld_rlx(rec->cmd);
        s->sub = (uint8_t)mode;
        s->d = mode == kModeBridge ? ld_rlx(rec->bridge) : ld_rlx(rec->vrf);
    }
}

// The steps that carry one or two numbers.
static void trace_numbers(stepKind k, int a, int b = 0) {
    step *s = next();
    if (s == nullptr) return;
    s->kind = k;
    s->a = a;
    s->b = b;
}

void trace_dispatch(int ethtyp) { trace_numbers(TS_DISPATCH, ethtyp); }
void trace_vlan(int vid, int subif) { trace_numbers(TS_VLAN, vid, subif); }
void trace_bridge(int bridge) { trace_numbers(TS_BRIDGE, bridge); }
void trace_egress(int port) { trace_numbers(TS_EGRESS, port); }
void trace_punt(int port) { trace_numbers(TS_PUNT, port); }

template <class R>
static void route_step(stepKind k, int vrf, R *r, const uint32_t *addr, int words) {
    step *s = next();
    if (s == nullptr) return;
    s->kind = k;
    s->a = r->msk;
    s->b = ld_rlx(r->cmd);
    s->c = ld_rlx(r->nexthop);
    s->d = vrf;
    memcpy(s->addr, addr, words * sizeof(uint32_t));
}

void trace_route(int vrf, const route4_entry *r) { route_step(TS_ROUTE4, vrf, r, &r->addr, 1); }
void trace_route(int vrf, const route6_entry *r) { route_step(TS_ROUTE6, vrf, r, r->addr, 4); }

void trace_neigh(const neigh_entry *cn) {
    step *s = next();
    if (s == nullptr) return;
    neigh_entry *n = const_cast<neigh_entry *>(cn);
    s->kind = TS_NEIGH;
    s->a = n->id;
    s->b = ld_rlx(n->cmd);
    s->c = ld_rlx(n->port);
    s->d = ld_rlx(n->aclport);
}

void trace_encap(const char *what, int id) {
    step *s = next();
    if (s == nullptr) return;
    s->kind = TS_ENCAP;
    s->name = what;
    s->a = id;
}

void trace_drop(dropReason r, bool punted) {
    step *s = next();
    if (s == nullptr) return;
    s->kind = TS_DROP;
    s->a = r < kDropReasons ? r : DR_OTHER;
    s->sub = punted;
}

void trace_list_step(traceList l, int verdict) {
    step *s = next();
    if (s == nullptr) return;
    s->kind = TS_LIST;
    s->sub = l;
    s->a = verdict;
}

// ------------------------------------------------------------ commands

namespace {

const char *const kListName[] = {"acl-in",   "acl-out", "acl-bridge", "qos-in", "qos-out",
                                 "flowspec", "nat",     "pbr",        "copp"};

const char *mode_name(int mode) {
    switch (mode) {
        case kModeNone: return "none";
        case kModeVrf: return "vrf";
        case kModeBridge: return "bridge";
        case kModeXconnect: return "xconnect";
        case kModeLoconnIfc: return "loconnifc";
        case kModeLoconnNei: return "loconnnei";
        case kModeNsh: return "nsh";
        default: return "?";
    }
}

const char *port_name(int port) { return port >= 0 && port < dataPorts ? ifaceName[port] : "-"; }

void show_verdict(FILE *out, int v) {
    switch (pkt_kind(v)) {
        case PKT_CONT: fprintf(out, "pass"); break;
        case PKT_DONE: fprintf(out, "done"); break;
        case PKT_DROP:
            fprintf(out, "drop %s", kDropName[pkt_reason(v) < kDropReasons ? pkt_reason(v) : DR_OTHER]);
            break;
        case PKT_PUNT: fprintf(out, "punt"); break;
        case PKT_PUNTB:
            fprintf(out, "punt %s", kDropName[pkt_reason(v) < kDropReasons ? pkt_reason(v) : DR_OTHER]);
            break;
        default: fprintf(out, "%i", v); break;
    }
}

void show_step(FILE *out, const step &s) {
    fprintf(out, "  ");
    switch (s.kind) {
        case TS_LAYER:
            if (s.c) fprintf(out, "port %i %s mode %s %i", s.a, port_name(s.a), mode_name(s.sub), s.d);
            else fprintf(out, "port %i %s no record", s.a, port_name(s.a));
            fprintf(out, " ethertype 0x%04x", s.b);
            break;
        case TS_DISPATCH: fprintf(out, "dispatch ethertype 0x%04x", s.a & 0xffff); break;
        case TS_VLAN: fprintf(out, "vlan %i subif %i", s.a, s.b); break;
        case TS_BRIDGE: fprintf(out, "bridge %i", s.a); break;
        case TS_ROUTE4:
            fprintf(out, "route %s/%i vrf %i cmd %i nexthop %i", addr_text(s.addr[0]).s, s.a, s.d, s.b, s.c);
            break;
        case TS_ROUTE6:
            fprintf(out, "route %s/%i vrf %i cmd %i nexthop %i", addr_text(s.addr).s, s.a, s.d, s.b, s.c);
            break;
        case TS_NEIGH: fprintf(out, "neighbour %i cmd %i port %i aclport %i", s.a, s.b, s.c, s.d); break;
        case TS_ENCAP: fprintf(out, "encap %s %i", s.name, s.a); break;
        case TS_EGRESS: fprintf(out, "egress port %i %s", s.a, port_name(s.a)); break;
        case TS_PUNT: fprintf(out, "punt to controller, port %i", s.a); break;
        case TS_DROP: fprintf(out, "%s %s", s.sub ? "punted" : "dropped", kDropName[s.a]); break;
        case TS_LIST:
            fprintf(out, "%s ", s.sub < sizeof kListName / sizeof kListName[0] ? kListName[s.sub] : "?");
            show_verdict(out, s.a);
            break;
    }
    fprintf(out, "\n");
}

// Takes every ring out of the slots and frees them once no frame can be
// writing into them any more.
void disarm() {
    st_rlx(traceArmed, 0);
    // A frame still recording is dead before the bits that send its steps
    // to their hooks go.
    st_rel(generation, generation + 1);
    port_summary_trace(false);
    int n = slots.count.load(std::memory_order_acquire);
    [[maybe_unused]] ring *old[kMaxSlots];
    int k = 0;
    for (int i = 0; i < n; i++) {
        ring *r = slots.all[i]->r;
        if (r == nullptr) continue;
        st_rel(slots.all[i]->r, (ring *)nullptr);
        old[k++] = r;
    }
    ringsLeft.store(0, std::memory_order_relaxed);
    if (k == 0) return;
    // Every frame opens and closes inside a reader section; one that may
    // still hold a ring is inside a section open at this mark. One that
    // never ends (a stuck packet thread) keeps its ring: nothing is freed.
    uint64_t mark = quiesce_mark();
    if (!quiesce_wait(mark, 1000000)) return;
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot see a grace period; nothing it watches is
    // handed back (as with retired table memory).
    for (int i = 0; i < k; i++) free(old[i]);
#endif
}

}  // namespace

int trace_arm(int frames) {
    if (frames > kTraceMaxFrames) frames = kTraceMaxFrames;
    disarm();
    if (frames <= 0) return 0;
    int n = slots.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        size_t bytes = sizeof(ring) + (size_t)frames * sizeof(frame);
        ring *r = static_cast<ring *>(calloc(1, bytes));
        if (r == nullptr) qx_fatal("error allocating memory");
        r->cap = frames;
        // The ring is complete before a packet thread can load it.
        st_rel(slots.all[i]->r, r);
    }
    ringsLeft.store(n, std::memory_order_relaxed);
    st_rel(generation, generation + 1);
    if (n == 0) return 0;
    // Every slot's bits before the trace is on: a thread that sees it on
    // (trace_open, acquire) sees them in every slot it reads after.
    port_summary_trace(true);
    st_rel(traceArmed, 1);
    return n;
}

void trace_show(FILE *out) {
    int n = slots.count.load(std::memory_order_acquire);
    bool recorded = false, full = true;
    for (int i = 0; i < n; i++) {
        ring *r = slots.all[i]->r;
        if (r == nullptr) continue;
        // The frames below the count are complete and stay as they are.
        int done = ld_acq(r->done);
        recorded |= done > 0;
        if (done > 0 && done < r->cap) full = false;
        fprintf(out, "thread %i: %i of %i frames\n", i, done, r->cap);
        for (int f = 0; f < done; f++) {
            const frame &fr = r->frames[f];
            fprintf(out, "frame %i: port %i %s, %i bytes\n", f + 1, fr.port, port_name(fr.port), fr.len);
            for (int k = 0; k < fr.kept; k++) show_step(out, fr.steps[k]);
            if (fr.lost > 0) fprintf(out, "  (%i more steps)\n", fr.lost);
        }
    }
    // A thread that receives nothing (the command thread has a context
    // too) would keep the trace armed for ever: once shown, a trace whose
    // every ring that recorded is full ends. The rings stay for "t"; a
    // frame that a thread whose ring is empty has open dies with the
    // generation.
    if (recorded && full && ld_rlx(traceArmed) != 0) {
        st_rlx(traceArmed, 0);
        st_rel(generation, generation + 1);
    }
    bits_follow();
}

void trace_command(const char *arg, FILE *out) {
    std::lock_guard<std::mutex> g(consoleLock);
    if (*arg == '\0') {
        trace_show(out);
        return;
    }
    char *end = nullptr;
    long n = strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || n < 0) {
        fprintf(out, "trace: want t, t<frames> or t0, not 't%s'\n", arg);
        return;
    }
    if (n > kTraceMaxFrames) n = kTraceMaxFrames;
    int threads = trace_arm((int)n);
    if (n == 0) fprintf(out, "trace stopped\n");
    else fprintf(out, "tracing the next %li frames on each of %i packet threads\n", n, threads);
}
