// The statistics loop: every 100 ms the port-query relay; every second
// the port, bundle and VLAN counters; every 15 seconds everything else the
// tables count; between ticks the state lines of ports whose state changed.
// The punt budget and the policer allowances are refilled every 100 ms on
// a clock of their own, by a thread that never writes to the controller: a
// controller that stops reading must not stop policed traffic or the
// budgeted punts.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/wire.h"
#include "report/portquery.h"
#include "report/stats.h"
#include "report/txqueue.h"
#include "runtime/quiesce.h"

// The tick is also the policers' unit: a rate is bytes per 100 ms.
static const useconds_t kTickUs = 100000;
static const uint32_t kSecondTicks = 10;
static const uint32_t kFullTicks = 150;
static const int kPuntBudget = 10;

// Stores: each tick's allowance starts again, whatever the packet threads
// (with atomic subtractions) left of the last one.
static void refill_budgets() {
    st_rlx(punts, kPuntBudget);
    std::vector<void *> all;
    table_snapshot(&policer_table, all);
    for (void *r : all) {
        policer_entry *p = static_cast<policer_entry *>(r);
        st_rlx(p->available, ld_rlx(p->rate));
    }
}

static void port_lines() {
    for (int p = 0; p < dataPorts; p++) {
        ifaceStat_entry *s = ifaceStat[p];
        fprintf(commandTx, "counter %i %li %li %li %li %li %li\r\n", p, cnt_get(s->rxPackets), cnt_get(s->rxBytes),
                cnt_get(s->txPackets), cnt_get(s->txBytes), cnt_get(s->dropPackets), cnt_get(s->dropBytes));
        fprintf(commandTx, "state %i %i\r\n", p, getState(p));
    }
}

struct ethertypeCounter {
    int type;
    int64_t ifaceStat_entry::*packets;
    int64_t ifaceStat_entry::*bytes;
};

// The controller expects this order.
static const ethertypeCounter kEthertypes[] = {
    {kEthMpls, &ifaceStat_entry::mplsPackets, &ifaceStat_entry::mplsBytes},
    {kEthVlan, &ifaceStat_entry::vlanPackets, &ifaceStat_entry::vlanBytes},
    {kEthIpv4, &ifaceStat_entry::ipv4Packets, &ifaceStat_entry::ipv4Bytes},
    {kEthIpv6, &ifaceStat_entry::ipv6Packets, &ifaceStat_entry::ipv6Bytes},
    {kEthPppoeSess, &ifaceStat_entry::pppoePackets, &ifaceStat_entry::pppoeBytes},
    {kEthTeb, &ifaceStat_entry::tebPackets, &ifaceStat_entry::tebBytes},
    {kEthPolka, &ifaceStat_entry::polkaPackets, &ifaceStat_entry::polkaBytes},
    {kEthNsh, &ifaceStat_entry::nshPackets, &ifaceStat_entry::nshBytes},
};

static void ethertype_lines() {
    for (int p = 0; p < dataPorts; p++) {
        ifaceStat_entry *s = ifaceStat[p];
        for (const ethertypeCounter &e : kEthertypes)
            fprintf(commandTx, "ethertype %i %i %li %li\r\n", p, e.type, cnt_get(s->*e.packets), cnt_get(s->*e.bytes));
    }
}

static void vrf_lines(table_head *tab, int family) {
    std::vector<void *> all;
    table_snapshot(tab, all);
    for (void *v : all) doStatRound_vrf(static_cast<vrf2rib_entry *>(v), family);
}

static void portcfg_lines() {
    std::vector<void *> all;
    table_snapshot(&port2vrf_table, all);
    for (void *p : all) doStatRound_port(static_cast<port2vrf_entry *>(p));
}

