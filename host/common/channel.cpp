// Peer credentials of the control channel and its listening socket.
#include "channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "addr.h"

namespace {

// The kernel's socket tables of the network namespace the process started
// in, kept open: quarx-cp moves to another namespace afterwards, and a
// table re-read through the same descriptor stays the first namespace's.
enum { PROC_TCP, PROC_TCP6, PROC_UDP, PROC_UDP6, PROC_FILES };
int procFd[PROC_FILES] = {-1, -1, -1, -1};
const char *const procPath[PROC_FILES] = {"/proc/self/net/tcp", "/proc/self/net/tcp6", "/proc/self/net/udp",
                                          "/proc/self/net/udp6"};

int proc_fd(int which) {
    if (procFd[which] < 0) procFd[which] = open(procPath[which], O_RDONLY | O_CLOEXEC);
    return procFd[which];
}

// An address as the tables print it: each 32-bit word of the address as
// the host reads it, in hex, then the port.
std::string proc_text(const sockaddr_storage &a, bool asV4) {
    char buf[64];
    if (a.ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        uint32_t w;
        memcpy(&w, &v4->sin_addr, 4);
        snprintf(buf, sizeof(buf), "%08X:%04X", w, ntohs(v4->sin_port));
        return buf;
    }
    auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    uint32_t w[4];
    memcpy(w, &v6->sin6_addr, 16);
    if (asV4) snprintf(buf, sizeof(buf), "%08X:%04X", w[3], ntohs(v6->sin6_port));
    else snprintf(buf, sizeof(buf), "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(v6->sin6_port));
    return buf;
}

bool v4_mapped(const sockaddr_storage &a) {
    if (a.ss_family != AF_INET6) return false;
    return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr);
}

// Finds the line whose local address is local (and whose remote address is
// remote, unless remote is empty; in state state, unless it is 0) in one
// table; its uid column into uid.
bool proc_find(int which, const std::string &local, const std::string &remote, unsigned state, uid_t &uid) {
    int fd = proc_fd(which);
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
    size_t pos = text.find('\n');  // the heading
    while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t end = text.find('\n', pos + 1);
        std::string line = text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        char l[64], r[64];
        unsigned st;
        unsigned long u;
        // sl local remote st tx:rx tr:when retrnsmt uid
        if (sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %lu", l, r, &st, &u) != 4) continue;
        if (local != l || (!remote.empty() && remote != r) || (state != 0 && st != state)) continue;
        uid = (uid_t)u;
        return true;
    }
    return false;
}

const unsigned kListen = 0x0A;

// The listening socket that took our connection: at the peer's address or
// at the wildcard address of its family, same port. An accepted socket
// belongs to whoever accepted it, which tells nothing once a controller
// has given up root; the listener is its own from before.
bool listener_uid(const sockaddr_storage &peer, uid_t &uid) {
    sockaddr_storage any = peer;
    if (peer.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(&any)->sin_addr.s_addr = 0;
        return proc_find(PROC_TCP, proc_text(peer, false), "", kListen, uid) ||
               proc_find(PROC_TCP, proc_text(any, false), "", kListen, uid) ||
               proc_find(PROC_TCP6, "00000000000000000000000000000000" + proc_text(peer, false).substr(8), "", kListen,
                         uid);
    }
    memset(&reinterpret_cast<sockaddr_in6 *>(&any)->sin6_addr, 0, 16);
    if (v4_mapped(peer) && (proc_find(PROC_TCP, proc_text(peer, true), "", kListen, uid) ||
                            proc_find(PROC_TCP, "00000000" + proc_text(peer, true).substr(8), "", kListen, uid)))
        return true;
    return proc_find(PROC_TCP6, proc_text(peer, false), "", kListen, uid) ||
           proc_find(PROC_TCP6, proc_text(any, false), "", kListen, uid);
}

}  // namespace

void host_peer_prepare() {
    for (int i = 0; i < PROC_FILES; i++) proc_fd(i);
}

bool host_addr_loopback(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family != AF_INET6) return false;
    auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return v4_mapped(a) && v6->sin6_addr.s6_addr[12] == 127;
}

