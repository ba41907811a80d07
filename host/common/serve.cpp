// One connection after another on a listening socket (hostserve.h).
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "hostcommon.h"
#include "hostserve.h"

bool host_send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        // Standard output on the console of a terminal or a pipe.
        if (w < 0 && errno == ENOTSOCK) w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

namespace {
struct server {
    int fd;
    void (*serve)(int);
};
}  // namespace

static void *accept_loop(void *arg) {
    server s = *static_cast<server *>(arg);
    delete static_cast<server *>(arg);
    for (;;) {
        int fd = accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: try again a little later.
            if (errno != EINTR && errno != ECONNABORTED) usleep(100000);
            continue;
        }
        s.serve(fd);
        close(fd);
    }
    return nullptr;
}

void host_serve_start(int listenFd, void (*serve)(int fd)) {
    if (listenFd >= 0) host_start_thread(accept_loop, new server{listenFd, serve});
}