// The lines of one tick; whether they are to be flushed.
static bool stat_lines(uint32_t tick, bool refill) {
    foldCounters();
    if (refill) refill_budgets();
    // A pending query reply goes out before this tick's counter lines.
    portstats_relay();
    if (tick % kSecondTicks != 0) return false;
    port_lines();
    table_walk(&bundle_table, doStatRound_bundle, 0);
    table_walk(&vlanout_table, doStatRound_vlan, 0);
    if (tick % kFullTicks != 0) return true;
    table_walk(&pppoe_table, doStatRound_pppoe, 0);
    ethertype_lines();
    table_walk(&nsh_table, doStatRound_nsh, 0);
    table_walk(&mpls_table, doStatRound_mpls, 0);
    table_walk(&neigh_table, doStatRound_neigh, 0);
    table_walk(&bridge_table, doStatRound_bridge, 0);
    vrf_lines(&vrf2rib4_table, 4);
    vrf_lines(&vrf2rib6_table, 6);
    portcfg_lines();
    return true;
}

// The lines are formatted into memory inside the reader section and
// written to the controller only after it: a reader section held while
// the socket is slow would keep the writer from freeing what it unlinks.
// Once the session runs they go through the bounded queue (txqueue.h),
// which never waits on a controller that has stopped reading.
static void stat_report(uint32_t tick, bool refill) {
    FILE *out = commandTx;
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    bool flush;
    if (mem == nullptr) {
        readerSection section;
        flush = stat_lines(tick, refill);
    } else {
        commandTx = mem;
        {
            readerSection section;
            flush = stat_lines(tick, refill);
        }
        commandTx = out;
        fclose(mem);
        if (txq_attached()) {
            txq_push(buf, len);
            free(buf);
            return;
        }
        if (len > 0 && out != nullptr) fwrite(buf, 1, len, out);
        free(buf);
        // A query reply relayed between report ticks goes out at once too.
        flush = flush || len > 0;
    }
    if (flush && out != nullptr) fflush(out);
}

// ------------------------------------------- state lines out of turn
// Ports whose state line is due before the next second, one bit each, set
// by notifyState on any thread and taken by the statistics thread, which
// stays the only writer to the controller. The eventfd wakes it from its
// wait between ticks; until the loop has made it, the bits simply wait.
static uint64_t stateDue[QX_MAX_PORTS / 64];
static std::atomic<int> stateWake{-1};

extern "C" QX_API void notifyState(int port) {
    if (port < 0 || port >= QX_MAX_PORTS) return;
    // Release: the bit is set before the wake-up that makes it be read.
    std::atomic_ref<uint64_t>(stateDue[port / 64]).fetch_or(1ull << (port % 64), std::memory_order_release);
    int fd = stateWake.load(std::memory_order_acquire);
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // Full (never in practice) or gone: the bit is seen at the next wait.
    }
}

// Like the ticks' lines, they go through the bounded queue once the
// session runs, never straight to a socket that may have stopped moving.
static void state_lines_due() {
    std::string lines;
    for (int w = 0; w < QX_MAX_PORTS / 64; w++) {
        uint64_t due = std::atomic_ref<uint64_t>(stateDue[w]).exchange(0, std::memory_order_acquire);
        for (; due != 0; due &= due - 1) {
            int p = w * 64 + __builtin_ctzll(due);
            if (p >= dataPorts) continue;
            char l[48];
            int n = snprintf(l, sizeof l, "state %i %i\r\n", p, getState(p));
            lines.append(l, (size_t)n);
        }
    }
    if (lines.empty()) return;
    if (txq_attached()) {
        txq_push(lines.data(), lines.size());
    } else if (commandTx != nullptr) {
        fwrite(lines.data(), 1, lines.size(), commandTx);
        fflush(commandTx);
    }
}

static int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void stat_wait(int fd) {
    if (fd < 0) {
        usleep(kTickUs);
        state_lines_due();
        return;
    }
    int64_t end = now_us() + kTickUs;
    for (;;) {
        state_lines_due();
        int64_t left = end - now_us();
        if (left <= 0) return;
        pollfd p{fd, POLLIN, 0};
        timespec ts{(time_t)(left / 1000000), (long)(left % 1000000) * 1000};
        int r = ppoll(&p, 1, &ts, nullptr);
        uint64_t n;
        // A wait that cannot work any more sleeps out the tick instead of
        // spinning; the due lines then go out with the next one.
        if ((r < 0 && errno != EINTR) || (r > 0 && read(fd, &n, sizeof n) < 0 && errno != EAGAIN)) {
            usleep((useconds_t)left);
            return;
        }
    }
}

