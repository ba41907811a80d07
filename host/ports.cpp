// Port I/O of quarx-host: parsing the port arguments and opening the
// sockets. A Linux interface gets, per packet thread, one receive socket
// with its own TPACKET_V2 ring, all of a port's sockets in one hash
// fan-out group so that each flow stays on one thread (the same thread on
// every interface, both directions: see ring_loop); and, per thread
// and port, a transmit socket with a TPACKET_V2 ring (or, with --tx xdp,
// an AF_XDP socket) for ordinary frames and one without for super-frames.
// The packet sockets carry the virtio-net header, so that super-frames
// (TSO/GSO) keep their segmentation metadata in both directions. Everything is opened before the privileges are
// dropped.
#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/if_xdp.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarx.h"

hostPort hostPorts[128];
int hostPortCount;
hostThread *hostThreads;
int hostThreadCount;
txMode hostTxMode = TX_RING;

// Frames are placed with PACKET_RESERVE bytes in front of them so that the
// library's 512 bytes of head room (and 4 more for a VLAN tag we put back)
// lie inside the ring slot, in front of the frame.
static const unsigned kReserve = QX_HEADROOM + 4 + 64;

bool port_parse(const std::string &arg, hostPort &p, std::string &err) {
    p.spec = arg;
    if (arg.rfind("udp:", 0) == 0) {
        if (!host_udp_parse(arg, p.wire, err)) return false;
        p.kind = PORT_UDP;
        p.ifname = arg;
        return true;
    }
    if (arg.rfind(HOST_UNIXGRAM_PREFIX, 0) == 0) {
        sockaddr_un l, r;
        if (!host_unixgram_parse(arg, "Unix datagram wire", l, r, err)) return false;
        memcpy(&p.wire.local, &l, sizeof(l));
        memcpy(&p.wire.remote, &r, sizeof(r));
        p.wire.spec = arg;
        p.kind = PORT_UDP;  // carried as the UDP wire is, one frame per datagram
        p.ifname = arg;
        return true;
    }
    std::string name = arg;
    p.kind = PORT_PACKET;
    if (arg.rfind("tap:", 0) == 0) {
        p.kind = PORT_TAP;
        name = arg.substr(4);
    } else if (arg.rfind("if:", 0) == 0) {
        name = arg.substr(3);
    }
    if (name.empty() || name.size() >= IFNAMSIZ) {
        err = "'" + name + "' is not a valid interface name";
        return false;
    }
    p.ifname = name;
    return true;
}

