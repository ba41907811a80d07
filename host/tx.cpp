// Buffers and transmission: the host's allocPack and sendPack.
#include "tx.h"

#include <linux/if_packet.h>
#include <linux/if_xdp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostcapture.h"
#include "quarx.h"

char ringHandle;

static thread_local hostThread *curThread;
static thread_local const rxOffload *curOffload;

void tx_begin(hostThread *t, const rxOffload *o) {
    curThread = t;
    curOffload = o;
}

void tx_init(hostThread &t) {
    t.pool = new bufPool;
    t.tx = new txBatch;
    for (int i = 0; i < bufPool::kBuffers; i++) {
        void *b = nullptr;
        if (posix_memalign(&b, 64, QX_PACKET_BUF) != 0) {
            log_say(QXLOG_ERROR, "error allocating packet buffers");
            exit(1);
        }
        t.pool->free[t.pool->count++] = b;
    }
}

// The library counts a frame as sent when it hands it over; one the
// kernel then refuses is taken off again, so that it counts once.
static void tx_uncount(int port, int len) {
    if (port >= dataPorts || ifaceStat[port] == nullptr) return;
    std::atomic_ref<int64_t>(ifaceStat[port]->txPackets).fetch_sub(1, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(ifaceStat[port]->txBytes).fetch_sub(len, std::memory_order_relaxed);
}

// A frame sent (ok) or refused; sup is its super-frame (-1: none), which
// counts once, with its own length, when its last segment is done.
static void count_tx(hostThread &t, int port, int len, bool ok, int sup) {
    if (sup >= 0) {
        txBatch::superFrame &s = t.tx->supers[sup];
        s.lost |= !ok;
        if (--s.left > 0) return;
        len = s.len;
        ok = !s.lost;
    }
    hostCounters &c = t.cnt[port];
    if (ok) {
        bump(c.txFrames);
        bump(c.txBytes, (uint64_t)len);
    } else {
        bump(c.txErrors);
        // Counted against the port the frame came in on: it was received
        // and is lost here: a drop, not also sent.
        host_drop(&t, t.port, DROP_TX, len);
        tx_uncount(port, len);
    }
}

// Send msg[from, to) of one port through sendmmsg. A refused frame is
// counted and skipped; the rest still goes.
static void send_msgs(hostThread &t, int fd, int port, int from, int to) {
    txBatch &b = *t.tx;
    int i = from;
    while (i < to) {
        int r = sendmmsg(fd, b.msg + i, (unsigned)(to - i), MSG_DONTWAIT);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            count_tx(t, port, (int)b.iov[i][1].iov_len, false, b.super[i]);
            i++;
            continue;
        }
        for (int k = i; k < i + r; k++) count_tx(t, port, (int)b.iov[k][1].iov_len, true, b.super[k]);
        i += r;
    }
}

// ------------------------------------------------------ the transmit ring
// A slot is a tpacket2_hdr, then (at the fixed data offset) the virtio-net
// header and the frame. Slots are filled in order from head, where the
// kernel also starts sending; it stops at the first slot that does not
// ask to be sent, and frees a slot once its frame has left (the frame's
// buffer is released), so a slot still being sent is never written.
static const unsigned kSlotData = TPACKET_ALIGN(sizeof(tpacket2_hdr));
static const int kSlotFrame = (int)(kTxSlot - kSlotData - sizeof(virtio_net_hdr));
static const uint32_t kSlotBusy = TP_STATUS_SEND_REQUEST | TP_STATUS_SENDING | TP_STATUS_WRONG_FORMAT;

static tpacket2_hdr *slot(txRing &r, unsigned i) {
    return reinterpret_cast<tpacket2_hdr *>(r.map + (size_t)(i % kTxSlots) * kTxSlot);
}
static uint32_t slot_status(tpacket2_hdr *h) {
    // Acquire: a slot the kernel has given back is ours with all it wrote.
    return std::atomic_ref<uint32_t>(h->tp_status).load(std::memory_order_acquire);
}
static void slot_set(tpacket2_hdr *h, uint32_t st) {
    // Release: the frame is in the slot before the kernel may see the request.
    std::atomic_ref<uint32_t>(h->tp_status).store(st, std::memory_order_release);
}

