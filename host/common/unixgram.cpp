// Binding, checking and connecting the Unix datagram CPU wire.
#include "unixgram.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

bool parse_path(const std::string &path, const std::string &spec, const char *what, sockaddr_un &out,
                std::string &err) {
    // Absolute: a relative path would depend on where each end was started,
    // and the abstract namespace has no owner to check.
    if (path.empty() || path[0] != '/' || path.size() >= sizeof(out.sun_path)) {
        err = std::string(what) + " '" + spec + "' needs absolute paths of at most " +
              std::to_string(sizeof(out.sun_path) - 1) + " characters";
        return false;
    }
    memset(&out, 0, sizeof(out));
    out.sun_family = AF_UNIX;
    memcpy(out.sun_path, path.data(), path.size());
    return true;
}

socklen_t addr_len(const sockaddr_un &a) {
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + strlen(a.sun_path) + 1);
}

std::string dir_of(const std::string &path) {
    std::string dir = path.substr(0, path.rfind('/'));
    return dir.empty() ? "/" : dir;
}

}  // namespace

bool host_unixgram_parse(const std::string &spec, const char *what, sockaddr_un &local, sockaddr_un &remote,
                         std::string &err) {
    const std::string prefix = HOST_UNIXGRAM_PREFIX;
    std::string rest = spec.rfind(prefix, 0) == 0 ? spec.substr(prefix.size()) : spec;
    size_t comma = rest.find(',');
    if (comma == std::string::npos) {
        err = std::string(what) + " '" + spec + "' needs " HOST_UNIXGRAM_PREFIX "/LOCAL/PATH,/REMOTE/PATH";
        return false;
    }
    if (!parse_path(rest.substr(0, comma), spec, what, local, err) ||
        !parse_path(rest.substr(comma + 1), spec, what, remote, err))
        return false;
    if (strcmp(local.sun_path, remote.sun_path) == 0) {
        err = std::string(what) + " '" + spec + "' names the same path for both ends";
        return false;
    }
    return true;
}

int host_unixgram_bind(const sockaddr_un &local, std::string &err, std::string &warn) {
    std::string path = local.sun_path, dir = dir_of(path);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && (st.st_uid != 0 || (st.st_mode & 022) != 0))
        warn = "the directory " + dir + " is writable by users other than root: one of them could put a socket at " +
               path + " while it is free";
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = "the CPU wire's path " + path + " exists and is not a socket";
            return -1;
        }
        unlink(path.c_str());  // left by an earlier run, or put there by someone else
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("cannot open a Unix datagram socket: ") + strerror(errno);
        return -1;
    }
    // As the UDP wire: room for a burst of punts, and for the largest frame
    // (a datagram larger than the send buffer is refused whole). Root may
    // go past the system's maximum.
    int big = 8 << 20;
    for (int opt : {SO_SNDBUFFORCE, SO_RCVBUFFORCE})
        if (setsockopt(fd, SOL_SOCKET, opt, &big, sizeof(big)) != 0)
            setsockopt(fd, SOL_SOCKET, opt == SO_SNDBUFFORCE ? SO_SNDBUF : SO_RCVBUF, &big, sizeof(big));
    // Created 0600 from the start: the other end connects as root.
    mode_t old = umask(0177);
    bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&local), addr_len(local)) == 0;
    umask(old);
    if (!ok) {
        err = "cannot bind the CPU wire at " + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool host_unixgram_connect(int fd, const sockaddr_un &remote, uid_t expected, std::string &err) {
    std::string path = remote.sun_path, dir = dir_of(path);
    struct stat st, d, after;
    if (lstat(path.c_str(), &st) != 0) {
        err = "cannot find its socket " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        err = path + " is not a socket";
        return false;
    }
    if (st.st_uid != expected) {
        err =
            "its socket " + path + " belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(expected);
        return false;
    }
    // The owner tells who bound the path only if nobody else could have
    // put another socket there since: a directory that others may write
    // (and not sticky, where they cannot remove what is not theirs) or
    // that someone else owns lets them swap it.
    if (stat(dir.c_str(), &d) != 0 || (d.st_uid != 0 && d.st_uid != expected) ||
        ((d.st_mode & 022) != 0 && (d.st_mode & S_ISVTX) == 0)) {
        err = "its directory " + dir + " may be written by users other than root and uid " + std::to_string(expected) +
              ", so the owner of " + path + " proves nothing";
        return false;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&remote), addr_len(remote)) != 0) {
        err = "cannot connect to " + path + ": " + strerror(errno) +
              (errno == EPERM ? " (that socket is connected to another)" : "");
        return false;
    }
    if (lstat(path.c_str(), &after) != 0 || after.st_ino != st.st_ino || after.st_dev != st.st_dev) {
        host_unixgram_disconnect(fd);
        err = "its socket " + path + " was replaced while connecting";
        return false;
    }
    // Until now anyone could send here; from now on only the peer can.
    unsigned char sink[1];
    for (int i = 0; i < 100000; i++)
        if (recv(fd, sink, sizeof(sink), MSG_DONTWAIT | MSG_TRUNC) < 0 && errno == EAGAIN) break;
    return true;
}

void host_unixgram_disconnect(int fd) {
    sockaddr sa{};
    sa.sa_family = AF_UNSPEC;
    connect(fd, &sa, sizeof(sa));
}