void stat_tick(uint32_t tick) { stat_report(tick, true); }

void stat_refill() {
    readerSection section;
    refill_budgets();
}

static void tick_add(timespec &t) {
    t.tv_nsec += (long)kTickUs * 1000;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec++;
    }
}

// Absolute deadlines, so the ticks do not drift with the work. After a
// stop (a suspended machine, a debugger) it starts again from now rather
// than refilling in a burst: a refill sets, it never adds up.
static void *refill_loop(void *) {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        tick_add(next);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {}
        stat_refill();
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1) next = now;
    }
    return nullptr;
}

extern "C" QX_API void doStatLoop(void) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stateWake.store(fd, std::memory_order_release);
    // The refills get a thread of their own; where none can be started
    // they stay in this loop, as before.
    pthread_t t;
    bool own = pthread_create(&t, nullptr, refill_loop, nullptr) == 0;
    if (own) pthread_detach(t);
    // Wraps after about 13 years; nothing depends on it beyond the modulo.
    uint32_t tick = 0;
    for (;;) {
        stat_wait(fd);
        stat_report(++tick, !own);
    }
}

// ----------------------------------------------- one record of a table

extern "C" QX_API void doStatRound_bundle(void *bundle, int) {
    bundle_entry *b = static_cast<bundle_entry *>(bundle);
    fprintf(commandTx, "counter %i 0 0 %li %li 0 0\r\n", b->id, cnt_get(b->packets), cnt_get(b->bytes));
}

extern "C" QX_API void doStatRound_vlan(void *vlan, int) {
    vlanout_entry *out = static_cast<vlanout_entry *>(vlan);
    // The receive side is keyed under the interface the tag arrives on: the
    // outer subinterface of a QinQ pair, else the port.
    int32_t key[2] = {out->vlan, out->outerId != 0 ? out->outerId : out->port};
    vlanin_entry *in = stat_find<vlanin_entry>(&vlanin_table, key);
    if (in == nullptr) return;
    fprintf(commandTx, "counter %i %li %li %li %li 0 0\r\n", in->id, cnt_get(in->packets), cnt_get(in->bytes),
            cnt_get(out->packets), cnt_get(out->bytes));
}

extern "C" QX_API void doStatRound_pppoe(void *pppoe, int) {
    pppoe_entry *s = static_cast<pppoe_entry *>(pppoe);
    neigh_entry *n = stat_find<neigh_entry>(&neigh_table, &s->neighbor);
    if (n == nullptr) return;
    fprintf(commandTx, "counter %i %li %li %li %li 0 0\r\n", s->aclport, cnt_get(s->packets), cnt_get(s->bytes),
            cnt_get(n->packets), cnt_get(n->bytes));
}

extern "C" QX_API void doStatRound_nsh(void *nsh, int) {
    nsh_entry *n = static_cast<nsh_entry *>(nsh);
    fprintf(commandTx, "nsh_cnt %i %i %li %li\r\n", n->sp, n->si, cnt_get(n->packets), cnt_get(n->bytes));
}

extern "C" QX_API void doStatRound_mpls(void *mpls, int) {
    mpls_entry *m = static_cast<mpls_entry *>(mpls);
    fprintf(commandTx, "mpls_cnt %i %li %li\r\n", m->label, cnt_get(m->packets), cnt_get(m->bytes));
}

extern "C" QX_API void doStatRound_neigh(void *neigh, int) {
    neigh_entry *n = static_cast<neigh_entry *>(neigh);
    fprintf(commandTx, "neigh_cnt %i %li %li\r\n", n->id, cnt_get(n->packets), cnt_get(n->bytes));
}

extern "C" QX_API void doStatRound_bridge(void *bridge, int) {
    bridge_entry *b = static_cast<bridge_entry *>(bridge);
    fprintf(commandTx, "bridge_cnt %i %s %li %li %li %li\r\n", b->bridge, bridge_mac(b).s, cnt_get(b->srcPackets),
            cnt_get(b->srcBytes), cnt_get(b->dstPackets), cnt_get(b->dstBytes));
}
