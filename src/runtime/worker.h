// A thread's own state, all of it in one record: its reader-section slot,
// its copy of the port counters and its record counter slots, its drop
// counts, and the frame it is recording for a trace. Every field is
// written by the owning thread only (the other threads read what the
// pointers lead to, never the record itself).
//
// Constant-initialised and initial-exec: a field costs one %fs-relative
// load, as a thread_local of its own would, and no TLS wrapper call. The
// pointers are null until the thread's first use or its initContext; the
// subsystems that own them say when each is set.
#pragma once

#include <cstdint>

#include "quarx.h"

namespace quiesce {
struct slot;
}
namespace counters {
struct shard;
}
namespace dropstat {
struct shard;
}
namespace trace {
struct slot;
struct frame;
struct ring;
}  // namespace trace

// The frame whose stat record a host handed over, and its port (drops.h).
struct dropsFrame {
    const ifaceStat_entry *stat;
    int port;
};

struct worker {
    // Reader sections (quiesce.h): the slot sections run on; the slot of a
    // thread whose sections fence themselves; the depth of sections counted
    // in the shared counter; whether every slot was found taken.
    quiesce::slot *reader;
    quiesce::slot *fenced;
    int sharedDepth;
    bool noSlot;
    // Counters (counters.h): this thread's copy of every port's counters,
    // and its record slot words (ports->slots, one load away).
    counters::shard *ports;
    int64_t *slots;
    // Drops by reason and port (drops.h), and the frame being received.
    dropstat::shard *drops;
    dropsFrame dropsLast;
    // Trace (pipeline/trace.cpp): this thread's slot, the frame it has
    // open and its ring and generation, and how deep a hairpin has
    // re-entered that frame.
    trace::slot *trace;
    trace::frame *traceFrame;
    trace::ring *traceRing;
    int traceGen;
    int traceDepth;
};

extern constinit thread_local worker self __attribute__((tls_model("initial-exec")));
