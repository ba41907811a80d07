// quarx-blast: the traffic generator of the whole-system comparison. One
// side blasts UDP frames out of an interface through a packet socket as
// fast as it can; the other counts the ones that arrive on an interface.
// The same program drives Linux's own forwarding and quarx-host, so the
// two figures differ only in the router between them.
//
//   quarx-blast send IFACE DSTMAC SRCIP DSTIP [SECONDS [THREADS [PPS]]]
//       frames of 60 bytes, UDP to port 9 from 1024 source ports shared
//       out over the threads (each pinned to one CPU of those the process
//       may use, in turn); at most PPS frames a second in all when given;
//       prints "sent N PPS"
//   quarx-blast count IFACE SECONDS [TIMEOUT]
//       waits up to TIMEOUT seconds for the first UDP frame to port 9,
//       then counts for SECONDS; prints "received N PPS dropped D" (D:
//       frames the kernel could not put into the counter's ring)
//   quarx-blast relay IN OUT DSTMAC [SECONDS [THREADS]]
//       the least a router on packet sockets can do: frames from IN's
//       receive ring (one per thread, PACKET_FANOUT by hash) go to OUT's
//       transmit ring (PACKET_QDISC_BYPASS, one send() per receive batch)
//       with the MACs rewritten and the TTL decremented, nothing else; the
//       ceiling of any user-space router over these interfaces; prints
//       "relayed N PPS"
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &m) {
    fprintf(stderr, "quarx-blast: %s\n", m.c_str());
    exit(2);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The CPUs the process may use; thread t of a group runs on the t-th, in turn.
std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    return cpus;
}

void pin_nth(const std::vector<int> &cpus, int t) {
    if (cpus.empty()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[(size_t)t % cpus.size()], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

int packet_socket(const char *ifname, int proto, sockaddr_ll &sll) {
    int fd = socket(AF_PACKET, SOCK_RAW, htons(proto));
    if (fd < 0) die(std::string("packet socket: ") + strerror(errno));
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(proto);
    sll.sll_ifindex = (int)if_nametoindex(ifname);
    if (sll.sll_ifindex == 0) die(std::string("no interface ") + ifname);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) die(std::string("bind: ") + strerror(errno));
    return fd;
}

void own_mac(int fd, const char *ifname, uint8_t *mac) {
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) die("cannot read the interface's MAC address");
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
}

