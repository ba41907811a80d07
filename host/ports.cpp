// Port I/O of quarx-host.
//
// Linux interfaces: one AF_PACKET socket receives (promiscuous, our own
// transmissions ignored, with the virtio-net header so that frames whose
// checksum the kernel left to offload are completed here, and with auxdata
// so that an 802.1Q tag the kernel stripped is put back in front of the
// payload); a second one transmits. GRO and LRO are switched off on the
// interface at start so that the kernel does not hand us merged frames;
// anything larger than the MTU that still arrives is dropped and counted.
#include "ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quarx.h"

hostPort hostPorts[128];
int hostPortCount;

// Batch size of one receive call.
static const int kBatch = 32;
// Frames are received straight at the offset the library expects.
static const int kRxOffset = QX_HEADROOM;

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
static const uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;

static bool split_hostport(const std::string &s, std::string &host, std::string &port) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return true;
}

static bool resolve(const std::string &s, sockaddr_storage &out, socklen_t &len, std::string &err) {
    std::string host, port;
    if (!split_hostport(s, host, port)) {
        err = "'" + s + "' is not ADDRESS:PORT";
        return false;
    }
    char *end = nullptr;
    long pn = strtol(port.c_str(), &end, 10);
    if (*end != 0 || pn <= 0 || pn > 65535) {
        err = "'" + port + "' is not a UDP port number";
        return false;
    }
    // Strictly numeric: inet_pton refuses the shorthand forms ("1.2.3")
    // that inet_aton-style parsers would quietly accept.
    memset(&out, 0, sizeof(out));
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)pn);
        len = sizeof(*v4);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)pn);
        len = sizeof(*v6);
    } else {
        err = "'" + host + "' is not a numeric IPv4 or IPv6 address";
        return false;
    }
    return true;
}

