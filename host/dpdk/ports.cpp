// The DPDK ports: probing, set-up, and the host functions the library
// calls for port state, MTU and the controller's reports.
#include <cinttypes>
#include <cstring>
#include <thread>

#include <rte_ethdev.h>
#include <rte_lcore.h>

#include "dpdk.h"
#include "hostmetrics.h"
#include "quarx.h"

dpdkPort dpdkPorts[128];
int dpdkPortCount;
int hostPortTotal;
bool wireUsed;
hostUdpWire wire;
std::vector<dpdkWorker> workers;
int slotCount;
dpdkCounters *hostCounters;
rte_mempool *mbufPool;
std::atomic<bool> workersStop;

static const uint16_t kRxDesc = 1024, kTxDesc = 1024;

bool ports_probe() {
    uint16_t id;
    RTE_ETH_FOREACH_DEV(id) {
        if (dpdkPortCount == 128) break;
        dpdkPort &p = dpdkPorts[dpdkPortCount++];
        p.id = id;
        char name[RTE_ETH_NAME_MAX_LEN] = {0};
        if (rte_eth_dev_get_name_by_port(id, name) != 0) snprintf(name, sizeof(name), "dpdk%u", id);
        p.name = name;
        for (auto &l : p.txLock) rte_spinlock_init(&l);
    }
    return dpdkPortCount > 0;
}

