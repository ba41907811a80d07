// The per-port summary of configured steps (ports.h): the command thread's
// side. Every command that changes what a step reads calls
// port_summary_update for the port, or port_summary_update_all for a VRF,
// after it has published the change, so a step's bit is set only once its
// data is visible, and cleared only once the data no longer configures the
// step (a reader that still sees the old bit runs the step and finds it
// has nothing to do).
#include <atomic>

#include "base/atomics.h"
#include "containers/table.h"
#include "pipeline/ports.h"
#include "routing/vrf.h"

portSlot portSlots[kPortDirect];

namespace {

// Until initTables computes them, no port is one a frame may leave by.
struct slotsAtLoad {
    slotsAtLoad() {
        for (portSlot &s : portSlots) s.feat = kFtNoPort;
    }
} atLoad;

struct famFields {
    int shift;
    int32_t port2vrf_entry::*pmtudIn, port2vrf_entry::*mssIn, port2vrf_entry::*verify;
    int32_t port2vrf_entry::*ttlsetIn, port2vrf_entry::*flowdis;
    int32_t port2vrf_entry::*pmtudOut, port2vrf_entry::*mssOut, port2vrf_entry::*ttlsetOut;
    table_head port2vrf_entry::*aclIn, port2vrf_entry::*qosIn;
    table_head port2vrf_entry::*aclOut, port2vrf_entry::*qosOut;
    table_head *vrfs;
};

const famFields kFam[2] = {
    {kFtShift4, &port2vrf_entry::pmtud4in, &port2vrf_entry::tcpmss4in, &port2vrf_entry::verify4,
     &port2vrf_entry::ttlset4in, &port2vrf_entry::flowdis4, &port2vrf_entry::pmtud4out, &port2vrf_entry::tcpmss4out,
     &port2vrf_entry::ttlset4out, &port2vrf_entry::inacl4, &port2vrf_entry::inqos4, &port2vrf_entry::outacl4,
     &port2vrf_entry::outqos4, &vrf2rib4_table},
    {kFtShift6, &port2vrf_entry::pmtud6in, &port2vrf_entry::tcpmss6in, &port2vrf_entry::verify6,
     &port2vrf_entry::ttlset6in, &port2vrf_entry::flowdis6, &port2vrf_entry::pmtud6out, &port2vrf_entry::tcpmss6out,
     &port2vrf_entry::ttlset6out, &port2vrf_entry::inacl6, &port2vrf_entry::inqos6, &port2vrf_entry::outacl6,
     &port2vrf_entry::outqos6, &vrf2rib6_table},
};

// The conditions below are those under which each step acts: a limit or
// setting above 0, a list whose array exists (an empty list denies), a
// monitor port of 0 or above, an SGT override of 0 or above.
uint64_t family_word(const port2vrf_entry *r, const famFields &f) {
    uint64_t w = 0;
    if (r->*f.pmtudIn > 0) w |= kFtPmtudIn;
    if (r->*f.mssIn > 0) w |= kFtMssIn;
    if (r->*f.verify > 0) w |= kFtVerify;
    if (r->*f.ttlsetIn > 0) w |= kFtTtlSetIn;
    if (r->*f.pmtudOut > 0) w |= kFtPmtudOut;
    if (r->*f.mssOut > 0) w |= kFtMssOut;
    if (r->*f.ttlsetOut > 0) w |= kFtTtlSetOut;
    port2vrf_entry *m = const_cast<port2vrf_entry *>(r);
    if (table_ready(&(m->*f.aclIn))) w |= kFtAclIn;
    if (table_ready(&(m->*f.qosIn))) w |= kFtQosIn;
    if (table_ready(&(m->*f.aclOut))) w |= kFtAclOut;
    if (table_ready(&(m->*f.qosOut))) w |= kFtQosOut;
    // The VRF's steps count for the VRF the port routes in; a port that
    // does not route has none (routing entered another way, through a
    // label or a tunnel, takes every VRF step's slow case).
    if (r->cmd == kModeVrf) {
        vrf2rib_entry *v = table_get1<vrf2rib_entry>(f.vrfs, r->vrf);
        if (v != nullptr) {
            if (table_ready(&v->flowspec) && r->*f.flowdis <= 0) w |= kFtFlowspec;
            if (table_ready(&v->natacl)) w |= kFtNat;
            if (ld_rlx(v->sampler) > 0) w |= kFtSample;
            if (table_ready(&v->pbracl)) w |= kFtPbr;
        }
    }
    return w << f.shift;
}

uint64_t port_word(int port, const port2vrf_entry *r) {
    uint64_t w = 0;
    if (r != nullptr) {
        if (r->ratein != 0) w |= kFtRateIn;
        if (r->rateout != 0) w |= kFtRateOut;
        if (r->sgtTag != 0) w |= kFtSgtTag;
        if (r->sgtSet >= 0) w |= kFtSgtSet;
        if (r->monitorPort >= 0) w |= kFtMirror;
        w |= family_word(r, kFam[0]) | family_word(r, kFam[1]);
    }
    if (port >= dataPorts) w |= kFtNoPort;
    if (table_get1<vlanout_entry>(&vlanout_table, port) != nullptr) w |= kFtVlanOut;
    if (table_get1<bundle_entry>(&bundle_table, port) != nullptr) w |= kFtBundle;
    return w;
}

// The word of a slot with the trace's bits as they stand. The console
// changes those bits at any time (atomically), so the command thread's
// store is a compare-and-swap that keeps them.
void slot_store(portSlot &s, uint64_t w) {
    std::atomic_ref<uint64_t> f(s.feat);
    uint64_t old = f.load(std::memory_order_relaxed);
    while (
        !f.compare_exchange_weak(old, w | (old & kFtTraceAll), std::memory_order_release, std::memory_order_relaxed)) {}
}

void slot_refresh(int port) {
    port2vrf_entry *r = table_get1<port2vrf_entry>(&port2vrf_table, port);
    portSlot &s = portSlots[port];
    // The word first: a reader that loads the record (acquire) then the
    // word sees a word at least as new as the record.
    slot_store(s, port_word(port, r));
    st_rel(s.rec, r);
}

}  // namespace

void port_summary_update(int port) {
    if ((unsigned)port < (unsigned)kPortDirect) slot_refresh(port);
}

void port_summary_update_all() {
    for (int p = 0; p < kPortDirect; p++) slot_refresh(p);
}

void port_slot_clear(int port) {
    if ((unsigned)port < (unsigned)kPortDirect) st_rel(portSlots[port].rec, (port2vrf_entry *)nullptr);
}

void port_slots_reset() {
    for (int p = 0; p < kPortDirect; p++) {
        st_rel(portSlots[p].rec, (port2vrf_entry *)nullptr);
        slot_store(portSlots[p], p >= dataPorts ? (uint64_t)kFtNoPort : 0);
    }
}

// A frame the trace records took its first step after the console armed
// it, so it sees these bits in every slot it reads from then on: each
// trace step it passes runs in its step's slow variant. They are cleared
// only once no frame can still be recording (the trace's generation has
// moved on, or every ring is full).
void port_summary_trace(bool on) {
    for (int p = 0; p < kPortDirect; p++) {
        std::atomic_ref<uint64_t> f(portSlots[p].feat);
        if (on) f.fetch_or(kFtTraceAll, std::memory_order_release);
        else f.fetch_and(~kFtTraceAll, std::memory_order_release);
    }
}