bool port_parse(const std::string &arg, hostPort &p, std::string &err) {
    p.spec = arg;
    if (arg.rfind("udp:", 0) == 0) {
        std::string rest = arg.substr(4);
        size_t comma = rest.find(',');
        if (comma == std::string::npos) {
            err = "udp port '" + arg + "' needs udp:LOCAL:PORT,REMOTE:PORT";
            return false;
        }
        socklen_t l1, l2;
        if (!resolve(rest.substr(0, comma), p.local, l1, err)) return false;
        if (!resolve(rest.substr(comma + 1), p.remote, l2, err)) return false;
        if (p.local.ss_family != p.remote.ss_family) {
            err = "udp port '" + arg + "' mixes IPv4 and IPv6";
            return false;
        }
        p.kind = PORT_UDP;
        p.addrlen = l1;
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
    ifreq_ioctl(p, SIOCETHTOOL, ifr);   // best effort: not every driver has these
}

static bool open_packet(hostPort &p, std::string &err) {
    p.ifindex = (int)if_nametoindex(p.ifname.c_str());
    if (p.ifindex == 0) {
        err = "no such interface '" + p.ifname + "'";
        return false;
    }
    p.rxfd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (p.rxfd < 0) {
        err = "cannot open a raw socket on '" + p.ifname + "': " + strerror(errno) +
              (errno == EPERM ? " (run as root or with CAP_NET_RAW)" : "");
        return false;
    }
    int one = 1;
    setsockopt(p.rxfd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one));
    setsockopt(p.rxfd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one));
    setsockopt(p.rxfd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    int rcvbuf = 8 << 20;
    setsockopt(p.rxfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = p.ifindex;
    if (bind(p.rxfd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
        err = "cannot bind to '" + p.ifname + "': " + strerror(errno);
        return false;
    }
    packet_mreq mr{};
    mr.mr_ifindex = p.ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    setsockopt(p.rxfd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr));
    // Transmit socket: protocol 0 receives nothing.
    p.txfd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (p.txfd < 0) {
        err = "cannot open a raw socket on '" + p.ifname + "': " + strerror(errno);
        return false;
    }
    sll.sll_protocol = 0;
    if (bind(p.txfd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
        err = "cannot bind to '" + p.ifname + "': " + strerror(errno);
        return false;
    }
    ethtool_set(p, ETHTOOL_SGRO, 0);
    ifreq ifr{};
    if (ifreq_ioctl(p, SIOCGIFMTU, ifr)) p.mtu = ifr.ifr_mtu;
    return true;
}

static bool open_udp(hostPort &p, std::string &err) {
    p.rxfd = socket(p.local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (p.rxfd < 0) {
        err = std::string("cannot open a UDP socket: ") + strerror(errno);
        return false;
    }
    int rcvbuf = 8 << 20;
    setsockopt(p.rxfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (bind(p.rxfd, reinterpret_cast<sockaddr *>(&p.local), p.addrlen) != 0) {
        err = "cannot bind UDP '" + p.spec + "': " + strerror(errno);
        return false;
    }
    if (connect(p.rxfd, reinterpret_cast<sockaddr *>(&p.remote), p.addrlen) != 0) {
        err = "cannot connect UDP '" + p.spec + "': " + strerror(errno);
        return false;
    }
    p.txfd = p.rxfd;
    p.mtu = QX_MAX_FRAME;
    return true;
}

static bool open_tap(hostPort &p, std::string &err) {
    p.rxfd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (p.rxfd < 0) {
        err = std::string("cannot open /dev/net/tun: ") + strerror(errno);
        return false;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, p.ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(p.rxfd, TUNSETIFF, &ifr) != 0) {
        err = "cannot create tap '" + p.ifname + "': " + strerror(errno);
        return false;
    }
    p.txfd = p.rxfd;
    p.ifindex = (int)if_nametoindex(p.ifname.c_str());
    ifreq mr{};
    if (ifreq_ioctl(p, SIOCGIFMTU, mr)) p.mtu = mr.ifr_mtu;
    return true;
}

bool port_open(hostPort &p, std::string &err) {
    switch (p.kind) {
    case PORT_PACKET: return open_packet(p, err);
    case PORT_UDP: return open_udp(p, err);
    case PORT_TAP: return open_tap(p, err);
    }
    return false;
}

void port_send(hostPort &p, const unsigned char *frame, int len) {
    ssize_t n;
    if (p.kind == PORT_TAP) n = write(p.txfd, frame, len);
    else n = send(p.txfd, frame, len, MSG_DONTWAIT);
    if (n == len) {
        __atomic_fetch_add(&p.txFrames, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&p.txBytes, len, __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_add(&p.txErrors, 1, __ATOMIC_RELAXED);
    }
}

// One's-complement sum over a byte range, folded, not complemented.
static uint32_t csum_add(const unsigned char *b, int n, uint32_t sum) {
    for (int i = 0; i + 1 < n; i += 2) sum += (b[i] << 8) | b[i + 1];
    if (n & 1) sum += b[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// The kernel left a checksum to the (virtual) NIC: the field holds the
// pseudo-header sum; finish it over the transport segment.
static bool finish_csum(unsigned char *frame, int len, const virtio_net_hdr &vh) {
    if (!(vh.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) return true;
    int start = vh.csum_start, off = start + vh.csum_offset;
    if (start >= len || off + 2 > len) return false;
    uint16_t c = (uint16_t)~csum_add(frame + start, len - start, 0);
    if (c == 0 && vh.csum_offset == 6) c = 0xffff;   // UDP: 0 means "no checksum"
    frame[off] = c >> 8;
    frame[off + 1] = c & 255;
    return true;
}

struct rxBatch {
    unsigned char *buf[kBatch];
    void *handle[kBatch];
    virtio_net_hdr vnet[kBatch];
    iovec iov[kBatch][2];
    mmsghdr msg[kBatch];
    char cmsg[kBatch][CMSG_SPACE(sizeof(tpacket_auxdata))];
};

static void batch_arm(rxBatch &b, int i, bool vnet) {
    int n = 0;
    if (vnet) b.iov[i][n++] = {&b.vnet[i], sizeof(virtio_net_hdr)};
    b.iov[i][n++] = {b.buf[i] + kRxOffset, (size_t)(QX_MAX_FRAME - 4)};  // room for a tag
    memset(&b.msg[i], 0, sizeof(b.msg[i]));
    b.msg[i].msg_hdr.msg_iov = b.iov[i];
    b.msg[i].msg_hdr.msg_iovlen = n;
    if (vnet) {
        b.msg[i].msg_hdr.msg_control = b.cmsg[i];
        b.msg[i].msg_hdr.msg_controllen = sizeof(b.cmsg[i]);
    }
}

// Put back a tag the kernel stripped (Linux always untags on receive). This
// is the one case where the payload moves: by 4 bytes, to open the gap.
static void restore_vlan(unsigned char *frame, msghdr &mh, int &len) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
        tpacket_auxdata aux;
        memcpy(&aux, CMSG_DATA(c), sizeof(aux));
        if (!(aux.tp_status & TP_STATUS_VLAN_VALID) || len < 12 || len + 4 > QX_MAX_FRAME) break;
        uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
        memmove(frame + 16, frame + 12, len - 12);
        frame[12] = tpid >> 8;
        frame[13] = tpid & 255;
        frame[14] = aux.tp_vlan_tci >> 8;
        frame[15] = aux.tp_vlan_tci & 255;
        len += 4;
        break;
    }
}

static void get_buffer(void **handle, unsigned char **buf, void *pool) {
    if (allocPack(handle, buf, QX_PACKET_BUF, pool) != 0) {
        fprintf(stderr, "quarx-host: out of packet buffers\n");
        exit(1);
    }
}

void port_rxloop(int index) {
    hostPort &p = hostPorts[index];
    packetContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.hostContext = nullptr;
    if (initContext(&ctx) != 0) {
        fprintf(stderr, "quarx-host: cannot initialise the context of port %d\n", index);
        exit(1);
    }
    static thread_local rxBatch b;
    b.buf[0] = ctx.packetBuf;
    b.handle[0] = ctx.packetHandle;
    for (int i = 1; i < kBatch; i++) get_buffer(&b.handle[i], &b.buf[i], nullptr);
    bool vnet = p.kind == PORT_PACKET;
    bool batched = p.kind != PORT_TAP;
    int maxlen = p.kind == PORT_PACKET ? p.mtu + 14 + 4 : QX_MAX_FRAME;
    for (int i = 0; i < kBatch; i++) batch_arm(b, i, vnet);
    for (;;) {
        int got;
        if (batched) {
            got = recvmmsg(p.rxfd, b.msg, kBatch, MSG_WAITFORONE, nullptr);
        } else {
            ssize_t n = read(p.rxfd, b.buf[0] + kRxOffset, QX_MAX_FRAME - 4);
            got = n < 0 ? -1 : 1;
            b.msg[0].msg_len = n < 0 ? 0 : (unsigned)n;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENETDOWN) continue;
            fprintf(stderr, "quarx-host: receive on %s failed: %s\n", p.spec.c_str(), strerror(errno));
            sleep(1);
            continue;
        }
        for (int i = 0; i < got; i++) {
            int len = (int)b.msg[i].msg_len;
            if (vnet) len -= (int)sizeof(virtio_net_hdr);
            unsigned char *frame = b.buf[i] + kRxOffset;
            if (len > 0 && vnet && !finish_csum(frame, len, b.vnet[i])) len = 0;
            if (len > 0 && vnet) restore_vlan(frame, b.msg[i].msg_hdr, len);
            if (len <= 0 || len > maxlen) {
                // Truncated, merged beyond the MTU, or a checksum we could
                // not finish: never forward it.
                __atomic_fetch_add(&p.rxErrors, 1, __ATOMIC_RELAXED);
                batch_arm(b, i, vnet);
                continue;
            }
            __atomic_fetch_add(&p.rxFrames, 1, __ATOMIC_RELAXED);
            __atomic_fetch_add(&p.rxBytes, len, __ATOMIC_RELAXED);
            ctx.packetBuf = b.buf[i];
            ctx.packetHandle = b.handle[i];
            ctx.stat = ifaceStat[index];
            processDataPacket(&ctx, len, index);
            if (ctx.packetBuf == nullptr) get_buffer(&b.handle[i], &b.buf[i], nullptr);
            refillContext(&ctx);
            batch_arm(b, i, vnet);
        }
    }
}
