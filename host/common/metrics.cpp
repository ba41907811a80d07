// Metrics for Prometheus: the text exposition format over HTTP on
// --metrics ADDR:PORT, made from the folded counters.
//
// A scrape reads what the packet threads count with plain loads and folds
// their copies the way the statistics thread does (under the library's
// fold lock, which no packet thread takes): it never holds a packet thread
// up. One connection at a time, on a thread of its own; a client that is
// slow to send its request or to read the answer is given up after a while.
#include <sys/socket.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostmetrics.h"
#include "hostserve.h"
#include "quarx.h"

// Opens a TCP listener, then answers each HTTP request on it with text built afresh from the
// library's counters. host_metrics_open must come first, while the process may still bind a low
// port; it leaves the socket in metricsFd, which stays -1 when no address is given.
// host_metrics_start hands that descriptor and serve() to the shared accept loop. serve() reads
// one request, checks method and path, and sends what host_metrics_text returns through answer().
// The small helpers append to one growing string, so the order of the calls is the order of the
// output.
static int metricsFd = -1;

// Escapes backslash, double quote and newline, which would otherwise end or corrupt a quoted label
// value: a"b becomes a\"b, and a newline becomes a backslash followed by n.
static std::string label_value(const char *v) {
    std::string out;
    for (; *v; v++) {
        if (*v == '\\' || *v == '"') out += '\\';
        if (*v == '\n') {
            out += "\\n";
            continue;
        }
        out += *v;
    }
    return out;
}

