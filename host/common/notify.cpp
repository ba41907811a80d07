#include "notify.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// Connected on first use and kept: the hosts send READY=1 after they have
// dropped to an unprivileged user who may not reach the socket.
static int notify_fd() {
    static int fd = -1;
    if (fd < 0) {
        const char *path = getenv("NOTIFY_SOCKET");
        if (path == nullptr || (path[0] != '/' && path[0] != '@')) return -1;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        size_t len = strlen(path);
        if (len >= sizeof(a.sun_path)) return -1;
        memcpy(a.sun_path, path, len);
        if (a.sun_path[0] == '@') a.sun_path[0] = 0;  // an abstract socket
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), (socklen_t)(offsetof(sockaddr_un, sun_path) + len)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    return fd;
}

void notify_prepare() { notify_fd(); }

void notify_systemd(const std::string &state) {
    int fd = notify_fd();
    // A full socket must not hold the program up.
    if (fd >= 0) send(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool notify_systemd_fd(const std::string &state, int passed) {
    int fd = notify_fd();
    if (fd < 0) return false;
    iovec iov{const_cast<char *>(state.data()), state.size()};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))]{};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passed, sizeof(int));
    return sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)state.size();
}
