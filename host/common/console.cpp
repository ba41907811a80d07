// The attachable console: the library's console words served on a Unix
// stream socket, one client after another, so that a router started by a
// script or a service can still be asked for its tables (quarx-ctl console).
//
// A client writes words separated by white space, as on standard input; for
// each word it gets the same output the console on standard input prints,
// followed by the prompt "> ", which also tells a client that the output of
// its word is complete. Output is rendered into memory first and sent after
// the library is done with its tables: a client that stops reading or goes
// away mid-output never holds the library's readers up, and a send that
// fails only ends that client.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "hostconsole.h"
#include "hostserve.h"
#include "quarx.h"

static int listenFd = -1;

// Longest word, as the console on standard input reads it ("%1023s").
static const size_t kMaxWord = 1023;

static bool run_word(int fd, const std::string &word) {
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (out == nullptr) return host_send_all(fd, "out of memory\n> ", 16);
    doConsoleWord(word.c_str(), out);
    fclose(out);
    bool ok = host_send_all(fd, text, len) && host_send_all(fd, "> ", 2);
    free(text);
    return ok;
}

static void serve(int fd) {
    // A client that stops reading for this long is let go, so that the
    // next one is not kept waiting behind it forever.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (!host_send_all(fd, "> ", 2)) return;
    std::string word;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
            if (!space) word += c;
            if ((space || word.size() == kMaxWord) && !word.empty()) {
                if (!run_word(fd, word)) return;
                word.clear();
            }
        }
    }
}

// Whether something listens at path: a live console of another process
// must not be taken over.
static bool in_use(const sockaddr_un &a) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool live = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return live;
}

bool host_console_open(const std::string &path, std::string &err) {
    if (path.empty()) return true;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path)) {
        err = "console socket path '" + path + "' is longer than " + std::to_string(sizeof(a.sun_path) - 1) +
              " bytes";
        return false;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // The runtime directory of a service exists already (systemd makes
    // it); by hand, the default one is made here, root's and readable.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        if (dir == "/run/quarx" && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            err = "cannot create " + dir + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = "console socket path '" + path + "' exists and is not a socket";
            return false;
        }
        if (in_use(a)) {
            err = "console socket '" + path + "' is in use by another process";
            return false;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("cannot open a Unix socket: ") + strerror(errno);
        return false;
    }
    // Only its owner (root) may attach: the console can end the process.
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a));
    umask(old);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
        err = "cannot listen on console socket '" + path + "': " + strerror(errno);
        close(fd);
        return false;
    }
    listenFd = fd;
    return true;
}

void host_console_start() {
    host_serve_start(listenFd, serve);
}
