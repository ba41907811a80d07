#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace cp {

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

static bool number(const std::string &s, long lo, long hi, long &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_mac(const std::string &text, uint8_t mac[6]) {
    unsigned b[6];
    char tail;
    if (text.size() != 17 || sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                                    &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++) mac[i] = (uint8_t)b[i];
    // A group address cannot be an interface's own address.
    return (mac[0] & 1) == 0;
}

// A Linux interface name: 1 to 15 characters, no blank, slash or colon.
static bool ifname_ok(const std::string &n) {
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
                  (key == "parent" ? "a port from 0 to 127" : key == "id" ? "a VLAN id from 1 to 4094"
                                     : key == "vrf" ? "a VRF from 1 to 1073741823" : "an interface name");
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
    err = "unknown statement '" + w[0] + "' (known: port, vlan, table, vrfdev, max-neighbours, max-routes, audit-interval)";
    return false;
}

bool parse_file(const std::string &path, config &cfg, std::string &err) {
    std::ifstream f(path);
    if (!f) {
        err = "cannot read configuration file '" + path + "'";
        return false;
    }
    std::string line;
    for (int n = 1; std::getline(f, line); n++) {
        if (!parse_line(line, cfg, err)) {
            err = path + ":" + std::to_string(n) + ": " + err;
            return false;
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
    std::set<std::pair<int, int>> tags;
    for (auto &v : cfg.vlans) {
        std::string where = "subinterface " + std::to_string(v.sub) + ": ";
        const portConf *parent = nullptr;
        for (auto &p : cfg.ports)
            if (p.port == v.parent) parent = &p;
        if (parent == nullptr) {
            err = where + "parent port " + std::to_string(v.parent) + " is not mirrored (give it a port line)";
            return false;
        }
        if (v.name.empty()) v.name = parent->name + "." + std::to_string(v.vid);
        if (v.name.size() > 15) {
            err = where + "name '" + v.name + "' is longer than 15 characters; give name=";
            return false;
        }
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
    return table == kMainTable ? 1 : 0;
}

}  // namespace cp