void count_drop(int port, uint64_t frames, uint64_t bytes) {
    ifaceStat_entry *s = ifaceStat[port];
    std::atomic_ref<int64_t>(s->dropPackets).fetch_add((int64_t)frames, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(s->dropBytes).fetch_add((int64_t)bytes, std::memory_order_relaxed);
}

std::string ports_start(int queues) {
    uint32_t mbufs = 0;
    rte_eth_dev_info info[128];
    for (int i = 0; i < dpdkPortCount; i++) {
        dpdkPort &p = dpdkPorts[i];
        if (rte_eth_dev_info_get(p.id, &info[i]) != 0) return "port " + std::to_string(i) + ": no device information";
        p.driver = info[i].driver_name ? info[i].driver_name : "unknown";
        if (queues > info[i].max_rx_queues)
            return "port " + std::to_string(i) + " (" + p.name + ") has at most " +
                   std::to_string(info[i].max_rx_queues) + " RX queues, " + std::to_string(queues) + " asked for";
        p.rxq = (uint16_t)queues;
        // A TX queue of its own for every thread slot where the device has
        // enough; otherwise slots share queues under a lock.
        int txq = slotCount;
        if (txq > info[i].max_tx_queues) txq = info[i].max_tx_queues;
        if (txq > kMaxTxq) txq = kMaxTxq;
        if (txq < 1) return "port " + std::to_string(i) + " (" + p.name + ") has no TX queue";
        p.txq = (uint16_t)txq;
        int users[kMaxTxq] = {0};
        for (int s = 0; s < slotCount; s++) users[s % txq]++;
        for (int q = 0; q < txq; q++) p.txLocked[q] = users[q] > 1;
        mbufs += (uint32_t)(p.rxq * kRxDesc + p.txq * kTxDesc);
    }
    // Rings full, one burst per port in flight on every worker, the pool's
    // per-lcore caches, and some slack for the other threads.
    mbufs += (uint32_t)(workers.size() * (kBurst * (dpdkPortCount + 2) + 256)) + 2048;
    // The private area of every mbuf sits between its header and its head
    // room: sized so the two together are the library's head room, a
    // received frame is processed where it lies and sent from there.
    mbufPool =
        rte_pktmbuf_pool_create("quarx_mbufs", mbufs, 256, kMbufPriv, RTE_MBUF_DEFAULT_BUF_SIZE, rte_socket_id());
    if (mbufPool == nullptr)
        return "cannot create a pool of " + std::to_string(mbufs) + " mbufs: " + rte_strerror(rte_errno) +
               " (give the EAL more memory, e.g. -m 1024)";
    uint32_t room = RTE_MBUF_DEFAULT_BUF_SIZE - RTE_PKTMBUF_HEADROOM;
    for (int i = 0; i < dpdkPortCount; i++) {
        dpdkPort &p = dpdkPorts[i];
        rte_eth_dev_info &di = info[i];
        std::string what = "port " + std::to_string(i) + " (" + p.name + "): ";
        rte_eth_conf conf{};
        if (p.rxq > 1) {
            uint64_t hf = (RTE_ETH_RSS_IP | RTE_ETH_RSS_TCP | RTE_ETH_RSS_UDP) & di.flow_type_rss_offloads;
            if (hf != 0) {
                conf.rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
                conf.rx_adv_conf.rss_conf.rss_hf = hf;
            }
        }
        // Jumbo frames arrive as chains where the device can scatter; they
        // leave as chains where it gathers.
        if (di.rx_offload_capa & RTE_ETH_RX_OFFLOAD_SCATTER) conf.rxmode.offloads |= RTE_ETH_RX_OFFLOAD_SCATTER;
        p.segRoom = room;
        p.maxSegs = 1;
        if (di.tx_offload_capa & RTE_ETH_TX_OFFLOAD_MULTI_SEGS) {
            conf.txmode.offloads |= RTE_ETH_TX_OFFLOAD_MULTI_SEGS;
            p.maxSegs = di.tx_desc_lim.nb_seg_max ? di.tx_desc_lim.nb_seg_max : UINT16_MAX;
        }
        int rc = rte_eth_dev_configure(p.id, p.rxq, p.txq, &conf);
        if (rc != 0) return what + "configure failed: " + rte_strerror(-rc);
        uint16_t nrx = kRxDesc, ntx = kTxDesc;
        rte_eth_dev_adjust_nb_rx_tx_desc(p.id, &nrx, &ntx);
        int socket = rte_eth_dev_socket_id(p.id);
        if (socket < 0) socket = (int)rte_socket_id();
        for (uint16_t q = 0; q < p.rxq; q++) {
            rte_eth_rxconf rxc = di.default_rxconf;
            rxc.offloads = conf.rxmode.offloads;
            rc = rte_eth_rx_queue_setup(p.id, q, nrx, (unsigned)socket, &rxc, mbufPool);
            if (rc != 0) return what + "RX queue " + std::to_string(q) + ": " + rte_strerror(-rc);
        }
        for (uint16_t q = 0; q < p.txq; q++) {
            rte_eth_txconf txc = di.default_txconf;
            txc.offloads = conf.txmode.offloads;
            rc = rte_eth_tx_queue_setup(p.id, q, ntx, (unsigned)socket, &txc);
            if (rc != 0) return what + "TX queue " + std::to_string(q) + ": " + rte_strerror(-rc);
        }
        rc = rte_eth_dev_start(p.id);
        if (rc != 0) return what + "start failed: " + rte_strerror(-rc);
        // The library decides by address what is ours; the port sees all.
        rte_eth_promiscuous_enable(p.id);
    }
    return "";
}

// ------------------------------------------------- ports and the library

// Threads that are not workers touch the ports only between enter and
// leave; closing raises the flag, then waits for the count to drain, so no
// call is inside a device that is being closed.
static std::atomic<bool> closing;
static std::atomic<int> inflight;

bool ports_enter() {
    inflight.fetch_add(1, std::memory_order_seq_cst);
    if (closing.load(std::memory_order_seq_cst)) {
        inflight.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void ports_leave() { inflight.fetch_sub(1, std::memory_order_release); }

void ports_close() {
    closing.store(true, std::memory_order_seq_cst);
    while (inflight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    for (int i = 0; i < dpdkPortCount; i++) {
        rte_eth_dev_stop(dpdkPorts[i].id);
        rte_eth_dev_close(dpdkPorts[i].id);
    }
    // With the workers gone and the devices closed every mbuf is back in
    // the pool; one missing is one the host lost.
    if (mbufPool != nullptr && rte_mempool_in_use_count(mbufPool) != 0)
        log_say(QXLOG_WARNING, "%u mbufs were not returned to the pool", rte_mempool_in_use_count(mbufPool));
}

void ports_fold_missed() {
    if (!ports_enter()) return;
    for (int i = 0; i < dpdkPortCount; i++) {
        rte_eth_stats s;
        if (rte_eth_stats_get(dpdkPorts[i].id, &s) != 0) continue;
        uint64_t missed = s.imissed + s.rx_nombuf;
        if (missed > dpdkPorts[i].missedFolded) {
            // The device drops before we see the frame: the count is known,
            // the bytes are not.
            count_drop(i, missed - dpdkPorts[i].missedFolded, 0);
            dpdkPorts[i].missedFolded = missed;
        }
    }
    ports_leave();
}

// Room the library keeps for its own end line.
static const int kReserve = 256;

static void line(char *buf, int *len, const char *prefix, const std::string &text) {
    if (*len < 0 || *len > QX_STATS_BUF - kReserve) return;
    int room = QX_STATS_BUF - kReserve - *len;
    int n = snprintf(buf + *len, room, "%s%s\r\n", prefix, text.c_str());
    if (n > 0 && n < room) *len += n;
}

static dpdkCounters sum_counters(int port) {
    dpdkCounters t{};
    for (int s = 0; s < slotCount; s++) {
        dpdkCounters &c = counters_of(s, port);
        auto add = [](uint64_t &to, uint64_t &from) {
            to += std::atomic_ref<uint64_t>(from).load(std::memory_order_relaxed);
        };
        add(t.rxFrames, c.rxFrames);
        add(t.rxBytes, c.rxBytes);
        add(t.rxGathered, c.rxGathered);
        add(t.rxCopied, c.rxCopied);
        add(t.rxBad, c.rxBad);
        add(t.txFrames, c.txFrames);
        add(t.txBytes, c.txBytes);
        add(t.txRingFull, c.txRingFull);
        add(t.txNoMbuf, c.txNoMbuf);
        add(t.txTooBig, c.txTooBig);
    }
    return t;
}

// The lines of getStats that count frames this program dropped, for the metrics.
const char *const hostDropStats[] = {"host_rx_bad", "host_tx_ring_full", "host_tx_no_mbuf", "host_tx_too_big", nullptr};

extern "C" {

__attribute__((visibility("default"))) void getXcvrs(int port, char *buf, char *prefix, int *len) {
    if (port < 0 || port >= hostPortTotal) return;
    if (port == dpdkPortCount) {
        line(buf, len, prefix, "type=udp-wire spec=" + wire.spec);
        return;
    }
    if (!ports_enter()) return;
    dpdkPort &p = dpdkPorts[port];
    rte_eth_link link{};
    rte_eth_link_get_nowait(p.id, &link);
    uint16_t mtu = 0;
    rte_eth_dev_get_mtu(p.id, &mtu);
    std::string speed = link.link_speed == RTE_ETH_SPEED_NUM_UNKNOWN || link.link_speed == RTE_ETH_SPEED_NUM_NONE
                            ? "unknown"
                            : std::to_string(link.link_speed);
    line(buf, len, prefix,
         "type=dpdk name=" + p.name + " driver=" + p.driver + " speed=" + speed +
             " duplex=" + (link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? "full" : "half") +
             " link=" + (link.link_status ? "up" : "down") + " mtu=" + std::to_string(mtu) +
             " rxq=" + std::to_string(p.rxq) + " txq=" + std::to_string(p.txq));
    ports_leave();
}

__attribute__((visibility("default"))) void getStats(int port, char *buf, char *prefix, int *len) {
    if (port < 0 || port >= hostPortTotal) return;
    if (port < dpdkPortCount && ports_enter()) {
        rte_eth_stats s;
        if (rte_eth_stats_get(dpdkPorts[port].id, &s) == 0) {
            const std::pair<const char *, uint64_t> dev[] = {{"rx_packets", s.ipackets}, {"tx_packets", s.opackets},
                                                             {"rx_bytes", s.ibytes},     {"tx_bytes", s.obytes},
                                                             {"rx_missed", s.imissed},   {"rx_errors", s.ierrors},
                                                             {"tx_errors", s.oerrors},   {"rx_nombuf", s.rx_nombuf}};
            for (auto &[n, v] : dev) line(buf, len, prefix, std::string(n) + " " + std::to_string(v));
        }
        ports_leave();
    }
    dpdkCounters t = sum_counters(port);
    const std::pair<const char *, uint64_t> own[] = {
        {"host_rx_packets", t.rxFrames},    {"host_rx_bytes", t.rxBytes},
        {"host_rx_gathered", t.rxGathered}, {"host_rx_copied", t.rxCopied},
        {"host_rx_bad", t.rxBad},           {"host_tx_packets", t.txFrames},
        {"host_tx_bytes", t.txBytes},       {"host_tx_ring_full", t.txRingFull},
        {"host_tx_no_mbuf", t.txNoMbuf},    {"host_tx_too_big", t.txTooBig}};
    for (auto &[n, v] : own) line(buf, len, prefix, std::string(n) + " " + std::to_string(v));
}

// 1: link up; 0: down or unknown. The wire is always up.
__attribute__((visibility("default"))) int getState(int port) {
    if (port < 0 || port >= hostPortTotal) return 0;
    if (port == dpdkPortCount) return 1;
    if (!ports_enter()) return 0;
    rte_eth_link link{};
    int up = rte_eth_link_get_nowait(dpdkPorts[port].id, &link) == 0 && link.link_status ? 1 : 0;
    ports_leave();
    return up;
}

// State 1 brings the link up, anything else takes it down.
__attribute__((visibility("default"))) void setState(int port, int state) {
    if (port < 0 || port >= dpdkPortCount || !ports_enter()) return;
    dpdkPort &p = dpdkPorts[port];
    int rc = state == 1 ? rte_eth_dev_set_link_up(p.id) : rte_eth_dev_set_link_down(p.id);
    if (rc != 0)
        log_say(QXLOG_WARNING, "cannot set the link of %s %s: %s", p.name.c_str(), state == 1 ? "up" : "down",
                rte_strerror(-rc));
    ports_leave();
}

__attribute__((visibility("default"))) void setMtu(int port, int mtu) {
    if (port < 0 || port >= dpdkPortCount || !ports_enter()) return;
    dpdkPort &p = dpdkPorts[port];
    int rc = mtu < 0 || mtu > UINT16_MAX ? -EINVAL : rte_eth_dev_set_mtu(p.id, (uint16_t)mtu);
    if (rc != 0) log_say(QXLOG_WARNING, "cannot set mtu %d on %s: %s", mtu, p.name.c_str(), rte_strerror(-rc));
    ports_leave();
}
}
