// Numbers and numeric socket addresses as the host programs and the
// controllers take them on their command lines.
#include "addr.h"

#include <arpa/inet.h>
#include <sys/un.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// On failure out keeps its old value; leading blanks and a plus sign pass, since strtol accepts
// them.
bool host_parse_int(const char *s, long lo, long hi, long &out) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    long v = strtol(s, &end, 10);
    // end == s catches text without digits, such as an empty string; *end catches a tail, as in
    // "80x".
    if (errno != 0 || end == s || *end != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool host_parse_addr(const std::string &spec, const char *what, sockaddr_storage &out, socklen_t &len,
                     std::string &err) {
    if (spec.rfind("unix:", 0) == 0) {
        std::string path = spec.substr(5);
        auto *un = reinterpret_cast<sockaddr_un *>(&out);
        // An absolute path: a relative one would depend on where each end
        // was started, and the abstract namespace has no owner to check.
        if (path.empty() || path[0] != '/' || path.size() >= sizeof(un->sun_path)) {
            err = std::string(what) + " '" + spec + "' needs an absolute path of at most " +
                  std::to_string(sizeof(un->sun_path) - 1) + " characters";
            return false;
        }
        memset(&out, 0, sizeof(out));
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, path.data(), path.size());
        len = (socklen_t)(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        return true;
    }
    size_t colon = spec.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= spec.size()) {
        err = std::string(what) + " '" + spec + "' is not ADDRESS:PORT";
        return false;
    }
    std::string host = spec.substr(0, colon), port = spec.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    long pn;
    if (!host_parse_int(port.c_str(), 1, 65535, pn)) {
        err = std::string(what) + " port '" + port + "' is not a port number";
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
        err = std::string(what) + " address '" + host + "' is not a numeric IPv4 or IPv6 address";
        return false;
    }
    return true;
}
