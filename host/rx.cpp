// The packet threads. A thread on a Linux interface walks its TPACKET_V2
// ring slot by slot and hands each frame to the library where it lies:
// the ring leaves room in front of every frame, so the frame sits at
// offset 512 of the "packet buffer" the library sees and nothing is
// copied. Frames leave when a batch of slots is done; only then are the
// slots given back to the kernel. Frames larger than a slot are read from
// the socket's queue into a pool buffer. UDP wires and TAP devices are read in batches
// into pool buffers.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gso.h"
#include "hostcapture.h"
#include "ports.h"
#include "quarx.h"
#include "tx.h"

static void add(int64_t &field, int64_t v) { std::atomic_ref<int64_t>(field).fetch_add(v, std::memory_order_relaxed); }

void host_drop(hostThread *t, int port, hostDrop why, int64_t bytes, int64_t frames) {
    ifaceStat_entry &s = t->cur->own;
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
    const int n = (int)(sizeof(ifaceStat_entry) / sizeof(int64_t));
    for (int q = 0; q < t.nrxq; q++) {
        rxQueue &rq = t.rxq[q];
        int64_t *own = &rq.own.rxBytes, *old = &rq.folded.rxBytes, *shared = &ifaceStat[rq.port]->rxBytes;
        for (int i = 0; i < n; i++) {
            int64_t d = own[i] - old[i];
            if (d == 0) continue;
            add(shared[i], d);
            old[i] = own[i];
        }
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
    host_capture((int)(&t - hostThreads), t.port, false, frame, len);
    rxOffload o;
    // Set before any drop: a caller that owns the buffer tells from
    // packetBuf whether sendPack kept it.
    ctx.packetBuf = frame - QX_HEADROOM;
    ctx.packetHandle = handle;
    if (len < 14) {
        host_drop(&t, t.port, DROP_TRUNCATED, len);
        return;
    }
    // The MTU is read per frame: a change through the controller applies
    // to the very next one. A super-frame is held to it by its segments.
    int limit = p.mtu.load(std::memory_order_relaxed) + 14 + tag_bytes(frame, len);
    if (vh != nullptr && vh->gso_type != VNET_GSO_NONE) {
        if (!gso_rx(frame, len, *vh, shift, o)) {
            host_drop(&t, t.port, DROP_OFFLOAD, len);
            return;
        }
        if (gso_seg_len(frame, len, o) > limit) {
            host_drop(&t, t.port, DROP_OVERSIZE, len);
            return;
        }
        bump(t.cnt[t.port].gsoIn);
    } else {
        if (len > limit) {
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
    ctx.stat = &t.cur->own;
    // The library judges the size of a super-frame by its segments.
    ctx.gsoSize = o.active ? o.mss : 0;
    tx_begin(&t, o.active ? &o : nullptr);
    processDataPacket(&ctx, len, t.port);
    tx_begin(&t, nullptr);
    if (ctx.spareBuf[0] == nullptr || ctx.spareBuf[1] == nullptr || ctx.spareBuf[2] == nullptr ||
        ctx.spareBuf[3] == nullptr)
        refillContext(&ctx);
}

// Frames the kernel could not put into the queue's ring (it was full).
static void ring_losses(hostThread &t) {
    tpacket_stats st{};
    socklen_t l = sizeof(st);
    if (getsockopt(t.cur->ring.fd, SOL_PACKET, PACKET_STATISTICS, &st, &l) != 0) return;
    if (st.tp_drops > 0) host_drop(&t, t.port, DROP_RING, 0, st.tp_drops);
}

// Linux strips the outer VLAN tag on receive and reports it beside the
// frame; this puts it back in front of the ethertype.
static void put_tag_back(unsigned char *frame, uint32_t status, uint16_t tci, uint16_t tpid) {
    if (!(status & TP_STATUS_VLAN_TPID_VALID)) tpid = ETH_P_8021Q;
    frame[12] = (unsigned char)(tpid >> 8);
    frame[13] = (unsigned char)tpid;
    frame[14] = (unsigned char)(tci >> 8);
    frame[15] = (unsigned char)tci;
}

// A frame larger than a ring slot: the slot holds its head and the socket's
// queue the whole frame (with its virtio-net header), read into a buffer
// of the thread's pool that sendPack may keep.
static void process_queued(hostThread &t, packetContext &ctx, const tpacket2_hdr &h) {
    void *handle;
    unsigned char *buf;
    if (allocPack(&handle, &buf, QX_PACKET_BUF, &t) != 0) {
        // Still in the queue: take it out, or every later frame reads the wrong one.
        recv(t.cur->ring.fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
        host_drop(&t, t.port, DROP_TRUNCATED, h.tp_len);
        return;
    }
    unsigned char *at = buf + QX_HEADROOM - sizeof(virtio_net_hdr);
    ssize_t got = recv(t.cur->ring.fd, at, QX_MAX_FRAME + sizeof(virtio_net_hdr), MSG_DONTWAIT | MSG_TRUNC);
    int len = (int)got - (int)sizeof(virtio_net_hdr);
    bool tagged = h.tp_status & TP_STATUS_VLAN_VALID;
    if (got < 0 || len < 12 || len + (tagged ? 4 : 0) > QX_MAX_FRAME) {
        t.pool->free[t.pool->count++] = handle;
        host_drop(&t, t.port, DROP_TRUNCATED, got < 0 ? h.tp_len : (uint32_t)len);
        return;
    }
    virtio_net_hdr vh;
    memcpy(&vh, at, sizeof(vh));
    unsigned char *frame = buf + QX_HEADROOM;
    int shift = 0;
    if (tagged) {
        // The frame must start at the buffer's offset 512: the tag goes in
        // by moving everything after the MAC addresses.
        memmove(frame + 16, frame + 12, (size_t)len - 12);
        put_tag_back(frame, h.tp_status, h.tp_vlan_tci, h.tp_vlan_tpid);
        len += 4;
        shift = 4;
    }
    process(t, ctx, frame, len, &vh, shift, handle);
    // Kept by sendPack if it left; back to the pool otherwise.
    if (ctx.packetBuf != nullptr) t.pool->free[t.pool->count++] = handle;
}

// The frames of one queue are in hand from here until its batch has left.
static void take_queue(hostThread &t, rxQueue &q) {
    t.cur = &q;
    t.port = q.port;
}

// One batch of up to 256 slots of a queue's ring: the frames are processed
// in place and their slots go back to the kernel once the frames sent from
// them have left. Returns the slots taken.
static unsigned ring_batch(hostThread &t, packetContext &ctx, rxQueue &q) {
    static const unsigned kBatch = 256;
    take_queue(t, q);
    rxRing &r = q.ring;
    unsigned n = 0;
    for (; n < kBatch; n++) {
        auto *slot = reinterpret_cast<tpacket2_hdr *>(r.map + (size_t)((r.next + n) % kRxSlots) * kRxSlot);
        // Acquire: the frame and its header are complete once the kernel hands the slot over.
        uint32_t st = std::atomic_ref<uint32_t>(slot->tp_status).load(std::memory_order_acquire);
        if (!(st & TP_STATUS_USER)) break;
        // Processing writes into the head room in front of the frame,
        // where the virtio-net header lies: read the header first.
        tpacket2_hdr h = *slot;
        h.tp_status = st;
        if (st & TP_STATUS_COPY) {
            process_queued(t, ctx, h);
            continue;
        }
        unsigned char *frame = reinterpret_cast<unsigned char *>(slot) + h.tp_mac;
        int len = (int)h.tp_snaplen, shift = 0;
        if (h.tp_mac < kRingMinMac || h.tp_mac + h.tp_snaplen > kRxSlot || h.tp_snaplen < h.tp_len) {
            host_drop(&t, t.port, DROP_TRUNCATED, h.tp_len);
            continue;
        }
        virtio_net_hdr vh;
        memcpy(&vh, frame - sizeof(vh), sizeof(vh));
        if ((st & TP_STATUS_VLAN_VALID) && len >= 12) {
            // Put the tag back by moving the MAC addresses 4 bytes into the head room.
            memmove(frame - 4, frame, 12);
            frame -= 4;
            put_tag_back(frame, st, h.tp_vlan_tci, h.tp_vlan_tpid);
            len += 4;
            shift = 4;
        }
        process(t, ctx, frame, len, &vh, shift, &ringHandle);
    }
    if (n == 0) return 0;
    // Before the next queue's frames: a frame refused on the way out counts
    // against the port it came in on.
    tx_flush(t);
    for (unsigned k = 0; k < n; k++) {
        auto *slot = reinterpret_cast<tpacket2_hdr *>(r.map + (size_t)((r.next + k) % kRxSlots) * kRxSlot);
        std::atomic_ref<uint32_t>(slot->tp_status).store(TP_STATUS_KERNEL, std::memory_order_release);
    }
    r.next = (r.next + n) % kRxSlots;
    if ((r.seen += n) >= 16384) {
        ring_losses(t);
        r.seen = 0;
    }
    return n;
}

// A thread serves queue k of every Linux interface: the fan-out hash is
// symmetric and every interface's group has as many members, so both
// directions of a flow come to the same thread, which takes turns among
// its rings, a batch each, and sleeps only when all are empty.
static void ring_loop(hostThread &t, packetContext &ctx) {
    pollfd pfd[QX_MAX_PORTS];
    for (int q = 0; q < t.nrxq; q++) pfd[q] = {t.rxq[q].ring.fd, POLLIN | POLLERR, 0};
    for (;;) {
        unsigned n = 0;
        for (int q = 0; q < t.nrxq; q++) n += ring_batch(t, ctx, t.rxq[q]);
        if (n == 0 && poll(pfd, (nfds_t)t.nrxq, 100) == 0) {
            for (int q = 0; q < t.nrxq; q++) {
                take_queue(t, t.rxq[q]);
                ring_losses(t);
            }
        }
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
            log_say(QXLOG_ERROR, "error allocating packet buffers");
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
            log_say(QXLOG_WARNING, "receive on %s failed: %s", p.spec.c_str(), strerror(errno));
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
        log_say(QXLOG_ERROR, "error initializing context");
        exit(1);
    }
    take_queue(t, t.rxq[0]);
    if (hostPorts[t.port].kind == PORT_PACKET) ring_loop(t, ctx);
    else datagram_loop(t, ctx);
}
