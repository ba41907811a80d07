// The packet threads. A thread on a Linux interface walks its TPACKET_V3
// ring block by block and hands each frame to the library where it lies:
// the ring leaves room in front of every frame, so the frame sits at
// offset 512 of the "packet buffer" the library sees and nothing is
// copied. Frames leave when the block is done; only then is the block
// given back to the kernel. UDP wires and TAP devices are read in batches
// into pool buffers.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gso.h"
#include "ports.h"
#include "quarx.h"
#include "tx.h"

static void add(int64_t &field, int64_t v) { std::atomic_ref<int64_t>(field).fetch_add(v, std::memory_order_relaxed); }

void host_drop(hostThread *t, int port, hostDrop why, int64_t bytes, int64_t frames) {
    ifaceStat_entry &s = t->own;
    if (why != DROP_TX) {
        // Never handed to the library, which counts what it receives:
        // count the frame as received too, so that drops stay a part of it.
        s.rxPackets += frames;
        s.rxBytes += bytes;
    }
    s.dropPackets += frames;
    s.dropBytes += bytes;
    bump(t->cnt[port].drops[why], (uint64_t)frames);
}

void stats_fold(hostThread &t) {
    // The transmit pair is written by the library by port number, straight
    // into the shared entry; everything else arrives here.
    int64_t *own = &t.own.rxBytes, *old = &t.folded.rxBytes, *shared = &ifaceStat[t.port]->rxBytes;
    const int n = (int)(sizeof(ifaceStat_entry) / sizeof(int64_t));
    for (int i = 0; i < n; i++) {
        int64_t d = own[i] - old[i];
        if (d == 0) continue;
        add(shared[i], d);
        old[i] = own[i];
    }
}

// Tags in front of the IP header: the MTU counts from there.
static int tag_bytes(const unsigned char *f, int len) {
    int n = 0;
    for (int p = 12; p + 2 <= len && n < 8; p += 4, n += 4) {
        int et = (f[p] << 8) | f[p + 1];
        if (et != 0x8100 && et != 0x88a8) break;
    }
    return n;
}

// One received frame: checks, then the library.
static void process(hostThread &t, packetContext &ctx, unsigned char *frame, int len, const virtio_net_hdr *vh,
                    int shift, void *handle) {
    hostPort &p = hostPorts[t.port];
    rxOffload o;
    if (len < 14) {
        host_drop(&t, t.port, DROP_TRUNCATED, len);
        return;
    }
    if (vh != nullptr && vh->gso_type != VNET_GSO_NONE) {
        if (!gso_rx(frame, len, *vh, shift, o)) {
            host_drop(&t, t.port, DROP_OFFLOAD, len);
            return;
        }
        bump(t.cnt[t.port].gsoIn);
    } else {
        // The MTU is read per frame: a change through the controller
        // applies to the very next one.
        if (len > p.mtu.load(std::memory_order_relaxed) + 14 + tag_bytes(frame, len)) {
            host_drop(&t, t.port, DROP_OVERSIZE, len);
            return;
        }
        if (vh != nullptr && !csum_finish(frame, len, *vh, shift)) {
            host_drop(&t, t.port, DROP_OFFLOAD, len);
            return;
        }
    }
    hostCounters &c = t.cnt[t.port];
    bump(c.rxFrames);
    bump(c.rxBytes, (uint64_t)len);
    ctx.packetBuf = frame - QX_HEADROOM;
    ctx.packetHandle = handle;
    ctx.stat = &t.own;
    tx_begin(&t, o.active ? &o : nullptr);
    processDataPacket(&ctx, len, t.port);
    tx_begin(&t, nullptr);
    if (ctx.spareBuf[0] == nullptr || ctx.spareBuf[1] == nullptr || ctx.spareBuf[2] == nullptr ||
        ctx.spareBuf[3] == nullptr)
        refillContext(&ctx);
}

// Frames the kernel could not put into the ring (it was full).
static void ring_losses(hostThread &t) {
    tpacket_stats_v3 st{};
    socklen_t l = sizeof(st);
    if (getsockopt(t.ring.fd, SOL_PACKET, PACKET_STATISTICS, &st, &l) != 0) return;
    if (st.tp_drops > 0) host_drop(&t, t.port, DROP_RING, 0, st.tp_drops);
}

struct ringFrame {
    unsigned char *mac;
    int len, wire;
    uint32_t status;
    uint16_t tci, tpid;
    virtio_net_hdr vh;
};

