#include "notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

void notify_systemd(const std::string &state) {
    // Connected on first use and kept: the hosts send READY=1 after they
    // have dropped to an unprivileged user who may not reach the socket.
    static int fd = -1;
    if (fd < 0) {
        const char *path = getenv("NOTIFY_SOCKET");
        if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        size_t len = strlen(path);
        if (len >= sizeof(a.sun_path)) return;
        memcpy(a.sun_path, path, len);
        if (a.sun_path[0] == '@') a.sun_path[0] = 0;  // an abstract socket
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), (socklen_t)(offsetof(sockaddr_un, sun_path) + len)) != 0) {
            close(fd);
            fd = -1;
            return;
        }
    }
    // A full socket must not hold the program up.
    send(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}
