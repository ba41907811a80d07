// The ports of quarx-host: Linux interfaces (AF_PACKET), UDP wires and TAP
// devices, and the packet threads that serve them.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>
#include <atomic>
#include <cstdint>
#include <string>

#include "hostcommon.h"
#include "quarx.h"

enum portKind { PORT_PACKET, PORT_UDP, PORT_TAP };

// The virtio-net header the kernel puts in front of every frame on a
// packet socket with PACKET_VNET_HDR (the kernel's own header cannot be
// included from C++).
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static const uint8_t VNET_F_NEEDS_CSUM = 1;
static const uint8_t VNET_GSO_NONE = 0, VNET_GSO_TCPV4 = 1, VNET_GSO_UDP = 3, VNET_GSO_TCPV6 = 4, VNET_GSO_UDP_L4 = 5,
                     VNET_GSO_ECN = 0x80;

// Why the host itself dropped a frame. Each reason is a line of the port's
// stats text and also counts in the library's drop counters of the port
// the frame came in on, so that the counter lines add up.
enum hostDrop {
    DROP_OVERSIZE,   // larger than the port's MTU (a super-frame: its segments)
    DROP_TRUNCATED,  // did not fit the receive buffer, or shorter than a header
    DROP_OFFLOAD,    // offload metadata we cannot honour (unknown type, checksum outside the frame)
    DROP_RING,       // the kernel found the receive ring full (frames never seen, packets only)
    DROP_TX,         // the transmit queue refused a frame this port received
    DROP_REASONS
};

// Counters of one packet thread for one port; summed on read, so that no
// two threads ever write the same cache line.
struct alignas(64) hostCounters {
    uint64_t rxFrames, rxBytes, txFrames, txBytes, txErrors;
    uint64_t gsoIn, gsoOut, swSegments;
    uint64_t drops[DROP_REASONS];
};

