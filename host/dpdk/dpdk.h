// quarx-dpdk: the data plane on DPDK ports.
//
// Ports 0 .. dpdkPortCount-1 are the probed DPDK ports in port-id order;
// with --cpu-wire one more port, the UDP wire, follows them. Each worker
// lcore polls the (port, RX queue) pairs the map gives it and hands each
// receive burst to the library in one call, every frame in a packet
// context of its own (one per burst slot). A frame in one mbuf of our pool
// is lent to the library where it lies (the mbuf's private area and head room are the
// 512 bytes in front of it) and goes out in the same mbuf when the library
// sends it from there; chains and mbufs that cannot be lent are copied to
// offset 512 of the context's own packet buffer. What the library sends is
// collected into one TX burst per port, flushed at the end of every RX
// burst or when full. Threads that are not workers (the command thread's
// packet injection, the UDP wire's receive thread) transmit one frame at a
// time on the last slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_spinlock.h>

#include "hostcommon.h"
#include "quarx.h"

static const int kBurst = 32;
// Private bytes per mbuf: with the device's head room in front of the data
// they make up the library's head room (rounded to the mbuf alignment).
static const uint16_t kMbufPriv = QX_HEADROOM > RTE_PKTMBUF_HEADROOM
                                      ? (uint16_t)RTE_ALIGN_CEIL(QX_HEADROOM - RTE_PKTMBUF_HEADROOM,
                                                                 RTE_MBUF_PRIV_ALIGN)
                                      : 0;
static const int kMaxTxq = 64;

// Host-side counters of one port, kept per thread slot (one cache line
// each, so workers never share one) and summed when read.
struct alignas(64) dpdkCounters {
    uint64_t rxFrames, rxBytes;
    uint64_t rxGathered;  // frames copied from more than one segment
    uint64_t rxCopied;    // one segment, copied: the mbuf could not be lent
    uint64_t rxBad;       // empty, or longer than a packet buffer holds
    uint64_t txFrames, txBytes;
    uint64_t txRingFull;  // the TX queue took no more
    uint64_t txNoMbuf;    // the mbuf pool was empty
    uint64_t txTooBig;    // needs more segments than the device takes
};

struct dpdkPort {
    uint16_t id = 0;  // DPDK port id
    std::string name, driver;
    uint16_t rxq = 1, txq = 1;
    uint32_t segRoom = 0;         // data room of one mbuf
    uint16_t maxSegs = 1;         // segments the device takes per frame
    bool txLocked[kMaxTxq] = {};  // queue shared by more than one slot
    rte_spinlock_t txLock[kMaxTxq];
    uint64_t missedFolded = 0;  // imissed + rx_nombuf already counted as drops
};

// One (port, queue) pair and the lcore that polls it.
struct dpdkRxAssign {
    int port, queue;
    unsigned lcore;
};

struct dpdkWorker {
    unsigned lcore = 0;
    int slot = 0;  // its counters and TX queue index
    std::vector<dpdkRxAssign> rx;
};

extern dpdkPort dpdkPorts[128];
extern int dpdkPortCount;  // DPDK ports (the wire, if any, is port dpdkPortCount)
extern int hostPortTotal;  // all ports the library sees
extern bool wireUsed;
extern hostUdpWire wire;
extern std::vector<dpdkWorker> workers;
extern int slotCount;               // workers + the shared slot of every other thread
extern dpdkCounters *hostCounters;  // [slot * hostPortTotal + port]
extern rte_mempool *mbufPool;
extern std::atomic<bool> workersStop;

inline dpdkCounters &counters_of(int slot, int port) { return hostCounters[slot * hostPortTotal + port]; }

// ports.cpp
// Fills dpdkPorts from the probed devices; false when there are none.
bool ports_probe();
// Configures and starts every DPDK port with queues RX queues and up to
// slotCount TX queues, after creating the mbuf pool; "" or an error.
std::string ports_start(int queues);
// Counts what the devices dropped before we saw it (RX ring full, no mbuf)
// into the library's drop counters of each port.
void ports_fold_missed();
// Stops and closes the ports once no host function runs on them any more.
void ports_close();
// A host drop of n frames and bytes on port (the library's counters).
void count_drop(int port, uint64_t frames, uint64_t bytes);
// Brackets a use of the ports from a thread that is not a worker (the
// library's command and statistics threads, the wire thread); false once
// the ports are closing, and then nothing may touch them.
bool ports_enter();
void ports_leave();

// datapath.cpp
int worker_main(void *arg);
void *wire_main(void *arg);
