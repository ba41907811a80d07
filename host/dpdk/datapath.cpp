// The packet path: workers, transmit bursts, and the buffers the library
// asks for.
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_memcpy.h>
#include <rte_prefetch.h>

#include "dpdk.h"
#include "hostcapture.h"
#include "quarx.h"

// Counter updates: a worker's counters are its own (relaxed load and
// store, no locked add); the shared slot's are added atomically.
static inline void bump(uint64_t &x, uint64_t v, bool shared) {
    std::atomic_ref<uint64_t> r(x);
    if (shared) r.fetch_add(v, std::memory_order_relaxed);
    else r.store(r.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

struct txBurst {
    rte_mbuf *m[kBurst];
    uint16_t n;
    bool listed;  // in the worker's dirty list until the next flush
    uint64_t bytes;
};

struct workerState {
    dpdkWorker *w;
    txBurst tx[128];
    int dirty[128];
    int ndirty;
    // One packet context per burst slot: a burst goes to the library in
    // one call, each frame in its own context.
    packetContext ctx[kBurst];
    // Each context's own packet buffer, which holds the frames that are
    // copied (a chain gathered, an mbuf that cannot be lent); it is put
    // back after every burst, and sendPack never takes it.
    unsigned char *ownBuf[kBurst];
    void *ownHandle[kBurst];
    // lent[i]: the mbuf whose frame context i processes in place (its
    // packet buffer is the mbuf's private area and head room), while it is
    // still ours; null for a copied frame and once sendPack took the mbuf.
    // A lent context's packet handle is &lent[i], so sendPack finds the
    // mbuf from the handle alone, whichever frame of the burst it is.
    rte_mbuf *lent[kBurst];
};

// Read by every sendPack: the executable's own TLS block, no lookup call.
static thread_local workerState *tlWorker __attribute__((tls_model("initial-exec")));

// ------------------------------------------------------------ transmit

// Copies a frame into a reset mbuf when it fits in one.
static inline bool copy_into(rte_mbuf *m, const unsigned char *frame, uint32_t len) {
    if (len > rte_pktmbuf_tailroom(m)) return false;
    rte_memcpy(rte_pktmbuf_mtod(m, void *), frame, len);
    m->data_len = (uint16_t)len;
    m->pkt_len = len;
    return true;
}

// Copies a frame into a fresh mbuf (chained when it does not fit one);
// null, with the reason counted, when none can be had.
static __attribute__((noinline)) rte_mbuf *frame_to_mbuf(dpdkPort &p, dpdkCounters &c, bool shared,
                                                         const unsigned char *frame, uint32_t len) {
    rte_mbuf *head = rte_pktmbuf_alloc(mbufPool);
    if (head == nullptr) {
        bump(c.txNoMbuf, 1, shared);
        return nullptr;
    }
    if (copy_into(head, frame, len)) return head;
    uint32_t segs = (len + p.segRoom - 1) / p.segRoom;
    if (segs > p.maxSegs) {
        rte_pktmbuf_free(head);
        bump(c.txTooBig, 1, shared);
        return nullptr;
    }
    rte_mbuf *last = head;
    uint32_t off = 0;
    for (rte_mbuf *seg = head;;) {
        uint32_t n = len - off < rte_pktmbuf_tailroom(seg) ? len - off : rte_pktmbuf_tailroom(seg);
        rte_memcpy(rte_pktmbuf_mtod(seg, void *), frame + off, n);
        seg->data_len = (uint16_t)n;
        off += n;
        if (off == len) break;
        seg = rte_pktmbuf_alloc(mbufPool);
        if (seg == nullptr) {
            rte_pktmbuf_free(head);
            bump(c.txNoMbuf, 1, shared);
            return nullptr;
        }
        last->next = seg;
        last = seg;
        head->nb_segs++;
    }
    head->pkt_len = len;
    return head;
}

// Hands n mbufs to the queue; what it refuses is freed and counted as a
// drop of the port. Never waits for room.
static void tx_queue(int port, int slot, rte_mbuf **m, uint16_t n, uint64_t bytes, bool shared) {
    dpdkPort &p = dpdkPorts[port];
    uint16_t q = (uint16_t)(slot % p.txq);
    if (p.txLocked[q]) rte_spinlock_lock(&p.txLock[q]);
    uint16_t sent = rte_eth_tx_burst(p.id, q, m, n);
    if (p.txLocked[q]) rte_spinlock_unlock(&p.txLock[q]);
    dpdkCounters &c = counters_of(slot, port);
    if (sent < n) {
        uint64_t lost = 0;
        for (uint16_t i = sent; i < n; i++) lost += m[i]->pkt_len;
        rte_pktmbuf_free_bulk(m + sent, n - sent);
        bump(c.txRingFull, n - sent, shared);
        count_drop(port, n - sent, lost);
        bytes -= lost;
    }
    bump(c.txFrames, sent, shared);
    bump(c.txBytes, bytes, shared);
}

static void flush_all(workerState &st) {
    for (int i = 0; i < st.ndirty; i++) {
        int port = st.dirty[i];
        txBurst &b = st.tx[port];
        tx_queue(port, st.w->slot, b.m, b.n, b.bytes, false);
        b.n = 0;
        b.bytes = 0;
        b.listed = false;
    }
    st.ndirty = 0;
}

// The frame the library sends from the received mbuf's own bytes goes out
// in that mbuf: only its window moves to where the library put the frame
// (headers pushed into the head room move its start back). False when the
// frame starts in front of the mbuf's data area, where no window reaches.
// A lent mbuf is one direct segment (no next, nb_segs 1), so only the
// window and the flags change: the receive flags must not reach the
// transmitting device as requests, and the rest of a reset (VLAN tags,
// offload lengths) is read by a device only under a transmit flag.
static inline bool in_place(rte_mbuf *m, unsigned char *frame, int len) {
    auto *data = static_cast<unsigned char *>(m->buf_addr);
    if (frame < data || frame + len > data + m->buf_len) return false;
    m->ol_flags = 0;
    m->data_off = (uint16_t)(frame - data);
    m->data_len = (uint16_t)len;
    m->pkt_len = (uint32_t)len;
    return true;
}

// The received mbuf a lent context's handle names, while it is still
// ours; null for every other buffer.
static inline rte_mbuf **lent_slot(workerState &st, void *handle) {
    auto h = reinterpret_cast<uintptr_t>(handle), first = reinterpret_cast<uintptr_t>(st.lent);
    if (h < first || h >= first + sizeof(st.lent)) return nullptr;
    auto **slot = static_cast<rte_mbuf **>(handle);
    return *slot != nullptr ? slot : nullptr;
}

// 1: the worker took the buffer (the received mbuf, sent in place).
static int send_worker(workerState &st, int port, void *handle, unsigned char *frame, int len) {
    rte_mbuf *m = nullptr;
    int taken = 0;
    rte_mbuf **slot = lent_slot(st, handle);
    if (slot != nullptr && in_place(*slot, frame, len)) {
        m = *slot;
        *slot = nullptr;
        taken = 1;
    } else {
        m = frame_to_mbuf(dpdkPorts[port], counters_of(st.w->slot, port), false, frame, (uint32_t)len);
        if (m == nullptr) {
            count_drop(port, 1, len);
            return 0;
        }
    }
    txBurst &b = st.tx[port];
    // Listed once per flush, however often the burst fills meanwhile (a
    // flood may send many frames to one port), so the list never outgrows
    // the ports.
    if (!b.listed) {
        b.listed = true;
        st.dirty[st.ndirty++] = port;
    }
    b.m[b.n++] = m;
    b.bytes += (uint32_t)len;
    if (b.n == kBurst) {
        tx_queue(port, st.w->slot, b.m, b.n, b.bytes, false);
        b.n = 0;
        b.bytes = 0;
    }
    return taken;
}

static void send_other(int port, const unsigned char *frame, int len) {
    int slot = slotCount - 1;
    if (!ports_enter()) return;
    dpdkCounters &c = counters_of(slot, port);
    rte_mbuf *m = frame_to_mbuf(dpdkPorts[port], c, true, frame, (uint32_t)len);
    if (m == nullptr) count_drop(port, 1, len);
    else tx_queue(port, slot, &m, 1, (uint32_t)len, true);
    ports_leave();
}

static void send_wire(int slot, bool shared, const unsigned char *frame, int len) {
    dpdkCounters &c = counters_of(slot, dpdkPortCount);
    if (host_udp_send(wire, frame, len)) {
        bump(c.txFrames, 1, shared);
        bump(c.txBytes, len, shared);
    } else {
        bump(c.txRingFull, 1, shared);
        count_drop(dpdkPortCount, 1, len);
    }
}

// --------------------------------------------------------- host functions

extern "C" {

// Buffers from here stay with the library for good (sendPack copies them
// and keeps none), so these are only asked for when a context is set up.
__attribute__((visibility("default"))) int allocPack(void **handle, unsigned char **buf, int size, void *hostContext) {
    (void)hostContext;
    void *b = nullptr;
    if (size <= 0 || posix_memalign(&b, 64, ((size_t)size + 63) / 64 * 64) != 0) return 1;
    *buf = static_cast<unsigned char *>(b);
    *handle = b;
    return 0;
}

__attribute__((visibility("default"))) int sendPack(void *handle, unsigned char *frame, int len, int port) {
    if (port < 0 || port >= hostPortTotal || len <= 0) return 0;
    workerState *st = tlWorker;
    host_capture(st != nullptr ? st->w->slot : -1, port, true, frame, len);
    if (port == dpdkPortCount) send_wire(st ? st->w->slot : slotCount - 1, st == nullptr, frame, len);
    else if (st != nullptr) return send_worker(*st, port, handle, frame, len);
    else send_other(port, frame, len);
    return 0;
}
}

// -------------------------------------------------------------- receive

static void init_context(packetContext &ctx, const char *who) {
    memset(&ctx, 0, sizeof(ctx));
    if (initContext(&ctx) != 0) host_die(std::string("cannot set up the packet context of ") + who);
}

static inline bool context_full(const packetContext &ctx) {
    return ctx.packetBuf != nullptr && ctx.spareBuf[0] != nullptr && ctx.spareBuf[1] != nullptr &&
           ctx.spareBuf[2] != nullptr && ctx.spareBuf[3] != nullptr;
}

// Gives the context back the buffers the library kept.
static void refill(packetContext &ctx) {
    if (ctx.packetBuf == nullptr && allocPack(&ctx.packetHandle, &ctx.packetBuf, QX_PACKET_BUF, ctx.hostContext) != 0)
        host_die("out of packet buffers");
    refillContext(&ctx);
}

// Gathers the segments of a frame into buf; the caller checked pkt_len
// against the room, but a segment list that says more is cut, never
// followed past the room.
static uint32_t gather(const rte_mbuf *m, unsigned char *buf, uint32_t room) {
    if (m->nb_segs == 1) {
        rte_memcpy(buf, rte_pktmbuf_mtod(m, const void *), m->data_len);
        return m->data_len;
    }
    uint32_t off = 0;
    for (const rte_mbuf *s = m; s != nullptr; s = s->next) {
        uint32_t n = s->data_len;
        if (n > room - off) return 0;
        rte_memcpy(buf + off, rte_pktmbuf_mtod(s, const void *), n);
        off += n;
    }
    return off;
}

// A frame the library can work on where it lies: one segment of an mbuf of
// our pool (whose private area in front of the head room is ours to give)
// that nobody else holds, with the library's whole head room in front of
// it inside that mbuf. The library writes only into that head room and the
// frame's own bytes, never past the frame's end.
static inline bool fits_in_place(const rte_mbuf *m) {
    return m->pool == mbufPool && m->nb_segs == 1 && RTE_MBUF_DIRECT(m) && rte_mbuf_refcnt_read(m) == 1 &&
           rte_pktmbuf_mtod(m, const unsigned char *) - QX_HEADROOM >= reinterpret_cast<const unsigned char *>(m + 1);
}

// A frame the host drops before the library sees it.
static inline void drop_bad(dpdkCounters &c, int port, uint64_t bytes) {
    bump(c.rxBad, 1, false);
    count_drop(port, 1, bytes);
}

int worker_main(void *arg) {
    dpdkWorker *w = static_cast<dpdkWorker *>(arg);
    auto *st = static_cast<workerState *>(aligned_alloc(64, (sizeof(workerState) + 63) / 64 * 64));
    if (st == nullptr) host_die("cannot allocate a worker's state");
    memset(st, 0, sizeof(*st));
    st->w = w;
    tlWorker = st;
    packetContext *batch[kBurst];
    for (int i = 0; i < kBurst; i++) {
        init_context(st->ctx[i], "a worker");
        st->ownBuf[i] = st->ctx[i].packetBuf;
        st->ownHandle[i] = st->ctx[i].packetHandle;
        batch[i] = &st->ctx[i];
    }
    rte_mbuf *rx[kBurst];
    rte_mbuf *done[kBurst];
    int len[kBurst];
    while (!workersStop.load(std::memory_order_relaxed)) {
        for (const dpdkRxAssign &a : w->rx) {
            uint16_t n = rte_eth_rx_burst(dpdkPorts[a.port].id, (uint16_t)a.queue, rx, kBurst);
            if (n == 0) continue;
            dpdkCounters &c = counters_of(w->slot, a.port);
            bump(c.rxFrames, n, false);
            // The frames the library gets fill contexts 0 .. nb-1 in the
            // order they came; host drops take no context.
            int nb = 0, ndone = 0;
            uint64_t bytes = 0;
            for (uint16_t i = 0; i < n; i++) {
                rte_mbuf *m = rx[i];
                if (i + 1 < n) rte_prefetch0(rte_pktmbuf_mtod(rx[i + 1], void *));
                uint32_t l = m->pkt_len;
                if (l > QX_MAX_FRAME || l == 0) {
                    drop_bad(c, a.port, l);
                    done[ndone++] = m;
                    continue;
                }
                packetContext &ctx = st->ctx[nb];
                if (fits_in_place(m)) {
                    l = m->data_len;
                    ctx.packetBuf = rte_pktmbuf_mtod(m, unsigned char *) - QX_HEADROOM;
                    ctx.packetHandle = &st->lent[nb];
                    st->lent[nb] = m;
                } else {
                    done[ndone++] = m;
                    if ((l = gather(m, ctx.packetBuf + QX_HEADROOM, QX_MAX_FRAME)) == 0) {
                        drop_bad(c, a.port, m->pkt_len);
                        continue;
                    }
                    if (m->nb_segs > 1) bump(c.rxGathered, 1, false);
                    else bump(c.rxCopied, 1, false);
                }
                ctx.stat = ifaceStat[a.port];
                host_capture(st->w->slot, a.port, false, ctx.packetBuf + QX_HEADROOM, (int)l);
                len[nb++] = (int)l;
                bytes += l;
            }
            // Counted before the library sees the frames: whoever gets what
            // it sends (a punt, say) may ask for the counters next.
            bump(c.rxBytes, bytes, false);
            if (nb > 0) processDataPackets(batch, len, a.port, nb);
            for (int i = 0; i < nb; i++) {
                // Still ours: dropped, or only copies were sent.
                if (st->lent[i] != nullptr) {
                    done[ndone++] = st->lent[i];
                    st->lent[i] = nullptr;
                }
                packetContext &ctx = st->ctx[i];
                ctx.packetBuf = st->ownBuf[i];
                ctx.packetHandle = st->ownHandle[i];
                // sendPack keeps no buffer of the library's, so the slots
                // stay full and the call into the library for a refill is
                // skipped.
                if (!context_full(ctx)) refill(ctx);
            }
            rte_pktmbuf_free_bulk(done, ndone);
            flush_all(*st);
        }
    }
    tlWorker = nullptr;
    return 0;
}

void *wire_main(void *) {
    packetContext ctx;
    init_context(ctx, "the UDP wire");
    int port = dpdkPortCount, slot = slotCount - 1;
    dpdkCounters &c = counters_of(slot, port);
    for (;;) {
        int n = host_udp_recv(wire, ctx.packetBuf + QX_HEADROOM, QX_MAX_FRAME);
        if (n < 0) {
            log_say(QXLOG_WARNING, "receive on the UDP wire failed: %s", strerror(errno));
            sleep(1);
            continue;
        }
        if (n == 0 || n > QX_MAX_FRAME) {
            bump(c.rxBad, 1, true);
            count_drop(port, 1, n);
            continue;
        }
        bump(c.rxFrames, 1, true);
        bump(c.rxBytes, n, true);
        host_capture(-1, port, false, ctx.packetBuf + QX_HEADROOM, n);
        ctx.stat = ifaceStat[port];
        processDataPacket(&ctx, n, port);
        if (!context_full(ctx)) refill(ctx);
    }
    return nullptr;
}