uint16_t csum(const uint8_t *p, int n) {
    uint32_t s = 0;
    for (int i = 0; i < n; i += 2) s += (p[i] << 8) | p[i + 1];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

std::vector<uint8_t> frame(const uint8_t *dmac, const uint8_t *smac, uint32_t src, uint32_t dst, int sport) {
    std::vector<uint8_t> f(60, 0);
    memcpy(&f[0], dmac, 6);
    memcpy(&f[6], smac, 6);
    f[12] = 0x08;
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    ip[3] = 46;
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    uint16_t c = csum(ip, 20);
    ip[10] = c >> 8, ip[11] = c & 255;
    uint8_t *udp = ip + 20;
    udp[0] = sport >> 8, udp[1] = sport & 255;
    udp[3] = 9;
    udp[5] = 26;  // length; checksum 0 (none)
    return f;
}

int do_send(int argc, char **argv) {
    if (argc < 6) die("send IFACE DSTMAC SRCIP DSTIP [SECONDS [THREADS [PPS]]]");
    const char *ifname = argv[2];
    uint8_t dmac[6];
    if (sscanf(argv[3], "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &dmac[0], &dmac[1], &dmac[2], &dmac[3], &dmac[4], &dmac[5]) !=
        6)
        die("bad MAC address");
    in_addr src, dst;
    if (inet_pton(AF_INET, argv[4], &src) != 1 || inet_pton(AF_INET, argv[5], &dst) != 1) die("bad address");
    double seconds = argc > 6 ? atof(argv[6]) : 3;
    int threads = argc > 7 ? atoi(argv[7]) : 1;
    double pps = argc > 8 ? atof(argv[8]) : 0;
    if (threads < 1 || pps < 0) die("bad THREADS or PPS");
    std::atomic<long> total{0};
    std::vector<std::thread> th;
    std::vector<int> cpus = allowed_cpus();
    double t0 = now();
    for (int t = 0; t < threads; t++)
        th.emplace_back([&, t] {
            pin_nth(cpus, t);
            sockaddr_ll sll;
            int fd = packet_socket(ifname, 0, sll);
            int big = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            // Transmit without the socket's own queueing discipline.
            int one = 1;
            setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
            uint8_t smac[6];
            own_mac(fd, ifname, smac);
            const int kBatch = 64;
            // This thread's share of the 1024 flows, repeated to fill the
            // frames it cycles through.
            const int kFrames = 1024;
            std::vector<std::vector<uint8_t>> frames;
            int mine = (1024 - t + threads - 1) / threads;
            for (int i = 0; i < kFrames; i++)
                frames.push_back(
                    frame(dmac, smac, src.s_addr, dst.s_addr, 1024 + t + threads * (i % (mine ? mine : 1))));
            std::vector<iovec> iov(kFrames);
            std::vector<mmsghdr> msg(kFrames);
            for (int i = 0; i < kFrames; i++) {
                iov[i] = {frames[i].data(), frames[i].size()};
                memset(&msg[i], 0, sizeof msg[i]);
                msg[i].msg_hdr.msg_iov = &iov[i];
                msg[i].msg_hdr.msg_iovlen = 1;
            }
            long sent = 0;
            int at = 0;
            while (now() - t0 < seconds) {
                // Paced: this thread's share of the rate, batch by batch.
                if (pps > 0 && sent >= (now() - t0) * pps / threads) {
                    usleep(200);
                    continue;
                }
                int n = sendmmsg(fd, &msg[at], kBatch, 0);
                if (n > 0) sent += n;
                at = (at + kBatch) % kFrames;
            }
            total += sent;
            close(fd);
        });
    for (auto &x : th) x.join();
    double el = now() - t0;
    printf("sent %ld %.0f\n", total.load(), total.load() / el);
    return 0;
}

// The counter reads a TPACKET_V3 ring: the kernel copies the head of each
// frame into shared blocks and the counter walks them, with no system call
// per frame, so that it is never what limits the figure.
int do_count(int argc, char **argv) {
    if (argc < 4) die("count IFACE SECONDS [TIMEOUT]");
    double seconds = atof(argv[3]);
    double timeout = argc > 4 ? atof(argv[4]) : 10;
    sockaddr_ll sll;
    int fd = packet_socket(argv[2], ETH_P_IP, sll);
    int v = TPACKET_V3;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0) die("TPACKET_V3 not available");
    tpacket_req3 req{};
    req.tp_block_size = 1 << 22;
    req.tp_block_nr = 64;
    req.tp_frame_size = 128;
    req.tp_frame_nr = req.tp_block_size / req.tp_frame_size * req.tp_block_nr;
    req.tp_retire_blk_tov = 10;  // ms: a partly filled block is handed over soon
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) die("cannot set up the ring");
    size_t ringBytes = (size_t)req.tp_block_size * req.tp_block_nr;
    uint8_t *ring = static_cast<uint8_t *>(mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (ring == MAP_FAILED) die("cannot map the ring");
    // Re-bind now that the ring exists, so that no frame slips past it.
    bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll);
    // An incoming IPv4 UDP frame to port 9.
    auto ours = [](const uint8_t *f, unsigned len) {
        return len >= 38 && f[12] == 0x08 && f[13] == 0 && f[23] == 17 && f[36] == 0 && f[37] == 9;
    };
    long got = 0;
    double start = 0, deadline = now() + timeout;
    unsigned blk = 0;
    pollfd pfd = {fd, POLLIN | POLLERR, 0};
    for (;;) {
        double t = now();
        if (start == 0 && t > deadline) break;
        if (start != 0 && t - start >= seconds) break;
        auto *bd = reinterpret_cast<tpacket_block_desc *>(ring + (size_t)blk * req.tp_block_size);
        if ((__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
            poll(&pfd, 1, 50);
            continue;
        }
        unsigned n = bd->hdr.bh1.num_pkts;
        auto *h = reinterpret_cast<tpacket3_hdr *>(reinterpret_cast<uint8_t *>(bd) + bd->hdr.bh1.offset_to_first_pkt);
        for (unsigned i = 0; i < n; i++) {
            const uint8_t *f = reinterpret_cast<const uint8_t *>(h) + h->tp_mac;
            if (ours(f, h->tp_snaplen)) {
                if (start == 0) start = now();
                else got++;
            }
            h = reinterpret_cast<tpacket3_hdr *>(reinterpret_cast<uint8_t *>(h) + h->tp_next_offset);
        }
        __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        blk = (blk + 1) % req.tp_block_nr;
    }
    double el = start == 0 ? 0 : now() - start;
    tpacket_stats_v3 st{};
    socklen_t sl = sizeof st;
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
    printf("received %ld %.0f dropped %u\n", got, el > 0 ? got / el : 0.0, st.tp_drops);
    return 0;
}

// A TPACKET_V2 ring of NR slots of SLOT bytes on fd, mapped.
uint8_t *v2_ring(int fd, int opt, unsigned slot, unsigned nr) {
    int v = TPACKET_V2;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0) die("TPACKET_V2 not available");
    tpacket_req req{};
    req.tp_block_size = 1 << 16;
    req.tp_frame_size = slot;
    req.tp_block_nr = nr * slot / req.tp_block_size;
    req.tp_frame_nr = nr;
    if (setsockopt(fd, SOL_PACKET, opt, &req, sizeof req) != 0)
        die(std::string("cannot set up a ring: ") + strerror(errno));
    void *m = mmap(nullptr, (size_t)slot * nr, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) die("cannot map a ring");
    return static_cast<uint8_t *>(m);
}