// A thread's own counter: only its thread writes it, the statistics
// thread reads it at any time.
inline void bump(uint64_t &c, uint64_t v = 1) {
    std::atomic_ref<uint64_t> r(c);
    r.store(r.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

struct hostPort {
    portKind kind;
    std::string spec;    // as given on the command line
    std::string ifname;  // Linux interface (packet, tap)
    int ifindex = 0;
    int txfd = -1;     // transmit socket / tap fd of the command thread
    int udpfd = -1;    // UDP wire / tap: the one descriptor
    hostUdpWire wire;  // UDP wire: its addresses
    std::atomic<int> mtu{1500};
    int threads = 1;  // packet threads serving this port (a queue each)
    int fanoutId = -1;
    std::atomic<uint64_t> injectErrors{0};  // frames from the controller the port refused
    // Segmentation or checksum offload off (port_offloads): super-frames
    // leave as segments the host cuts, which the kernel would refuse whole.
    std::atomic<bool> softGso{false};
    int firstThread = 0;  // index of its first thread in hostThreads
    int queue = 0;        // Linux interface: its receive queue's index in each thread's rxq
};

extern hostPort hostPorts[128];
extern int hostPortCount;

// One receive ring of a packet socket (TPACKET_V2): a slot per frame, each
// handed over by the kernel on its own, so a lone frame waits for nothing.
// A frame too large for a slot (a super-frame, a jumbo frame) is in the
// slot cut short and marked; the whole frame waits in the socket's queue.
struct rxRing {
    int fd = -1;
    unsigned char *map = nullptr;
    unsigned next = 0;
    unsigned seen = 0;  // slots taken since the kernel's drop count was last read
};
static const unsigned kRxSlot = 4096, kRxSlots = 2048;

// A thread's transmit ring toward one Linux interface (TPACKET_V2):
// frames are written into its slots and leave with one send() per batch.
struct txRing {
    int fd = -1;                   // a socket of its own: one with a ring sends only from it
    unsigned char *map = nullptr;  // null: this port sends through sendmmsg
    unsigned head = 0;             // next slot to fill; the kernel sends from here too
    unsigned queued = 0;           // slots filled since the last send()
    int *group = nullptr;          // per slot: the super-frame of its segment, or -1 (tx.cpp)
};
// 1 MiB a ring: enough slots for every frame of a batch and those still in
// the receivers' queues.
static const unsigned kTxSlot = 2048, kTxSlots = 512;

// A thread's AF_XDP socket toward one Linux interface (copy mode, transmit
// only): frames are copied into free frames of its own UMEM, described in
// its TX ring and leave with one sendto() per batch; the completion ring
// gives the frames back once the kernel is done with them.
struct xskRing {
    int fd = -1;
    unsigned char *umem = nullptr;  // null: this port sends through the packet ring
    uint32_t *txProd = nullptr, *txCons = nullptr;
    struct xdp_desc *txDesc = nullptr;
    uint32_t *cqProd = nullptr, *cqCons = nullptr;
    uint64_t *cqAddr = nullptr;
    unsigned head = 0;               // next TX descriptor to fill (our producer)
    unsigned seen = 0;               // kernel's consumer as far as counted
    unsigned cqNext = 0;             // next completion to read (our consumer)
    uint32_t *freeFrames = nullptr;  // UMEM frame numbers not in the kernel's hands
    unsigned nfree = 0;
    int *group = nullptr;  // per TX descriptor, as txRing::group
};
// 4 MiB a socket: every frame of the TX ring has a UMEM frame of its own.
static const unsigned kXskFrame = 2048, kXskFrames = 2048;

// How packet threads transmit on Linux interfaces.
enum txMode { TX_RING, TX_SENDMMSG, TX_XDP };
extern txMode hostTxMode;

struct txBatch;
struct bufPool;

// One receive queue of a packet thread: its ring on a Linux interface (a
// UDP wire or TAP device has none) and the receive-side counters of the
// frames taken from there. The library writes them through the context's
// stat pointer, on this thread's own lines, and stats_fold adds what is
// new to the port's shared entry with atomic additions, so that several
// threads on one port never lose an update to each other.
struct alignas(64) rxQueue {
    int port = 0;
    rxRing ring;
    ifaceStat_entry own{};
    ifaceStat_entry folded{};
};

// A packet thread: receives from one queue of every Linux interface (or
// from its one UDP wire or TAP device), transmits to any port through its
// own sockets.
struct hostThread {
    int port = 0;  // the port of the frames in hand
    int cpu = -1;
    rxQueue *rxq = nullptr;  // [nrxq]: Linux interfaces in port order, or the one wire
    int nrxq = 0;
    rxQueue *cur = nullptr;  // the queue of the frames in hand
    int txfd[128];           // this thread's transmit socket per port (packet ports)
    txRing txring[128];      // and its ring, where the kernel has one
    xskRing xsk[128];        // or its AF_XDP socket (--tx xdp)
    hostCounters *cnt;       // [128], per port
    txBatch *tx = nullptr;
    bufPool *pool = nullptr;
};

// Head room a ring frame must have in front of it (the library's 512
// bytes and 4 for a VLAN tag put back).
static const unsigned kRingMinMac = 512 + 4;

extern hostThread *hostThreads;
extern int hostThreadCount;

// Parse a port argument; on error fills err and returns false.
bool port_parse(const std::string &arg, hostPort &p, std::string &err);
// Open the port's sockets and those of its threads; on error fills err.
bool port_open(int index, std::string &err);
// Open every thread's transmit sockets toward every packet port.
bool threads_open_tx(std::string &err);
// Body of a packet thread.
void thread_loop(hostThread &t);
// Add the thread's new receive-side counts to its ports' shared entries.
void stats_fold(hostThread &t);

// Count frames the host dropped against the port they came in on.
void host_drop(hostThread *t, int port, hostDrop why, int64_t bytes, int64_t frames = 1);

int port_state(hostPort &p);
// Read the interface's offloads into softGso again.
void port_offloads(hostPort &p);
void port_setstate(hostPort &p, int state);
void port_setmtu(hostPort &p, int mtu);
void port_xcvrs(hostPort &p, char *buf, const char *prefix, int *len);
void port_stats(int port, char *buf, const char *prefix, int *len);
