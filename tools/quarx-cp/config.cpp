#include "config.h"
#include "conffile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace cp {

// Empty items are dropped, so a run of separators counts as one: with commas set, "3, mtu=9000"
// gives "3" and "mtu=9000".
static std::vector<std::string> words(const std::string &s, bool commas) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || (commas && c == ',')) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Accepts only a complete decimal number within lo..hi. On failure out keeps its old value.
static bool number(const std::string &s, long lo, long hi, long &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // errno catches a value too large for long, and *end catches trailing text such as the "k" in
    // "9k".
    if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_mac(const std::string &text, uint8_t mac[6]) {
    unsigned b[6];
    char tail;
    if (text.size() != 17 ||
        sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++) mac[i] = (uint8_t)b[i];
    // A group address cannot be an interface's own address.
    return (mac[0] & 1) == 0;
}

// A Linux interface name: 1 to 15 characters, no blank, slash or colon.
static bool ifname_ok(const std::string &n) {
    // Fifteen characters plus the closing NUL fill the kernel's IFNAMSIZ of 16. "." and ".." would
    // be directories in the /proc/sys paths built from the name.
    if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
    for (char c : n)
        if (c == '/' || c == ':' || c <= ' ' || c == 127) return false;
    return true;
}

bool parse_port(const std::string &spec, portConf &out, std::string &err) {
    auto w = words(spec, true);
    portConf p;
    long v;
    if (w.empty() || !number(w[0], 0, kMaxPorts - 1, v)) {
        err = "port '" + spec + "': the first item must be a port number from 0 to 127";
        return false;
    }
    p.port = (int)v;
    for (size_t i = 1; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        // "mtu=9000" splits at index 3 into "mtu" and "9000". Without '=' the key is the whole
        // word, and the npos test below rejects it before the key is looked at.
        std::string key = w[i].substr(0, eq), val = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        std::string where = "port " + std::to_string(p.port) + ": ";
        if (eq == std::string::npos) {
            err = where + "'" + w[i] + "' is not KEY=VALUE";
            return false;
        } else if (key == "name") {
            if (!ifname_ok(val)) {
                err = where + "'" + val + "' is not an interface name (1 to 15 characters, no blank, '/' or ':')";
                return false;
            }
            p.name = val;
        } else if (key == "mac") {
            if (!parse_mac(val, p.mac)) {
                err = where + "'" + val + "' is not a unicast MAC address like 02:00:00:00:01:01";
                return false;
            }
            p.hasMac = true;
        } else if (key == "mtu") {
            if (!number(val, 68, 65535, v)) {
                err = where + "MTU '" + val + "' is not a number from 68 to 65535";
                return false;
            }
            p.mtu = (int)v;
        } else if (key == "vrf") {
            if (!number(val, 1, kMaxVrf, v)) {
                err = where + "VRF '" + val + "' is not a number from 1 to 1073741823";
                return false;
            }
            p.vrf = (int)v;
        } else {
            err = where + "unknown item '" + key + "' (known: name, mac, mtu, vrf)";
            return false;
        }
    }
    if (p.name.empty()) p.name = "qx" + std::to_string(p.port);
    out = p;
    return true;
}

bool parse_vlan(const std::string &spec, vlanConf &out, std::string &err) {
    auto w = words(spec, true);
    vlanConf v;
    long n;
    if (w.empty() || !number(w[0], kMaxPorts, kMaxVrf, n)) {
        err = "subinterface '" + spec + "': the first item must be its port number, 128 to 1073741823";
        return false;
    }
    v.sub = (int)n;
    std::string where = "subinterface " + std::to_string(v.sub) + ": ";
    for (size_t i = 1; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        std::string key = w[i].substr(0, eq), val = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        if (eq == std::string::npos) {
            err = where + "'" + w[i] + "' is not KEY=VALUE";
            return false;
        } else if (key == "parent" && number(val, 0, kMaxPorts - 1, n)) {
            v.parent = (int)n;
        } else if (key == "id" && number(val, 1, 4094, n)) {
            v.vid = (int)n;
        } else if (key == "vrf" && number(val, 1, kMaxVrf, n)) {
            v.vrf = (int)n;
        } else if (key == "name" && ifname_ok(val)) {
            v.name = val;
        } else if (key == "parent" || key == "id" || key == "vrf" || key == "name") {
            err = where + key + " '" + val + "' is not " +
                  (key == "parent" ? "a port from 0 to 127"
                   : key == "id"   ? "a VLAN id from 1 to 4094"
                   : key == "vrf"  ? "a VRF from 1 to 1073741823"
                                   : "an interface name");
            return false;
        } else {
            err = where + "unknown item '" + key + "' (known: parent, id, vrf, name)";
            return false;
        }
    }
    if (v.parent < 0 || v.vid == 0) {
        err = where + "needs parent=PORT and id=VID";
        return false;
    }
    out = v;
    return true;
}

bool parse_line(const std::string &line, config &cfg, std::string &err) {
    std::string body = line.substr(0, line.find('#'));
    auto w = words(body, false);
    if (w.empty()) return true;
    long v, t;
    if (w[0] == "port") {
        portConf p;
        if (!parse_port(body.substr(body.find("port") + 4), p, err)) return false;
        cfg.ports.push_back(p);
        return true;
    }
    if (w[0] == "vlan") {
        vlanConf v;
        if (!parse_vlan(body.substr(body.find("vlan") + 4), v, err)) return false;
        cfg.vlans.push_back(v);
        return true;
    }
    if (w[0] == "table") {  // table T vrf V
        if (w.size() != 4 || w[2] != "vrf" || !number(w[1], 1, 0xfffffffeL, t) || !number(w[3], 1, kMaxVrf, v)) {
            err = "expected 'table TABLE vrf VRF' (TABLE a kernel table number, VRF 1 to 1073741823)";
            return false;
        }
        cfg.tableVrf[(int)t] = (int)v;
        return true;
    }
    if (w[0] == "vrfdev") {  // vrfdev NAME vrf V
        if (w.size() != 4 || w[2] != "vrf" || !ifname_ok(w[1]) || !number(w[3], 1, kMaxVrf, v)) {
            err = "expected 'vrfdev DEVICE vrf VRF' (DEVICE a Linux VRF device name)";
            return false;
        }
        cfg.vrfDevs[w[1]] = (int)v;
        return true;
    }
    if (w[0] == "copp" && w.size() >= 2 && w[1] == "arp") {  // copp arp FRAMES-PER-SECOND|off
        if (w.size() != 3 || (w[2] != "off" && !number(w[2], 1, 100000000L, v))) {
            err =
                "expected 'copp arp FRAMES' (ARP and ND frames per second per port, 1 to 100000000) or 'copp arp off'";
            return false;
        }
        cfg.coppArp = w[2] == "off" ? -1 : v;
        return true;
    }
    if (w[0] == "copp") {  // copp CLASS BYTES-PER-SECOND|off
        int c = 0;
        while (c < COPP_CLASSES && (w.size() < 2 || w[1] != kCoppClassNames[c])) c++;
        if (w.size() != 3 || c == COPP_CLASSES || (w[2] != "off" && !number(w[2], 10, 1000000000L, v))) {
            err = "expected 'copp icmp|udp|tcp|other BYTES' (bytes per second, 10 to 1000000000) or 'copp CLASS off'";
            return false;
        }
        cfg.coppRate[c] = w[2] == "off" ? -1 : v;
        return true;
    }
    if (w[0] == "max-neighbours" || w[0] == "max-routes") {
        if (w.size() != 2 || !number(w[1], 1, 100000000L, v)) {
            err = "expected '" + w[0] + " N' with N from 1 to 100000000";
            return false;
        }
        (w[0] == "max-routes" ? cfg.maxRoutes : cfg.maxNeighbours) = (size_t)v;
        return true;
    }
    if (w[0] == "audit-interval") {
        if (w.size() != 2 || !number(w[1], 0, 86400, v)) {
            err = "expected 'audit-interval SECONDS' with SECONDS from 0 (off) to 86400";
            return false;
        }
        cfg.auditInterval = (int)v;
        return true;
    }
    err = "unknown statement '" + w[0] +
          "' (known: port, vlan, table, vrfdev, max-neighbours, max-routes, copp, audit-interval)";
    return false;
}

bool parse_file(const std::string &path, bool given, config &cfg, fileConf &f, std::string &err) {
    std::vector<confLine> lines;
    if (!conf_read(path, given, lines, err)) return false;
    for (auto &l : lines) {
        const std::string &w = l.words[0];
        if (!conf_known(w)) {
            err = conf_unknown(l);
            return false;
        }
        if (w == "controller" || w == "netns" || w == "log-level") {
            if (l.words.size() != 2) {
                err = l.where + ": expected '" + w + " " +
                      (w == "netns"        ? "NAME"
                       : w == "controller" ? "ADDRESS:PORT"
                                           : "LEVEL") +
                      "'";
                return false;
            }
            (w == "controller" ? f.controller : w == "netns" ? f.netns : f.logLevel) = l.words[1];
            if (w == "controller") f.controllerAt = l.where;
            if (w == "log-level") f.logLevelAt = l.where;
        } else if (w == "cpu-wire") {
            if (l.words.size() != 3) {
                err = l.where + ": expected 'cpu-wire HOSTADDR:PORT CPADDR:PORT'";
                return false;
            }
            f.cpuWire = l.words[2] + "," + l.words[1];
            f.cpuWireAt = l.where;
        } else if (w == "threads" || w == "cpus" || w == "tx" || w == "platform") {
            continue;  // quarx-host's
        } else {
            // quarx-host's item of a port line is not ours to read (and may
            // hold commas, which separate our items).
            std::string line = w;
            for (size_t i = 1; i < l.words.size(); i++)
                if (!(w == "port" && l.words[i].rfind("dev=", 0) == 0)) line += " " + l.words[i];
            if (!parse_line(line, cfg, err)) {
                err = l.where + ": " + err;
                return false;
            }
            if (w == "vrfdev" && l.words.size() > 1) cfg.vrfDevWhere[l.words[1]] = l.where;
        }
    }
    return true;
}

bool check(config &cfg, std::string &err) {
    std::set<int> ports;
    std::set<std::string> names;
    for (auto &p : cfg.ports) {
        if (!ports.insert(p.port).second) {
            err = "port " + std::to_string(p.port) + " is described twice";
            return false;
        }
        if (!names.insert(p.name).second) {
            err = "TAP name '" + p.name + "' is given to two ports";
            return false;
        }
    }
    std::set<int> subs;
    // A VLAN id must be unique only per parent: id 100 may exist on port 1 and on port 2.
    std::set<std::pair<int, int>> tags;
    for (auto &v : cfg.vlans) {
        std::string where = "subinterface " + std::to_string(v.sub) + ": ";
        const portConf *parent = nullptr;
        for (auto &p : cfg.ports)
            if (p.port == v.parent) parent = &p;
        // The parent needs an explicit port entry, even though an empty port list otherwise means
        // that ports are mirrored by default.
        if (parent == nullptr) {
            err = where + "parent port " + std::to_string(v.parent) + " is not mirrored (give it a port line)";
            return false;
        }
        if (v.name.empty()) v.name = parent->name + "." + std::to_string(v.vid);
        // The derived name can outgrow the limit although the parent's fits: a 12-character TAP
        // name with ".100" makes 16.
        if (v.name.size() > 15) {
            err = where + "name '" + v.name + "' is longer than 15 characters; give name=";
            return false;
        }
        // names already holds the port names, so a subinterface cannot take a port's TAP name
        // either.
        if (!subs.insert(v.sub).second || !tags.insert({v.parent, v.vid}).second || !names.insert(v.name).second) {
            err = where + "its number, its VLAN on port " + std::to_string(v.parent) + " or its name is used twice";
            return false;
        }
    }
    return true;
}

int table_vrf(const config &cfg, int table) {
    auto it = cfg.tableVrf.find(table);
    if (it != cfg.tableVrf.end()) return it->second;
    // An explicit entry wins even for the main table. Configured VRFs start at 1, so 0 can only
    // mean no mapping.
    return table == kMainTable ? 1 : 0;
}

}  // namespace cp