bool host_peer_uid(int fd, bool peerListens, uid_t &uid, std::string &why) {
    sockaddr_storage mine{}, peer{};
    socklen_t ml = sizeof(mine), pl = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &ml) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) {
        why = std::string("cannot read the socket's addresses: ") + strerror(errno);
        return false;
    }
    if (mine.ss_family == AF_UNIX) {
        ucred c{};
        socklen_t cl = sizeof(c);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &cl) != 0) {
            why = std::string("cannot read the peer's credentials: ") + strerror(errno);
            return false;
        }
        uid = c.uid;
        return true;
    }
    if (peerListens && listener_uid(peer, uid)) return true;
    // Otherwise (a listener closed once it accepted, or we accepted) the
    // peer's own socket: our remote address is its local one and ours its
    // remote one. An IPv4 peer of an IPv6 socket is in the IPv4 table.
    if (mine.ss_family == AF_INET6 && v4_mapped(peer) && v4_mapped(mine) &&
        proc_find(PROC_TCP, proc_text(peer, true), proc_text(mine, true), 0, uid))
        return true;
    if (proc_find(mine.ss_family == AF_INET ? PROC_TCP : PROC_TCP6, proc_text(peer, false), proc_text(mine, false), 0,
                  uid))
        return true;
    why = "it is not a socket of this machine";
    return false;
}

bool host_udp_owner(const sockaddr_storage &addr, uid_t &uid) {
    if (addr.ss_family == AF_INET) return proc_find(PROC_UDP, proc_text(addr, false), "", 0, uid);
    if (addr.ss_family != AF_INET6) return false;
    if (v4_mapped(addr) && proc_find(PROC_UDP, proc_text(addr, true), "", 0, uid)) return true;
    return proc_find(PROC_UDP6, proc_text(addr, false), "", 0, uid);
}

bool host_peer_ok(int fd, bool peerListens, uid_t expected, std::string &err, bool &unknown) {
    unknown = false;
    uid_t uid = 0;
    std::string why;
    if (host_peer_uid(fd, peerListens, uid, why)) {
        if (uid == expected) return true;
        err = "its socket belongs to uid " + std::to_string(uid) + ", not " + std::to_string(expected);
        return false;
    }
    sockaddr_storage peer{};
    socklen_t pl = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl);
    if (peer.ss_family == AF_UNIX || host_addr_loopback(peer)) {
        // A loopback peer is a local socket; not finding it is no pass.
        err = "cannot tell who it is (" + why + ")";
        return false;
    }
    unknown = true;
    return true;
}

std::string host_tcp_warning(const std::string &spec) {
    return "the channel at " + spec +
           " is TCP: any local user can take that port while it is free; the peer's uid is checked, "
           "but unix:" HOST_RUN_DIR "/control.sock keeps others out";
}

int host_listen(const std::string &spec, const char *what, std::string &err, std::string &warn) {
    sockaddr_storage a;
    socklen_t al;
    if (!host_parse_addr(spec, what, a, al, err)) return -1;
    if (a.ss_family != AF_UNIX) {
        // Nobody off this machine has a uid to check.
        if (!host_addr_loopback(a)) {
            err = std::string(what) + " '" + spec + "': a TCP address must be a loopback address";
            return -1;
        }
        warn = host_tcp_warning(spec);
        int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), al) != 0 || listen(fd, 1) != 0) {
            err = "cannot listen on " + spec + ": " + strerror(errno);
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }
    std::string path = reinterpret_cast<sockaddr_un *>(&a)->sun_path;
    std::string dir = path.substr(0, path.rfind('/'));
    if (dir.empty()) dir = "/";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && errno == ENOENT && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        err = "cannot create " + dir + ": " + strerror(errno);
        return -1;
    }
    if (stat(dir.c_str(), &st) == 0 && (st.st_uid != 0 || (st.st_mode & 022) != 0))
        warn = "the directory " + dir + " is writable by users other than root: one of them could put a socket at " +
               path + " while it is free";
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = std::string(what) + " '" + spec + "': " + path + " exists and is not a socket";
            return -1;
        }
        unlink(path.c_str());  // left by an earlier run, or put there by someone else
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Created 0600 from the start: the data plane connects as root.
    mode_t old = umask(0177);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), al) == 0;
    umask(old);
    if (!ok || listen(fd, 1) != 0) {
        err = "cannot listen on " + spec + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}
