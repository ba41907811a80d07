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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostcapture.h"
#include "hostconsole.h"
#include "hostserve.h"
#include "quarx.h"

static int listenFd = -1;

// Longest word, as the console on standard input reads it ("%1023s").
static const size_t kMaxWord = 1023;

void host_console_word(const char *word, FILE *out) {
    char c = (char)tolower((unsigned char)word[0]);
    if (c == 'c') {
        host_capture_word(word, out);
        fflush(out);
        return;
    }
    doConsoleWord(word, out);
    // The words of the host program itself, after the library's.
    if (c == '?' || c == 'h') {
        fputs(
            "c - packet capture (c<port>,<file>[,<frames>[,<bytes>]] starts, port * for every port; c- stops; "
            "c shows it)\n",
            out);
        fflush(out);
    }
}

static bool run_word(int fd, const std::string &word) {
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (out == nullptr) return host_send_all(fd, "out of memory\n> ", 16);
    host_console_word(word.c_str(), out);
    fclose(out);
    bool ok = host_send_all(fd, text, len) && host_send_all(fd, "> ", 2);
    free(text);
    return ok;
}

// Words from in, their output and the prompts to out, until in ends.
static void run_stream(int in, int out) {
    if (!host_send_all(out, "> ", 2)) return;
    std::string word;
    char buf[4096];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
            if (!space) word += c;
            if ((space || word.size() == kMaxWord) && !word.empty()) {
                if (!run_word(out, word)) return;
                word.clear();
            }
        }
    }
}

static void serve(int fd) {
    // A client that stops reading for this long is let go, so that the
    // next one is not kept waiting behind it forever.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    run_stream(fd, fd);
}

void host_console_stdin() {
    // As the library's console on standard input, with the host's words:
    // quarxNOCONS turns it off; the end of input is not the end of the
    // console, which prompts again a second later.
    if (getenv("quarxNOCONS") != nullptr) {
        for (;;) sleep(1);
    }
    for (;;) {
        run_stream(0, 1);
        sleep(1);
    }
}

// Whether something listens at path: a live console of another process
// must not be taken over.
static bool in_use(const sockaddr_un &a) {
    // Without blocking: a console busy with a client and a full backlog
    // is just as much alive.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool live = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0 || errno == EAGAIN;
    close(fd);
    return live;
}

bool host_console_open(const std::string &path, std::string &err) {
    if (path.empty()) return true;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path)) {
        err = "console socket path '" + path + "' is longer than " + std::to_string(sizeof(a.sun_path) - 1) + " bytes";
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

void host_console_start() { host_serve_start(listenFd, serve); }
