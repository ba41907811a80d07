// quarx-dpdk-gen: the traffic source of bench/dpdk-chain's random-
// destination rows. It sends 64-byte UDP frames as testpmd's txonly does,
// but each toward a destination drawn at random from quarx-bench's table of
// a million (or 10k) prefixes (the same prefixes and the same kind of
// destinations as the in-process rows), so that every frame's route lookup
// lands somewhere else in the table. testpmd cannot do that: txonly varies only the source
// address, and flowgen counts destinations up one by one.
//
//   quarx-dpdk-gen --routes FILE [PREFIXES]
//       writes the table as command lines for quarx-ctl and exits
//   quarx-dpdk-gen EAL OPTIONS -- --eth-peer MAC [--prefixes N] [--txq N] [--rxq N]
//       sends on port 0 from every worker lcore (TX queues spread over
//       them) until SIGINT or SIGTERM, drops what arrives, and prints
//       "Tx-pps: N" once a second as testpmd's --stats-period does
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <rte_cycles.h>
#include <rte_eal.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>

#include "bench.h"

namespace {

const unsigned kPrefixSeed = 1;  // quarx-bench's tables
// Destinations per lcore, as quarx-bench gives each thread.
long dest_count(int prefixes) { return prefixes >= 1000000 ? 1 << 20 : 1 << 16; }
const int kBurst = 32;
const int kFrame = 64;  // testpmd txonly's default length
const int kNeighbour = 4096;

std::atomic<bool> stopping;

struct alignas(64) lcoreWork {
    std::vector<uint16_t> txq, rxq;
    std::vector<uint32_t> dst;  // network order
    std::atomic<uint64_t> sent{0};
};

unsigned char tmpl[kFrame];
uint32_t tmplSum;  // the IPv4 header's words but the destination
rte_mempool *pool;

std::string ip4(uint32_t a) {
    char b[16];
    snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return b;
}

int write_routes(const char *path, int prefixes) {
    FILE *f = fopen(path, "w");
    if (f == nullptr) {
        perror(path);
        return 1;
    }
    // Port 0 routes only after the last route is in (commands run in
    // order): until then the sink sees nothing, so its first traffic marks
    // the full table.
    fprintf(f, "portvrf add 1 1\nneigh4 add %d 198.51.100.2 02:00:00:00:0b:02 1 02:00:00:00:0b:01 1\n", kNeighbour);
    for (const prefix4 &p : make_prefixes4(prefixes, kPrefixSeed))
        fprintf(f, "route4 add %s %d %d 0 1\n", ip4(p.addr).c_str(), p.len, kNeighbour);
    fprintf(f, "portvrf add 0 1\n");
    return fclose(f) == 0 ? 0 : 1;
}

void put16(unsigned char *b, uint16_t v) { b[0] = (unsigned char)(v >> 8), b[1] = (unsigned char)v; }

// Ethernet to peer, IPv4 198.18.0.1 -> (per frame), UDP 9 -> 9, zeros.
void build_template(const rte_ether_addr &peer) {
    static const unsigned char src[6] = {0x02, 0, 0, 0, 0x0c, 0x01};
    memcpy(tmpl, peer.addr_bytes, 6);
    memcpy(tmpl + 6, src, 6);
    put16(tmpl + 12, 0x0800);
    unsigned char *ip = tmpl + 14;
    ip[0] = 0x45;
    put16(ip + 2, kFrame - 14);
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = 198, ip[13] = 18, ip[14] = 0, ip[15] = 1;
    put16(ip + 20, 9);
    put16(ip + 22, 9);
    put16(ip + 24, kFrame - 14 - 20);
    tmplSum = 0;
    for (int i = 0; i < 20; i += 2) tmplSum += (uint32_t)ip[i] << 8 | ip[i + 1];
}

int send_main(void *arg) {
    auto *w = static_cast<lcoreWork *>(arg);
    rte_mbuf *m[kBurst];
    size_t at = 0, nq = w->txq.size();
    for (size_t turn = 0; !stopping.load(std::memory_order_relaxed); turn++) {
        uint16_t q = w->txq[turn % nq];
        if (rte_pktmbuf_alloc_bulk(pool, m, kBurst) != 0) continue;
        for (int i = 0; i < kBurst; i++) {
            auto *b = rte_pktmbuf_mtod(m[i], unsigned char *);
            memcpy(b, tmpl, kFrame);
            uint32_t d = w->dst[at];
            at = at + 1 == w->dst.size() ? 0 : at + 1;
            memcpy(b + 14 + 16, &d, 4);
            const unsigned char *db = b + 14 + 16;
            uint32_t s = tmplSum + ((uint32_t)db[0] << 8 | db[1]) + ((uint32_t)db[2] << 8 | db[3]);
            s = (s & 0xffff) + (s >> 16);
            s = (s & 0xffff) + (s >> 16);
            put16(b + 14 + 10, (uint16_t)~s);
            m[i]->data_len = kFrame;
            m[i]->pkt_len = kFrame;
        }
        uint16_t n = rte_eth_tx_burst(0, q, m, kBurst);
        if (n < kBurst) rte_pktmbuf_free_bulk(m + n, kBurst - n);
        w->sent.fetch_add(n, std::memory_order_relaxed);
        for (uint16_t rq : w->rxq) {
            uint16_t got = rte_eth_rx_burst(0, rq, m, kBurst);
            if (got) rte_pktmbuf_free_bulk(m, got);
        }
    }
    return 0;
}

[[noreturn]] void die(const std::string &msg) {
    fprintf(stderr, "quarx-dpdk-gen: %s\n", msg.c_str());
    exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "--routes") == 0) {
        long n = argc == 4 ? strtol(argv[3], nullptr, 10) : 1000000;
        if (n < 1 || n > 10000000) die("PREFIXES is 1 to 10000000");
        return write_routes(argv[2], (int)n);
    }
    int used = rte_eal_init(argc, argv);
    if (used < 0) die("EAL initialisation failed");
    argc -= used, argv += used;
    rte_ether_addr peer{};
    long txq = 1, rxq = 1, prefixes = 1000000;
    bool havePeer = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) die("option " + a + " needs a value");
        if (a == "--eth-peer") havePeer = rte_ether_unformat_addr(argv[++i], &peer) == 0;
        else if (a == "--txq") txq = strtol(argv[++i], nullptr, 10);
        else if (a == "--rxq") rxq = strtol(argv[++i], nullptr, 10);
        else if (a == "--prefixes") prefixes = strtol(argv[++i], nullptr, 10);
        else die("unknown option " + a);
    }
    if (!havePeer) die("--eth-peer MAC is needed");
    if (txq < 1 || txq > 64 || rxq < 1 || rxq > 64) die("--txq and --rxq are 1 to 64");
    if (prefixes < 1 || prefixes > 10000000) die("--prefixes is 1 to 10000000");
    if (rte_eth_dev_count_avail() < 1) die("no port: give one with --vdev");
    std::vector<unsigned> lcores;
    unsigned l;
    RTE_LCORE_FOREACH_WORKER(l) lcores.push_back(l);
    if (lcores.empty()) die("no worker lcore: give the EAL the main lcore and at least one more");

    pool = rte_pktmbuf_pool_create("gen", 8191 + 4096 * (unsigned)lcores.size(), 256, 0, RTE_MBUF_DEFAULT_BUF_SIZE,
                                   rte_socket_id());
    if (pool == nullptr) die("cannot create the mbuf pool");
    rte_eth_conf conf{};
    if (rte_eth_dev_configure(0, (uint16_t)rxq, (uint16_t)txq, &conf) != 0) die("cannot configure port 0");
    for (uint16_t q = 0; q < rxq; q++)
        if (rte_eth_rx_queue_setup(0, q, 1024, rte_socket_id(), nullptr, pool) != 0) die("RX queue setup failed");
    for (uint16_t q = 0; q < txq; q++)
        if (rte_eth_tx_queue_setup(0, q, 1024, rte_socket_id(), nullptr) != 0) die("TX queue setup failed");
    if (rte_eth_dev_start(0) != 0) die("cannot start port 0");

    build_template(peer);
    std::vector<prefix4> p = make_prefixes4((int)prefixes, kPrefixSeed);
    long dests = dest_count((int)prefixes);
    std::vector<lcoreWork> work(lcores.size());
    for (size_t j = 0; j < work.size(); j++) {
        for (long q = (long)j; q < txq; q += (long)work.size()) work[j].txq.push_back((uint16_t)q);
        for (long q = (long)j; q < rxq; q += (long)work.size()) work[j].rxq.push_back((uint16_t)q);
        uint64_t rng = 1000 + j;
        work[j].dst.reserve(dests);
        for (long i = 0; i < dests; i++) work[j].dst.push_back(rte_cpu_to_be_32(random_dest4(p, rng)));
    }
    p.clear();
    signal(SIGINT, [](int) { stopping.store(true); });
    signal(SIGTERM, [](int) { stopping.store(true); });
    for (size_t j = 0; j < work.size(); j++)
        if (!work[j].txq.empty()) rte_eal_remote_launch(send_main, &work[j], lcores[j]);
    uint64_t last = 0, t0 = rte_get_timer_cycles();
    while (!stopping.load()) {
        sleep(1);
        uint64_t now = 0, t = rte_get_timer_cycles();
        for (lcoreWork &w : work) now += w.sent.load(std::memory_order_relaxed);
        printf("  Tx-pps: %12.0f\n", (double)(now - last) * (double)rte_get_timer_hz() / (double)(t - t0));
        fflush(stdout);
        last = now, t0 = t;
    }
    rte_eal_mp_wait_lcore();
    rte_eth_dev_stop(0);
    rte_eth_dev_close(0);
    rte_eal_cleanup();
    return 0;
}