static void ring_loop(hostThread &t, packetContext &ctx) {
    rxRing &r = t.ring;
    // A block holds at most this many frames: each takes its header and
    // the reserved head room at least.
    static thread_local ringFrame frames[1024];
    unsigned blocksSeen = 0;
    for (;;) {
        auto *bd = reinterpret_cast<tpacket_block_desc *>(r.map + (size_t)r.next * r.blockSize);
        uint32_t st = std::atomic_ref<uint32_t>(bd->hdr.bh1.block_status).load(std::memory_order_acquire);
        if (!(st & TP_STATUS_USER)) {
            pollfd pfd{r.fd, POLLIN | POLLERR, 0};
            if (poll(&pfd, 1, 100) == 0) ring_losses(t);
            stats_fold(t);
            continue;
        }
        // Read every descriptor first: processing writes into the head
        // room in front of each frame, where the kernel keeps them.
        unsigned n = bd->hdr.bh1.num_pkts;
        unsigned char *pkt = reinterpret_cast<unsigned char *>(bd) + bd->hdr.bh1.offset_to_first_pkt;
        unsigned char *end = reinterpret_cast<unsigned char *>(bd) + r.blockSize;
        unsigned got = 0;
        for (unsigned i = 0; i < n && got < 1024; i++) {
            auto *h = reinterpret_cast<tpacket3_hdr *>(pkt);
            if (pkt + sizeof(*h) > end) break;
            ringFrame &f = frames[got];
            f.mac = pkt + h->tp_mac;
            f.len = (int)h->tp_snaplen;
            f.wire = (int)h->tp_len;
            f.status = h->tp_status;
            f.tci = (uint16_t)h->hv1.tp_vlan_tci;
            f.tpid = (uint16_t)h->hv1.tp_vlan_tpid;
            if (h->tp_mac >= kRingMinMac && f.mac + f.len <= end) {
                memcpy(&f.vh, f.mac - sizeof(virtio_net_hdr), sizeof(virtio_net_hdr));
                got++;
            } else {
                host_drop(&t, t.port, DROP_TRUNCATED, f.wire);
            }
            if (h->tp_next_offset == 0) break;
            pkt += h->tp_next_offset;
        }
        for (unsigned i = 0; i < got; i++) {
            ringFrame &f = frames[i];
            if (f.len < f.wire) {
                host_drop(&t, t.port, DROP_TRUNCATED, f.wire);
                continue;
            }
            unsigned char *frame = f.mac;
            int len = f.len, shift = 0;
            if ((f.status & TP_STATUS_VLAN_VALID) && len >= 12) {
                // Linux strips the outer tag on receive; put it back by
                // moving the MAC addresses 4 bytes into the head room.
                uint16_t tpid = (f.status & TP_STATUS_VLAN_TPID_VALID) ? f.tpid : ETH_P_8021Q;
                memmove(frame - 4, frame, 12);
                frame -= 4;
                frame[12] = (unsigned char)(tpid >> 8);
                frame[13] = (unsigned char)tpid;
                frame[14] = (unsigned char)(f.tci >> 8);
                frame[15] = (unsigned char)f.tci;
                len += 4;
                shift = 4;
            }
            if (len > QX_MAX_FRAME) {
                host_drop(&t, t.port, DROP_TRUNCATED, len);
                continue;
            }
            process(t, ctx, frame, len, &f.vh, shift, &ringHandle);
        }
        tx_flush(t);
        // Everything sent from this block has left: the kernel may refill it.
        std::atomic_ref<uint32_t>(bd->hdr.bh1.block_status).store(TP_STATUS_KERNEL, std::memory_order_release);
        r.next = (r.next + 1) % r.blocks;
        if (++blocksSeen % 64 == 0) ring_losses(t);
        stats_fold(t);
    }
}

// UDP wires and TAP devices: one frame per datagram or read.
static void datagram_loop(hostThread &t, packetContext &ctx) {
    hostPort &p = hostPorts[t.port];
    static const int kBatch = 32;
    static thread_local unsigned char *buf[kBatch];
    static thread_local iovec iov[kBatch];
    static thread_local mmsghdr msg[kBatch];
    for (int i = 0; i < kBatch; i++) {
        void *h;
        if (allocPack(&h, &buf[i], QX_PACKET_BUF, &t) != 0) {
            fprintf(stderr, "quarx-host: error allocating packet buffers\n");
            exit(1);
        }
    }
    for (;;) {
        for (int i = 0; i < kBatch; i++) {
            if (buf[i] == nullptr) {
                void *h;
                if (allocPack(&h, &buf[i], QX_PACKET_BUF, &t) != 0) buf[i] = nullptr;
            }
            iov[i] = {buf[i] ? buf[i] + QX_HEADROOM : nullptr, buf[i] ? (size_t)QX_MAX_FRAME : 0};
            memset(&msg[i], 0, sizeof(msg[i]));
            msg[i].msg_hdr.msg_iov = &iov[i];
            msg[i].msg_hdr.msg_iovlen = 1;
            msg[i].msg_hdr.msg_flags = 0;
        }
        int got;
        if (p.kind == PORT_UDP) {
            got = recvmmsg(p.udpfd, msg, kBatch, MSG_WAITFORONE, nullptr);
        } else {
            ssize_t n = read(p.udpfd, iov[0].iov_base, iov[0].iov_len);
            got = n < 0 ? -1 : 1;
            msg[0].msg_len = n < 0 ? 0 : (unsigned)n;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENETDOWN || errno == ECONNREFUSED) continue;
            fprintf(stderr, "quarx-host: receive on %s failed: %s\n", p.spec.c_str(), strerror(errno));
            sleep(1);
            continue;
        }
        for (int i = 0; i < got; i++) {
            if (buf[i] == nullptr) continue;
            int len = (int)msg[i].msg_len;
            if (msg[i].msg_hdr.msg_flags & MSG_TRUNC) {
                host_drop(&t, t.port, DROP_TRUNCATED, len);
                continue;
            }
            unsigned char *b = buf[i];
            process(t, ctx, b + QX_HEADROOM, len, nullptr, 0, b);
            // sendPack took it if it left: the slot gets a new one.
            if (ctx.packetBuf == nullptr) buf[i] = nullptr;
        }
        tx_flush(t);
        stats_fold(t);
    }
}

void thread_loop(hostThread &t) {
    packetContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.hostContext = &t;
    if (initContext(&ctx) != 0) {
        fprintf(stderr, "quarx-host: error initializing context\n");
        exit(1);
    }
    if (hostPorts[t.port].kind == PORT_PACKET) ring_loop(t, ctx);
    else datagram_loop(t, ctx);
}
