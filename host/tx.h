// Transmit side of a packet thread: frames are queued while a receive
// batch is processed and leave together: per run of frames for the same
// port, ordinary frames are copied into the thread's transmit ring (or
// its AF_XDP socket's UMEM) and leave with one send(), the others
// (super-frames, UDP wires) with one sendmmsg. sendPack takes every
// buffer it queues; the buffers come back to the thread's pool once the
// batch has left.
#pragma once

#include "gso.h"
#include "ports.h"

struct bufPool {
    static const int kBuffers = 96;
    void *free[kBuffers];
    int count = 0;
};

struct txBatch {
    static const int kMax = 128;
    static const int kStage = 256 * 1024;  // software segments are built here
    int n = 0;
    int port[kMax];
    virtio_net_hdr vh[kMax];
    iovec iov[kMax][2];
    mmsghdr msg[kMax];
    void *taken[kMax];
    int ntaken = 0;
    int staged = 0;
    unsigned char stage[kStage];
    // The super-frame a frame is a software segment of (an index into
    // supers), or -1. A super-frame counts once, when its last segment is
    // done: sent if every segment left, else lost. Live super-frames are
    // those with segments in the batch and the one being cut, always the
    // latest kMax + 1 begun, so a ring of twice that many holds them.
    int super[kMax];
    struct superFrame {
        int len;   // what the library counted as sent
        int left;  // segments not yet sent or refused
        bool lost;
    } supers[2 * kMax];
    unsigned nsupers = 0;
};

// The handle of frames that live in a receive ring: nothing to give back.
extern char ringHandle;

// Set up the pool and batch of a packet thread (start-up only).
void tx_init(hostThread &t);
// The thread whose frame is being processed, and what it knows about the
// frame's segmentation offload.
void tx_begin(hostThread *t, const rxOffload *o);
// Send everything queued and give the buffers back.
void tx_flush(hostThread &t);