uint32_t status(tpacket2_hdr *h) { return __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE); }
void set_status(tpacket2_hdr *h, uint32_t s) { __atomic_store_n(&h->tp_status, s, __ATOMIC_RELEASE); }

int do_relay(int argc, char **argv) {
    if (argc < 5) die("relay IN OUT DSTMAC [SECONDS [THREADS]]");
    const char *in = argv[2], *out = argv[3];
    uint8_t dmac[6];
    if (sscanf(argv[4], "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &dmac[0], &dmac[1], &dmac[2], &dmac[3], &dmac[4], &dmac[5]) !=
        6)
        die("bad MAC address");
    double seconds = argc > 5 ? atof(argv[5]) : 3;
    int threads = argc > 6 ? atoi(argv[6]) : 1;
    if (threads < 1 || seconds <= 0) die("bad SECONDS or THREADS");
    std::vector<int> cpus = allowed_cpus();
    std::atomic<long> total{0};
    std::vector<std::thread> th;
    double t0 = now();
    for (int t = 0; t < threads; t++)
        th.emplace_back([&, t] {
            pin_nth(cpus, t);
            const unsigned kSlot = 2048, kRx = 4096, kTx = 512;
            sockaddr_ll rs, ts;
            int rfd = packet_socket(in, ETH_P_ALL, rs), tfd = packet_socket(out, ETH_P_ALL, ts);
            uint8_t *rx = v2_ring(rfd, PACKET_RX_RING, kSlot, kRx);
            int on = 1;
            setsockopt(tfd, SOL_PACKET, PACKET_QDISC_BYPASS, &on, sizeof on);
            uint8_t *tx = v2_ring(tfd, PACKET_TX_RING, kSlot, kTx);
            int fan = 0x5158 | (PACKET_FANOUT_HASH << 16);
            if (setsockopt(rfd, SOL_PACKET, PACKET_FANOUT, &fan, sizeof fan) != 0) die("no fanout");
            // Only what arrives; the transmit socket must not hear its own frames.
            setsockopt(rfd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
            int zero = 0;
            setsockopt(tfd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero);
            uint8_t smac[6];
            own_mac(tfd, out, smac);
            const unsigned kData = TPACKET_ALIGN(sizeof(tpacket2_hdr));
            unsigned ri = 0, ti = 0;
            long moved = 0;
            pollfd pfd = {rfd, POLLIN, 0};
            while (now() - t0 < seconds) {
                int batch = 0;
                for (; batch < 64; batch++) {
                    auto *h = reinterpret_cast<tpacket2_hdr *>(rx + (size_t)(ri % kRx) * kSlot);
                    if (!(status(h) & TP_STATUS_USER)) break;
                    uint8_t *f = reinterpret_cast<uint8_t *>(h) + h->tp_mac;
                    unsigned len = h->tp_snaplen;
                    auto *o = reinterpret_cast<tpacket2_hdr *>(tx + (size_t)(ti % kTx) * kSlot);
                    if (len >= 34 && len <= kSlot - kData && f[12] == 0x08 && f[13] == 0 && f[22] > 1 &&
                        status(o) == TP_STATUS_AVAILABLE) {
                        uint8_t *d = reinterpret_cast<uint8_t *>(o) + kData;
                        memcpy(d, dmac, 6);
                        memcpy(d + 6, smac, 6);
                        memcpy(d + 12, f + 12, len - 12);
                        // TTL down by one, checksum adjusted (RFC 1624).
                        d[22]--;
                        uint32_t c = (uint32_t)((d[24] << 8) | d[25]) + 0x100;
                        c = (c & 0xffff) + (c >> 16);
                        d[24] = (uint8_t)(c >> 8), d[25] = (uint8_t)c;
                        o->tp_len = len;
                        set_status(o, TP_STATUS_SEND_REQUEST);
                        ti++;
                        moved++;
                    }
                    set_status(h, TP_STATUS_KERNEL);
                    ri++;
                }
                if (batch > 0) send(tfd, nullptr, 0, MSG_DONTWAIT);
                else poll(&pfd, 1, 10);
            }
            total += moved;
        });
    for (auto &x : th) x.join();
    double el = now() - t0;
    printf("relayed %ld %.0f\n", total.load(), total.load() / el);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "send") == 0) return do_send(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "count") == 0) return do_count(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "relay") == 0) return do_relay(argc, argv);
    fprintf(stderr,
            "usage: quarx-blast send IFACE DSTMAC SRCIP DSTIP [SECONDS [THREADS [PPS]]]\n"
            "       quarx-blast count IFACE SECONDS [TIMEOUT]\n"
            "       quarx-blast relay IN OUT DSTMAC [SECONDS [THREADS]]\n");
    return 2;
}
