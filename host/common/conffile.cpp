/*
 * Splits a configuration file into lines of words and offers lookups on the result. Reading judges
 * no statement: conf_read keeps unknown words too, and a caller tests them with conf_known and
 * words the error with conf_unknown.
 */
#include "conffile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

static const char *const kStatements[] = {
    "controller", "cpu-wire", "port",  "log-level", "threads",    "cpus",           "tx",   "platform",
    "netns",      "vlan",     "table", "vrfdev",    "max-routes", "max-neighbours", "copp", "audit-interval",
};

bool conf_read(const std::string &path, bool given, std::vector<confLine> &lines, std::string &err) {
    lines.clear();
    std::ifstream f(path);
    if (!f) {
        // Only absence is forgiven; a default file that exists but cannot be opened is still an
        // error.
        if (!given && errno == ENOENT) return true;
        err = "cannot read configuration file '" + path + "': " + strerror(errno);
        return false;
    }
    std::string text;
    for (int n = 1; std::getline(f, text); n++) {
        // A '#' inside a word cuts it too: "dev=a#b" leaves "dev=a".
        std::string body = text.substr(0, text.find('#'));
        confLine l;
        l.where = path + ":" + std::to_string(n);
        size_t i = 0;
        while (i < body.size()) {
            size_t s = body.find_first_not_of(" \t\r", i);
            if (s == std::string::npos) break;
            size_t e = body.find_first_of(" \t\r", s);
            l.words.push_back(body.substr(s, e == std::string::npos ? std::string::npos : e - s));
            i = e == std::string::npos ? body.size() : e;
        }
        // Skipped lines still advance n, so where matches the file's own numbering.
        if (l.words.empty()) continue;
        // Only blanks precede the first word, so find hits the word itself; "vlan 10" gives rest "
        // 10", blank included.
        size_t first = body.find(l.words[0]) + l.words[0].size();
        l.rest = body.substr(first);
        lines.push_back(l);
    }
    return true;
}

bool conf_known(const std::string &word) {
    for (const char *s : kStatements)
        if (word == s) return true;
    return false;
}

std::string conf_unknown(const confLine &l) {
    std::string known;
    for (const char *s : kStatements) known += std::string(known.empty() ? "" : ", ") + s;
    return l.where + ": unknown statement '" + l.words[0] + "' (known: " + known + ")";
}

std::string conf_port_item(const confLine &l, const char *key) {
    std::string prefix = std::string(key) + "=";
    // The first match wins, and "mtu=" returns the same empty string as no item.
    for (size_t i = 2; i < l.words.size(); i++)
        if (l.words[i].compare(0, prefix.size(), prefix) == 0) return l.words[i].substr(prefix.size());
    return "";
}