// Goes out once per metric name, ahead of its samples, since the format wants all lines of a
// family in one group.
static void family(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// p must be a real port from 0 to dataPorts - 1, as it indexes ifaceName; a port without a name
// gets an empty label.
static std::string port_labels(int p) {
    return "port=\"" + std::to_string(p) + "\",name=\"" + label_value(ifaceName[p] != nullptr ? ifaceName[p] : "") +
           "\"";
}

// Expects labels with their values already escaped and quoted; for port 0 named eth0 and a value
// of 42 the line reads quarx_port_rx_packets_total{port="0",name="eth0"} 42.
static void sample(std::string &out, const char *name, const std::string &labels, long long v) {
    out += std::string(name) + "{" + labels + "} " + std::to_string(v) + "\n";
}

// off is the byte offset of a counter within ifaceStat_entry, so one loop can serve every row;
// host_metrics_text reads an int64_t there, so a field added to the table must have that type.
struct portMetric {
    const char *name, *help;
    size_t off;
};

#define QX_PORT_FIELD(f) offsetof(ifaceStat_entry, f)
static const portMetric kPortMetrics[] = {
    {"quarx_port_rx_packets_total", "Frames received on the port.", QX_PORT_FIELD(rxPackets)},
    {"quarx_port_rx_bytes_total", "Bytes of the frames received on the port.", QX_PORT_FIELD(rxBytes)},
    {"quarx_port_tx_packets_total", "Frames sent on the port.", QX_PORT_FIELD(txPackets)},
    {"quarx_port_tx_bytes_total", "Bytes of the frames sent on the port.", QX_PORT_FIELD(txBytes)},
    {"quarx_port_drop_packets_total", "Frames received on the port and dropped.", QX_PORT_FIELD(dropPackets)},
    {"quarx_port_drop_bytes_total", "Bytes of the frames received on the port and dropped.", QX_PORT_FIELD(dropBytes)},
};
#undef QX_PORT_FIELD

// The host's own drops, as its stats text names them ("host_drop_ring_full 3").
static void host_drops(std::string &out) {
    family(out, "quarx_host_drops_total", "counter",
           "Frames the host program dropped before or after the data plane, by kind.");
    // Static, so only one thread at a time may build the text; the metrics thread serves its
    // connections one by one.
    static char buf[QX_STATS_BUF];
    for (int p = 0; p < dataPorts; p++) {
        int len = 0;
        getStats(p, buf, const_cast<char *>(""), &len);
        // A length equal to the buffer size is skipped too, because the terminator written next
        // needs a byte of its own.
        if (len < 0 || len >= (int)sizeof(buf)) continue;
        buf[len] = 0;
        for (char *line = buf; *line;) {
            char *end = strpbrk(line, "\r\n");
            if (end != nullptr) *end = 0;
            char name[128];
            unsigned long long v;
            // Lines that are not a word followed by a number are passed over, so other text in the
            // stats does no harm.
            if (sscanf(line, "%127s %llu", name, &v) == 2) {
                for (const char *const *k = hostDropStats; *k != nullptr; k++) {
                    if (strcmp(name, *k) != 0) continue;
                    // host_drop_ring_full loses 10 characters and becomes ring_full; any other
                    // listed name loses the 5 of "host_", so every entry of hostDropStats has to
                    // start with that.
                    const char *kind = name + (strncmp(name, "host_drop_", 10) == 0 ? 10 : 5);
                    sample(out, "quarx_host_drops_total", port_labels(p) + ",kind=\"" + label_value(kind) + "\"",
                           (long long)v);
                }
            }
            if (end == nullptr) break;
            line = end + 1;
            while (*line == '\r' || *line == '\n') line++;
        }
    }
}

std::string host_metrics_text() {
    // Has to precede the reads below, which see the folded totals and not the packet threads' own
    // copies.
    foldCounters();
    std::string out;
    for (const portMetric &m : kPortMetrics) {
        family(out, m.name, "counter", m.help);
        for (int p = 0; p < dataPorts; p++) {
            const char *rec = reinterpret_cast<const char *>(ifaceStat[p]);
            if (rec == nullptr) continue;
            // Relaxed is enough: each value is read whole, and no order between different counters
            // is promised.
            int64_t v = __atomic_load_n(reinterpret_cast<const int64_t *>(rec + m.off), __ATOMIC_RELAXED);
            sample(out, m.name, port_labels(p), (long long)v);
        }
    }
    // Only the reasons that counted: some thirty of them a port would be
    // mostly zeros.
    std::string dropped, punted;
    // One pass fills both strings, which are appended later under their own headers; writing
    // directly to out would mix the two families. Port -1 must not reach port_labels, which would
    // index ifaceName with it.
    for (int p = -1; p < dataPorts; p++) {
        int64_t d, u;
        const char *r;
        for (int i = 0; (r = readDropReason(p, i, &d, &u)) != nullptr; i++) {
            // A reason with only one of the two counts still appears in both families, with a 0 in
            // the other.
            if (d == 0 && u == 0) continue;
            std::string l =
                (p < 0 ? std::string("port=\"-1\",name=\"\"") : port_labels(p)) + ",reason=\"" + label_value(r) + "\"";
            sample(dropped, "quarx_drop_reason_packets_total", l, (long long)d);
            sample(punted, "quarx_drop_reason_punted_packets_total", l, (long long)u);
        }
    }
    family(out, "quarx_drop_reason_packets_total", "counter",
           "Frames dropped, by receiving port and reason (port -1: frames of no port).");
    out += dropped;
    family(out, "quarx_drop_reason_punted_packets_total", "counter",
           "Frames punted to the controller under the punt budget, by receiving port and reason.");
    out += punted;
    // sample() always writes braces, so these two values without labels are put together by hand.
    family(out, "quarx_ports", "gauge", "Ports of the data plane, the CPU port included.");
    out += "quarx_ports " + std::to_string(dataPorts) + "\n";
    family(out, "quarx_cpu_port", "gauge", "Number of the port that is the CPU port.");
    out += "quarx_cpu_port " + std::to_string(cpuPort) + "\n";
    host_drops(out);
    return out;
}

// For HEAD, Content-Length still gives the size of the body that GET would receive, but the body
// itself is held back.
static void answer(int fd, const char *status, const std::string &type, const std::string &body, bool head) {
    std::string h = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (host_send_all(fd, h.data(), h.size()) && !head) host_send_all(fd, body.data(), body.size());
}

// Returns without closing fd on every path, since the accept loop closes it afterwards.
static void serve(int fd) {
    // Five seconds bound each single wait in recv or send, not the whole exchange.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos && req.find("\n\n") == std::string::npos) {
        // Tested before each read of up to 2048 bytes, so a request can reach at most 16384 + 2048
        // = 18432 bytes.
        if (req.size() > 16384) return;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        // Covers a peer that closed before the blank line as well as a timeout; neither gets an
        // answer.
        if (n <= 0) return;
        req.append(buf, (size_t)n);
    }
    // In "GET /metrics HTTP/1.1" sp1 is 3 and sp2 is 12, so the path is the 8 characters from
    // position 4.
    size_t sp1 = req.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : req.find_first_of(" \r\n", sp1 + 1);
    if (sp2 == std::string::npos) {
        answer(fd, "400 Bad Request", "text/plain", "bad request\n", false);
        return;
    }
    std::string method = req.substr(0, sp1), path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    // A query string is ignored: /metrics?x=1 is served like /metrics.
    size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q);
    bool head = method == "HEAD";
    if (method != "GET" && !head) {
        answer(fd, "405 Method Not Allowed", "text/plain", "only GET\n", false);
        return;
    }
    if (path != "/metrics") {
        answer(fd, "404 Not Found", "text/plain", "the metrics are at /metrics\n", head);
        return;
    }
    answer(fd, "200 OK", "text/plain; version=0.0.4; charset=utf-8", host_metrics_text(), head);
}

bool host_metrics_open(const std::string &where, std::string &err) {
    if (where.empty()) return true;
    sockaddr_storage a;
    socklen_t alen;
    if (!host_parse_addr(where, "metrics", a, alen, err)) return false;
    int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("cannot open a TCP socket: ") + strerror(errno);
        return false;
    }
    // Lets a restarted host bind again while old connections on the port are still in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), alen) != 0 || listen(fd, 16) != 0) {
        // The message is built before close(), which may change errno.
        err = "cannot listen for metrics on " + where + ": " + strerror(errno);
        close(fd);
        return false;
    }
    metricsFd = fd;
    return true;
}

void host_metrics_start() { host_serve_start(metricsFd, serve); }
