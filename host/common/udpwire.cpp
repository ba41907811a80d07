// The UDP wire: one Ethernet frame per datagram between two sockets, the
// CPU port kind a controller such as quarx-ctl (--cpu-wire) speaks.
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "hostcommon.h"

// The "udp:" prefix is optional, and the text splits at its first comma. A failure can leave w
// partly filled; spec and addrlen are set only on success.
bool host_udp_parse(const std::string &arg, hostUdpWire &w, std::string &err) {
    std::string rest = arg.rfind("udp:", 0) == 0 ? arg.substr(4) : arg;
    size_t comma = rest.find(',');
    if (comma == std::string::npos) {
        err = "UDP wire '" + arg + "' needs LOCAL:PORT,REMOTE:PORT";
        return false;
    }
    socklen_t l1, l2;
    if (!host_parse_addr(rest.substr(0, comma), "UDP wire", w.local, l1, err)) return false;
    if (!host_parse_addr(rest.substr(comma + 1), "UDP wire", w.remote, l2, err)) return false;
    // The address parser can also yield Unix paths, which this wire refuses.
    if (w.local.ss_family == AF_UNIX || w.remote.ss_family == AF_UNIX) {
        err = "UDP wire '" + arg + "' needs LOCAL:PORT,REMOTE:PORT";
        return false;
    }
    if (w.local.ss_family != w.remote.ss_family) {
        err = "UDP wire '" + arg + "' mixes IPv4 and IPv6";
        return false;
    }
    w.spec = arg;
    // Both ends have the same family by now, so one length serves bind and connect alike.
    w.addrlen = l1;
    return true;
}

// A Unix wire is only bound here and gets its peer in host_wire_connect; a UDP wire is bound and
// connected in one go.
bool host_udp_open(hostUdpWire &w, std::string &err) {
    if (w.local.ss_family == AF_UNIX) {
        std::string warn;
        w.fd = host_unixgram_bind(*reinterpret_cast<sockaddr_un *>(&w.local), err, warn);
        if (!warn.empty()) log_say(QXLOG_WARNING, "%s", warn.c_str());
        return w.fd >= 0;
    }
    w.fd = socket(w.local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (w.fd < 0) {
        err = std::string("cannot open a UDP socket: ") + strerror(errno);
        return false;
    }
    // 8 << 20 is 8388608 bytes. The result is ignored because a smaller buffer still works.
    int rcvbuf = 8 << 20;
    setsockopt(w.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (bind(w.fd, reinterpret_cast<sockaddr *>(&w.local), w.addrlen) != 0) {
        err = "cannot bind UDP wire '" + w.spec + "': " + strerror(errno);
        return false;
    }
    // Fixes the peer, so host_udp_send needs no address and the kernel passes up only datagrams
    // from remote.
    if (connect(w.fd, reinterpret_cast<sockaddr *>(&w.remote), w.addrlen) != 0) {
        err = "cannot connect UDP wire '" + w.spec + "': " + strerror(errno);
        return false;
    }
    return true;
}

bool host_wire_connect(hostUdpWire &w, long peerUid, std::string &err) {
    if (w.local.ss_family != AF_UNIX) return true;
    if (host_unixgram_connect(w.fd, *reinterpret_cast<sockaddr_un *>(&w.remote), (uid_t)peerUid, err)) return true;
    err = "refusing the CPU wire's far end (" + w.spec + "): " + err;
    return false;
}

// Never waits: a full send buffer gives false, and the frame is the caller's to count as lost.
bool host_udp_send(hostUdpWire &w, const unsigned char *frame, int len) {
    return send(w.fd, frame, len, MSG_DONTWAIT) == len;
}

int host_udp_recv(hostUdpWire &w, unsigned char *buf, int room) {
    for (;;) {
        // MSG_TRUNC returns the datagram's real length: 2000 bytes into a room of 1500 gives 2000
        // with 1500 stored, so callers must compare the result with room.
        ssize_t n = recv(w.fd, buf, room, MSG_TRUNC);
        if (n >= 0) return (int)n;
        // A refused earlier send (no listener yet) surfaces here; it is not
        // an error of this receive.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        return -1;
    }
}