static int ctl_socket() {
    static int fd = -1;
    if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

static bool ifreq_ioctl(const hostPort &p, unsigned long req, ifreq &ifr) {
    memset(&ifr.ifr_name, 0, sizeof(ifr.ifr_name));
    strncpy(ifr.ifr_name, p.ifname.c_str(), IFNAMSIZ - 1);
    return ioctl(ctl_socket(), req, &ifr) == 0;
}

static void ethtool_set(const hostPort &p, uint32_t cmd, uint32_t value) {
    ethtool_value ev{};
    ev.cmd = cmd;
    ev.data = value;
    ifreq ifr{};
    ifr.ifr_data = reinterpret_cast<char *>(&ev);
    ifreq_ioctl(p, SIOCETHTOOL, ifr);  // best effort: not every driver has these
}

void port_offloads(hostPort &p) {
    if (p.kind != PORT_PACKET) return;
    bool on = true;
    for (uint32_t cmd : {(uint32_t)ETHTOOL_GTSO, (uint32_t)ETHTOOL_GGSO, (uint32_t)ETHTOOL_GTXCSUM}) {
        ethtool_value ev{};
        ev.cmd = cmd;
        ifreq ifr{};
        ifr.ifr_data = reinterpret_cast<char *>(&ev);
        // A driver that cannot tell keeps what was known.
        if (!ifreq_ioctl(p, SIOCETHTOOL, ifr)) return;
        on = on && ev.data != 0;
    }
    p.softGso.store(!on, std::memory_order_relaxed);
}

static std::string sockerr(const hostPort &p, const char *what) {
    return std::string("cannot ") + what + " on '" + p.ifname + "': " + strerror(errno) +
           (errno == EPERM ? " (run as root or with CAP_NET_RAW)" : "");
}

static bool open_ring(hostPort &p, int index, rxRing &r, std::string &err) {
    r.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (r.fd < 0) {
        err = sockerr(p, "open a raw socket");
        return false;
    }
    int one = 1, v2 = TPACKET_V2;
    unsigned reserve = kReserve;
    if (setsockopt(r.fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0 ||
        setsockopt(r.fd, SOL_PACKET, PACKET_VERSION, &v2, sizeof(v2)) != 0 ||
        setsockopt(r.fd, SOL_PACKET, PACKET_RESERVE, &reserve, sizeof(reserve)) != 0 ||
        setsockopt(r.fd, SOL_PACKET, PACKET_COPY_THRESH, &one, sizeof(one)) != 0) {
        err = sockerr(p, "set up the receive ring");
        return false;
    }
    setsockopt(r.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    // Room in the socket's queue for the frames larger than a slot.
    int rcvbuf = 32 << 20;
    if (setsockopt(r.fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0)
        setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    tpacket_req req{};
    req.tp_block_size = 16 * kRxSlot;
    req.tp_block_nr = kRxSlots / 16;
    req.tp_frame_size = kRxSlot;
    req.tp_frame_nr = kRxSlots;
    if (setsockopt(r.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0) {
        err = sockerr(p, "set up the receive ring");
        return false;
    }
    void *m = mmap(nullptr, (size_t)kRxSlot * kRxSlots, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
    if (m == MAP_FAILED) {
        err = sockerr(p, "map the receive ring");
        return false;
    }
    r.map = static_cast<unsigned char *>(m);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = p.ifindex;
    if (bind(r.fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
        err = sockerr(p, "bind");
        return false;
    }
    packet_mreq mr{};
    mr.mr_ifindex = p.ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    setsockopt(r.fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr));
    if (p.threads > 1) {
        // Group ids are per network namespace; another process may hold
        // ours, so try the next ones.
        for (int tries = 0; p.fanoutId < 0; tries++) {
            int id = (getpid() * 131 + index * 7 + tries) & 0xffff;
            int arg = id | (PACKET_FANOUT_HASH << 16);
            if (setsockopt(r.fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg)) == 0) p.fanoutId = id;
            else if (tries > 64) {
                err = sockerr(p, "join a fan-out group");
                return false;
            }
        }
        int arg = p.fanoutId | (PACKET_FANOUT_HASH << 16);
        if (r.fd != hostThreads[p.firstThread].rxq[p.queue].ring.fd &&
            setsockopt(r.fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg)) != 0) {
            err = sockerr(p, "join the fan-out group");
            return false;
        }
    }
    return true;
}

// A packet thread's transmit socket toward a port: with the virtio-net
// header (super-frames keep their segmentation metadata) and without the
// queueing discipline (the batch is our queue); the ring socket has a
// TPACKET_V2 transmit ring as well.
static int open_tx(const hostPort &p, bool vnet, bool ring, std::string &err) {
    // Protocol 0: this socket receives nothing.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = sockerr(p, "open a raw socket");
        return -1;
    }
    int one = 1;
    if (vnet) {
        // Before a ring exists, or the kernel refuses it.
        setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one));
        setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one));
    }
    if (ring) {
        int v2 = TPACKET_V2;
        tpacket_req req{};
        req.tp_block_size = 32 * kTxSlot;
        req.tp_block_nr = kTxSlots / 32;
        req.tp_frame_size = kTxSlot;
        req.tp_frame_nr = kTxSlots;
        if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v2, sizeof(v2)) != 0 ||
            setsockopt(fd, SOL_PACKET, PACKET_TX_RING, &req, sizeof(req)) != 0) {
            close(fd);
            return -1;
        }
    }
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = p.ifindex;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
        err = sockerr(p, "bind");
        close(fd);
        return -1;
    }
    return fd;
}