// Frames the ring (or the AF_XDP socket) carries: ordinary frames that fit
// a slot. Super-frames, frames with checksum work for the kernel, and
// frames over the MTU (which the socket refuses with an error the count
// needs) keep sendmmsg.
static bool ring_fits(const hostThread &t, int port, const txBatch &b, int i) {
    int room = t.xsk[port].umem != nullptr ? (int)kXskFrame : t.txring[port].map != nullptr ? kSlotFrame : 0;
    int len = (int)b.iov[i][1].iov_len;
    return b.vh[i].gso_type == VNET_GSO_NONE && b.vh[i].flags == 0 && len <= room &&
           len <= hostPorts[b.port[i]].mtu.load(std::memory_order_relaxed) + 18;
}

// Hand the filled slots to the kernel and count what left. A frame the
// kernel will not take (it stops there) is counted as lost and the frames
// behind it move up one slot, so the rest still goes, as with sendmmsg;
// when the socket takes nothing at all (the interface is down, no buffer
// space), every queued frame is counted as lost at once.
static void ring_kick(hostThread &t, int port) {
    txRing &r = t.txring[port];
    while (r.queued > 0) {
        unsigned first = r.head - r.queued;
        ssize_t sent = send(r.fd, nullptr, 0, MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        unsigned done = 0;
        while (done < r.queued &&
               !(slot_status(slot(r, first + done)) & (TP_STATUS_SEND_REQUEST | TP_STATUS_WRONG_FORMAT)))
            done++;
        for (unsigned k = 0; k < done; k++)
            count_tx(t, port, (int)(slot(r, first + k)->tp_len - sizeof(virtio_net_hdr)), true,
                     r.group[(first + k) % kTxSlots]);
        r.queued -= done;
        if (r.queued == 0) break;
        // The kernel is not inside the ring now: these slots are ours.
        unsigned stuck = first + done;
        if (sent < 0 && done == 0 && !(slot_status(slot(r, stuck)) & TP_STATUS_WRONG_FORMAT)) {
            for (unsigned k = stuck; k != r.head; k++) {
                count_tx(t, port, (int)(slot(r, k)->tp_len - sizeof(virtio_net_hdr)), false, r.group[k % kTxSlots]);
                slot_set(slot(r, k), TP_STATUS_AVAILABLE);
            }
            r.head = stuck;
            r.queued = 0;
            break;
        }
        count_tx(t, port, (int)(slot(r, stuck)->tp_len - sizeof(virtio_net_hdr)), false, r.group[stuck % kTxSlots]);
        for (unsigned k = stuck; k + 1 != r.head; k++) {
            tpacket2_hdr *to = slot(r, k), *from = slot(r, k + 1);
            to->tp_len = from->tp_len;
            r.group[k % kTxSlots] = r.group[(k + 1) % kTxSlots];
            memcpy(reinterpret_cast<unsigned char *>(to) + kSlotData,
                   reinterpret_cast<unsigned char *>(from) + kSlotData, from->tp_len);
            slot_set(to, TP_STATUS_SEND_REQUEST);
        }
        r.head--;
        r.queued--;
        slot_set(slot(r, r.head), TP_STATUS_AVAILABLE);
    }
}

// Copy frame i of the batch into the next slot.
static void ring_put(hostThread &t, int port, int i) {
    txRing &r = t.txring[port];
    txBatch &b = *t.tx;
    int len = (int)b.iov[i][1].iov_len;
    tpacket2_hdr *h = slot(r, r.head);
    if (slot_status(h) & kSlotBusy) {
        ring_kick(t, port);
        if (slot_status(h) & kSlotBusy) {  // every slot still on its way out
            count_tx(t, port, len, false, b.super[i]);
            return;
        }
    }
    // The kernel copies a frame into its buffer up to hdr_len: the whole
    // frame, so that nothing it sends still points into the slot once the
    // slot is free again.
    virtio_net_hdr vh{};
    vh.hdr_len = (uint16_t)len;
    unsigned char *data = reinterpret_cast<unsigned char *>(h) + kSlotData;
    memcpy(data, &vh, sizeof(vh));
    memcpy(data + sizeof(vh), b.iov[i][1].iov_base, (size_t)len);
    h->tp_len = (uint32_t)(sizeof(vh) + (size_t)len);
    r.group[r.head % kTxSlots] = b.super[i];
    slot_set(h, TP_STATUS_SEND_REQUEST);
    r.head++;
    r.queued++;
}

// ------------------------------------------------------ the AF_XDP socket
// Only this thread sends on the socket, and in copy mode the kernel reads
// the TX ring only inside our sendto(): between two calls the ring is ours
// to look at. A descriptor the kernel has not taken when it refuses the
// kick cannot be taken back (the kernel may have seen the producer), so it
// is made invalid instead: the kernel skips it without reading a byte, its
// frame is free again at once, and the frame counts as lost, as on the ring.
static const uint64_t kXskTakenBack = ~0ull;

static uint32_t load_acquire(uint32_t *p) { return std::atomic_ref<uint32_t>(*p).load(std::memory_order_acquire); }
static void store_release(uint32_t *p, uint32_t v) {
    std::atomic_ref<uint32_t>(*p).store(v, std::memory_order_release);
}

// Count the frames the kernel has taken from the TX ring since last time;
// returns its consumer.
static unsigned xsk_taken(hostThread &t, int port) {
    xskRing &x = t.xsk[port];
    unsigned cons = load_acquire(x.txCons);
    for (; x.seen != cons; x.seen++) {
        const xdp_desc &d = x.txDesc[x.seen % kXskFrames];
        if (d.addr != kXskTakenBack) count_tx(t, port, (int)d.len, true, x.group[x.seen % kXskFrames]);
    }
    return cons;
}

// Frames the kernel has finished with are free again.
static void xsk_reap(xskRing &x) {
    unsigned prod = load_acquire(x.cqProd);
    for (; x.cqNext != prod; x.cqNext++) {
        uint64_t f = x.cqAddr[x.cqNext % kXskFrames] / kXskFrame;
        if (f < kXskFrames && x.nfree < kXskFrames) x.freeFrames[x.nfree++] = (uint32_t)f;
    }
    store_release(x.cqCons, prod);
}

// Publish the queued descriptors and have the kernel send them. It sends
// a few dozen per call, so the kick repeats while it makes progress.
static void xsk_kick(hostThread &t, int port) {
    xskRing &x = t.xsk[port];
    store_release(x.txProd, x.head);
    unsigned idle = 0;
    for (;;) {
        unsigned cons = xsk_taken(t, port);
        if (cons == x.head) break;
        ssize_t r = sendto(x.fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0);
        if (r < 0 && errno == EINTR) continue;
        if (load_acquire(x.txCons) != cons) {
            idle = 0;
            continue;
        }
        // Passing over descriptors taken back (one a call), the kernel may
        // not publish its consumer until it sends the next frame: try on.
        if (r >= 0 && x.txDesc[cons % kXskFrames].addr == kXskTakenBack && idle++ < 2 * kXskFrames) continue;
        for (unsigned k = cons; k != x.head; k++) {
            xdp_desc &d = x.txDesc[k % kXskFrames];
            if (d.addr == kXskTakenBack) continue;
            count_tx(t, port, (int)d.len, false, x.group[k % kXskFrames]);
            x.freeFrames[x.nfree++] = (uint32_t)(d.addr / kXskFrame);
            d.addr = kXskTakenBack;
        }
        break;
    }
    xsk_reap(x);
}

// Copy frame i of the batch into a free UMEM frame and describe it.
static void xsk_put(hostThread &t, int port, int i) {
    xskRing &x = t.xsk[port];
    txBatch &b = *t.tx;
    int len = (int)b.iov[i][1].iov_len;
    auto full = [&] { return x.nfree == 0 || x.head - xsk_taken(t, port) >= kXskFrames; };
    if (full()) {
        xsk_reap(x);
        if (full()) xsk_kick(t, port);
        if (full()) {  // every frame still on its way out
            count_tx(t, port, len, false, b.super[i]);
            return;
        }
    }
    uint32_t f = x.freeFrames[--x.nfree];
    memcpy(x.umem + (size_t)f * kXskFrame, b.iov[i][1].iov_base, (size_t)len);
    xdp_desc &d = x.txDesc[x.head % kXskFrames];
    d.addr = (uint64_t)f * kXskFrame;
    d.len = (uint32_t)len;
    d.options = 0;
    x.group[x.head % kXskFrames] = b.super[i];
    x.head++;
}

// Send msg[from, to) of one port, in order.
static void send_run(hostThread &t, int from, int to) {
    txBatch &b = *t.tx;
    int port = b.port[from];
    hostPort &p = hostPorts[port];
    if (p.kind == PORT_TAP) {
        for (int i = from; i < to; i++) {
            ssize_t n = writev(p.udpfd, b.msg[i].msg_hdr.msg_iov, (int)b.msg[i].msg_hdr.msg_iovlen);
            count_tx(t, port, (int)b.iov[i][1].iov_len, n > 0, b.super[i]);
        }
        return;
    }
    if (p.kind == PORT_UDP) {
        send_msgs(t, p.udpfd, port, from, to);
        return;
    }
    bool xdp = t.xsk[port].umem != nullptr;
    int i = from;
    while (i < to) {
        int j = i;
        for (; j < to && ring_fits(t, port, b, j); j++) {
            if (xdp) xsk_put(t, port, j);
            else ring_put(t, port, j);
        }
        if (xdp) xsk_kick(t, port);
        else ring_kick(t, port);
        int k = j;
        while (k < to && !ring_fits(t, port, b, k)) k++;
        if (k > j) send_msgs(t, t.txfd[port], port, j, k);
        i = k;
    }
}

void tx_flush(hostThread &t) {
    txBatch &b = *t.tx;
    int i = 0;
    while (i < b.n) {
        int j = i + 1;
        while (j < b.n && b.port[j] == b.port[i]) j++;
        send_run(t, i, j);
        i = j;
    }
    for (int k = 0; k < b.ntaken; k++) t.pool->free[t.pool->count++] = b.taken[k];
    b.n = 0;
    b.ntaken = 0;
    b.staged = 0;
}

// Queue one frame (a segment of super-frame sup, or -1); the vnet header
// is sent only on packet ports.
static void queue(hostThread &t, int port, const unsigned char *frame, int len, const virtio_net_hdr *vh,
                  int sup = -1) {
    txBatch &b = *t.tx;
    if (b.n == txBatch::kMax) tx_flush(t);
    int i = b.n++;
    b.port[i] = port;
    b.super[i] = sup;
    if (vh) b.vh[i] = *vh;
    else memset(&b.vh[i], 0, sizeof(b.vh[i]));
    b.iov[i][0] = {&b.vh[i], sizeof(virtio_net_hdr)};
    b.iov[i][1] = {const_cast<unsigned char *>(frame), (size_t)len};
    memset(&b.msg[i], 0, sizeof(b.msg[i]));
    bool vnet = hostPorts[port].kind == PORT_PACKET;
    b.msg[i].msg_hdr.msg_iov = vnet ? b.iov[i] : b.iov[i] + 1;
    b.msg[i].msg_hdr.msg_iovlen = vnet ? 2 : 1;
}

// Cut a super-frame into segments in the staging area and queue them.
// prefix: bytes in front of the Ethernet header (a punt's port header),
// copied in front of every segment.
static void queue_segments(hostThread &t, int port, const unsigned char *frame, int len, int l3, int l4,
                           const rxOffload &o, int prefix = 0) {
    const unsigned char *eth = frame + prefix;
    int ethLen = len - prefix;
    int maxLen;
    int n = gso_segments(eth, ethLen, l4, o, maxLen);
    maxLen += prefix;
    if (n == 0 || maxLen > txBatch::kStage) {
        queue(t, port, frame, len, nullptr);
        return;
    }
    bump(t.cnt[port].swSegments, (uint64_t)n);
    txBatch &b = *t.tx;
    int sup = (int)(b.nsupers++ % (2 * txBatch::kMax));
    b.supers[sup] = {len, n, false};
    for (int i = 0; i < n; i++) {
        if (b.staged + maxLen > txBatch::kStage || b.n == txBatch::kMax) tx_flush(t);
        unsigned char *out = b.stage + b.staged;
        memcpy(out, frame, (size_t)prefix);
        int seg = prefix + gso_segment(eth, ethLen, l3, l4, o, i, out + prefix);
        b.staged += (seg + 63) & ~63;
        queue(t, port, out, seg, nullptr, sup);
    }
}

// Bytes in front of the Ethernet header of a frame to the CPU port.
static const int kPuntHeader = 4;

// The command thread (frames injected by the controller) sends at once
// from its own socket and keeps its buffers.
static int send_now(unsigned char *frame, int len, int port) {
    hostPort &p = hostPorts[port];
    host_capture(-1, port, true, frame, len);
    ssize_t n;
    if (p.kind == PORT_TAP) n = write(p.udpfd, frame, len);
    else if (p.kind == PORT_UDP) n = host_udp_send(p.wire, frame, len) ? len : -1;
    else n = send(p.txfd, frame, len, MSG_DONTWAIT);
    if (n != len) {
        // An error of the port's, and not sent: the library counted it so.
        p.injectErrors.fetch_add(1, std::memory_order_relaxed);
        tx_uncount(port, len);
    }
    return 0;
}

extern "C" {

__attribute__((visibility("default"))) int allocPack(void **handle, unsigned char **buf, int size, void *hostContext) {
    hostThread *t = static_cast<hostThread *>(hostContext);
    if (t != nullptr && size <= QX_PACKET_BUF) {
        if (t->pool->count == 0) tx_flush(*t);  // queued frames give their buffers back
        if (t->pool->count == 0) return 1;
        void *b = t->pool->free[--t->pool->count];
        *buf = static_cast<unsigned char *>(b);
        *handle = b;
        return 0;
    }
    // The command thread, and every thread's header buffer: start-up only.
    void *b = nullptr;
    if (posix_memalign(&b, 64, size < QX_PACKET_BUF ? QX_PACKET_BUF : size) != 0) return 1;
    *buf = static_cast<unsigned char *>(b);
    *handle = b;
    return 0;
}

__attribute__((visibility("default"))) int sendPack(void *handle, unsigned char *frame, int len, int port) {
    if (port < 0 || port >= hostPortCount || len <= 0) return 0;
    hostThread *t = curThread;
    if (t == nullptr) return send_now(frame, len, port);
    host_capture((int)(t - hostThreads), port, true, frame, len);
    virtio_net_hdr vh{};
    int l3 = 0, l4 = 0;
    txForm form = TX_AS_IS;
    // A punt carries the port header in front of the super-frame. Behind
    // the controller a kernel takes it in (its own addresses, an ICMP
    // error to send), and it wants real segments with complete checksums,
    // not one frame with the partial checksum of an offload it was never
    // told of: punts are cut here.
    int prefix = port == cpuPort ? kPuntHeader : 0;
    if (curOffload && len > prefix) form = gso_tx(frame + prefix, len - prefix, *curOffload, vh, l3, l4);
    // An interface without segmentation offloads gets the segments too.
    if (form == TX_KERNEL_GSO &&
        (hostPorts[port].kind != PORT_PACKET || prefix > 0 || hostPorts[port].softGso.load(std::memory_order_relaxed)))
        form = TX_SOFTWARE;
    if (form == TX_KERNEL_GSO) {
        bump(t->cnt[port].gsoOut);
        queue(*t, port, frame, len, &vh);
    } else if (form == TX_SOFTWARE) {
        queue_segments(*t, port, frame, len, l3, l4, *curOffload, prefix);
    } else {
        queue(*t, port, frame, len, nullptr);
    }
    // The buffer is ours until the batch has left.
    if (handle != &ringHandle && handle != nullptr) {
        txBatch &b = *t->tx;
        if (b.ntaken == txBatch::kMax) tx_flush(*t);
        b.taken[b.ntaken++] = handle;
    }
    return 1;
}
}