// The ring of a thread toward a port. Where the kernel has no transmit
// ring with virtio-net headers, the thread sends every frame by sendmmsg.
static void open_tx_ring(const hostPort &p, txRing &r) {
    std::string ignored;
    r.fd = open_tx(p, true, true, ignored);
    if (r.fd < 0) return;
    void *m = mmap(nullptr, (size_t)kTxSlot * kTxSlots, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
    if (m == MAP_FAILED) {
        close(r.fd);
        r.fd = -1;
        return;
    }
    r.group = new int[kTxSlots];
    r.map = static_cast<unsigned char *>(m);
}

#ifndef SOL_XDP
#define SOL_XDP 283
#endif

// An AF_XDP socket of a thread toward a port, bound in copy mode to the
// given queue: no XDP program, nothing received (the kernel wants a fill
// ring for the bind; it stays empty). Fills why when the kernel says no.
static bool open_xsk(const hostPort &p, unsigned queue, xskRing &x, std::string &why) {
    void *tx = MAP_FAILED, *cq = MAP_FAILED;
    size_t txLen = 0, cqLen = 0;
    auto fail = [&](const std::string &what) {
        why = what + ": " + strerror(errno);
        if (tx != MAP_FAILED) munmap(tx, txLen);
        if (cq != MAP_FAILED) munmap(cq, cqLen);
        if (x.umem != nullptr) munmap(x.umem, (size_t)kXskFrame * kXskFrames);
        if (x.fd >= 0) close(x.fd);
        x = xskRing{};
        return false;
    };
    x.fd = socket(AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (x.fd < 0) return fail("AF_XDP socket");
    const size_t umemLen = (size_t)kXskFrame * kXskFrames;
    void *m = mmap(nullptr, umemLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (m == MAP_FAILED) return fail("UMEM");
    x.umem = static_cast<unsigned char *>(m);
    xdp_umem_reg reg{};
    reg.addr = reinterpret_cast<uint64_t>(m);
    reg.len = umemLen;
    reg.chunk_size = kXskFrame;
    if (setsockopt(x.fd, SOL_XDP, XDP_UMEM_REG, &reg, sizeof(reg)) != 0) return fail("UMEM registration");
    int n = (int)kXskFrames, fill = 64;
    if (setsockopt(x.fd, SOL_XDP, XDP_UMEM_FILL_RING, &fill, sizeof(fill)) != 0 ||
        setsockopt(x.fd, SOL_XDP, XDP_UMEM_COMPLETION_RING, &n, sizeof(n)) != 0 ||
        setsockopt(x.fd, SOL_XDP, XDP_TX_RING, &n, sizeof(n)) != 0)
        return fail("ring sizes");
    xdp_mmap_offsets off{};
    socklen_t ol = sizeof(off);
    if (getsockopt(x.fd, SOL_XDP, XDP_MMAP_OFFSETS, &off, &ol) != 0) return fail("ring offsets");
    txLen = off.tx.desc + (size_t)n * sizeof(xdp_desc);
    tx = mmap(nullptr, txLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, x.fd, XDP_PGOFF_TX_RING);
    if (tx == MAP_FAILED) return fail("TX ring");
    cqLen = off.cr.desc + (size_t)n * sizeof(uint64_t);
    cq = mmap(nullptr, cqLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, x.fd, XDP_UMEM_PGOFF_COMPLETION_RING);
    if (cq == MAP_FAILED) return fail("completion ring");
    auto at = [](void *base, uint64_t o) { return static_cast<unsigned char *>(base) + o; };
    x.txProd = reinterpret_cast<uint32_t *>(at(tx, off.tx.producer));
    x.txCons = reinterpret_cast<uint32_t *>(at(tx, off.tx.consumer));
    x.txDesc = reinterpret_cast<xdp_desc *>(at(tx, off.tx.desc));
    x.cqProd = reinterpret_cast<uint32_t *>(at(cq, off.cr.producer));
    x.cqCons = reinterpret_cast<uint32_t *>(at(cq, off.cr.consumer));
    x.cqAddr = reinterpret_cast<uint64_t *>(at(cq, off.cr.desc));
    sockaddr_xdp sa{};
    sa.sxdp_family = AF_XDP;
    sa.sxdp_flags = XDP_COPY;
    sa.sxdp_ifindex = (uint32_t)p.ifindex;
    sa.sxdp_queue_id = queue;
    if (bind(x.fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
        return fail("bind to queue " + std::to_string(queue));
    x.freeFrames = new uint32_t[kXskFrames];
    x.group = new int[kXskFrames];
    for (unsigned f = 0; f < kXskFrames; f++) x.freeFrames[x.nfree++] = f;
    x.head = x.seen = *x.txProd;
    x.cqNext = *x.cqCons;
    return true;
}

static bool open_packet(int index, std::string &err) {
    hostPort &p = hostPorts[index];
    p.ifindex = (int)if_nametoindex(p.ifname.c_str());
    if (p.ifindex == 0) {
        err = "no such interface '" + p.ifname + "'";
        return false;
    }
    // GRO would merge frames of different flows' timing into super-frames
    // we then forward as such; the sender's own TSO segments are enough.
    ethtool_set(p, ETHTOOL_SGRO, 0);
    ifreq ifr{};
    if (ifreq_ioctl(p, SIOCGIFMTU, ifr)) p.mtu = ifr.ifr_mtu;
    port_offloads(p);
    // Joined in thread order: member k of every interface's group is thread k.
    for (int k = 0; k < p.threads; k++)
        if (!open_ring(p, index, hostThreads[p.firstThread + k].rxq[p.queue].ring, err)) return false;
    p.txfd = open_tx(p, false, false, err);
    return p.txfd >= 0;
}

// With --tx xdp thread t sends to a port through queue t of the
// interface: a queue takes one UMEM, so an interface needs as many queues
// as there are packet threads (ethtool -L). Where the kernel refuses the
// socket, the thread sends through the packet ring.
bool threads_open_tx(std::string &err) {
    for (int q = 0; q < hostPortCount; q++) {
        if (hostPorts[q].kind != PORT_PACKET) continue;
        int refused = 0;
        std::string why;
        for (int t = 0; t < hostThreadCount; t++) {
            hostThread &th = hostThreads[t];
            th.txfd[q] = open_tx(hostPorts[q], true, false, err);
            if (th.txfd[q] < 0) return false;
            std::string w;
            if (hostTxMode == TX_XDP && !open_xsk(hostPorts[q], (unsigned)t, th.xsk[q], w)) {
                if (refused++ == 0) why = w;
            }
            if (hostTxMode == TX_RING || (hostTxMode == TX_XDP && th.xsk[q].umem == nullptr))
                open_tx_ring(hostPorts[q], th.txring[q]);
        }
        if (refused > 0)
            log_say(QXLOG_WARNING, "port %d (%s): %d of %d threads send through the packet ring, no AF_XDP socket (%s)",
                    q, hostPorts[q].ifname.c_str(), refused, hostThreadCount, why.c_str());
    }
    for (int t = 0; t < hostThreadCount; t++)
        for (int q = 0; q < hostPortCount; q++)
            if (hostPorts[q].kind != PORT_PACKET) hostThreads[t].txfd[q] = -1;
    return true;
}

static bool open_udp(hostPort &p, std::string &err) {
    if (!host_udp_open(p.wire, err)) return false;
    p.udpfd = p.wire.fd;
    p.mtu = QX_MAX_FRAME;
    return true;
}

static bool open_tap(hostPort &p, std::string &err) {
    p.udpfd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (p.udpfd < 0) {
        err = std::string("cannot open /dev/net/tun: ") + strerror(errno);
        return false;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, p.ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(p.udpfd, TUNSETIFF, &ifr) != 0) {
        err = "cannot create tap '" + p.ifname + "': " + strerror(errno);
        return false;
    }
    p.ifindex = (int)if_nametoindex(p.ifname.c_str());
    ifreq mr{};
    if (ifreq_ioctl(p, SIOCGIFMTU, mr)) p.mtu = mr.ifr_mtu;
    return true;
}

bool port_open(int index, std::string &err) {
    hostPort &p = hostPorts[index];
    switch (p.kind) {
        case PORT_PACKET: return open_packet(index, err);
        case PORT_UDP: return open_udp(p, err);
        case PORT_TAP: return open_tap(p, err);
    }
    return false;
}
