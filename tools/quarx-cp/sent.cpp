/*
 * Records each command for quarx under the prefix or neighbour it concerns, and audits that record
 * against the model. sent_note files a line under a key; sent_audit_begin lists the keys of both
 * sides, and sent_audit_step builds the command the model wants now for each and compares it with
 * the record. Where they differ, the model is asked to refresh the entry. Neighbours come last,
 * once the prefix keys are used up.
 */
#include "sent.h"

#include <arpa/inet.h>

#include <cstring>

namespace cp {

constexpr size_t kExamples = 8;

// Both sides of a comparison must hash the same text, byte for byte, without a newline.
static uint64_t line_hash(const char *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ (uint8_t)p[i]) * 1099511628211ull;
    return h;
}

static bool make_key(int fam, const char *addr, long len, long vrf, prefixKey &k) {
    // Padding and the bytes an IPv4 address leaves unused are zeroed too, so equal prefixes give
    // equal bytes.
    memset(&k, 0, sizeof(k));
    if (inet_pton(fam == 6 ? AF_INET6 : AF_INET, addr, k.a) != 1) return false;
    k.vrf = (int32_t)vrf;
    k.fam = (uint8_t)fam;
    k.len = (uint8_t)len;
    return true;
}

// Matches hosts in fe80::/10: fe80::1/128 is left out, fec0::1/128 is not.
static bool link_local_host(const prefixKey &k) {
    // Link-local neighbours of several links share one host route, which
    // none of them owns: left out of the comparison.
    return k.fam == 6 && k.len == 128 && k.a[0] == 0xfe && (k.a[1] & 0xc0) == 0x80;
}

void sent_note(sentState &s, const char *line, size_t n) {
    char buf[256];
    if (n >= sizeof(buf)) return;
    memcpy(buf, line, n);
    buf[n] = 0;
    const char *w[8]{};
    int count = 0;
    for (char *save = nullptr, *t = strtok_r(buf, " ", &save); t && count < 8; t = strtok_r(nullptr, " ", &save))
        w[count++] = t;
    if (count < 5) return;
    std::string word = w[0];
    int fam = word.back() == '6' ? 6 : 4;
    word.pop_back();
    bool del = strcmp(w[1], "del") == 0;
    prefixKey k;
    if (word == "neigh" && count >= 8) {
        // The neighbour and, in its VRF, its host route.
        int id = atoi(w[2]);
        if (!make_key(fam, w[3], fam == 6 ? 128 : 32, atol(w[5]), k)) return;
        if (del) {
            s.neighs.erase(id);
            s.prefixes.erase(k);
        } else {
            s.neighs[id] = std::string(line, n);
            s.prefixes[k] = line_hash(line, n);
        }
        return;
    }
    long vrf;
    if (word == "route" && count >= 7) vrf = atol(w[6]);
    else if (word == "myaddr" && count >= 6) vrf = atol(w[5]);
    else if (word == "droproute" && count >= 5) vrf = atol(w[4]);
    else return;
    if (!make_key(fam, w[2], atol(w[3]), vrf, k)) return;
    if (del) s.prefixes.erase(k);
    else s.prefixes[k] = line_hash(line, n);
}

void sent_clear(sentState &s) {
    s.prefixes.clear();
    s.neighs.clear();
}

static bool deleting(const std::string &cmd) { return cmd.find(" del ") != std::string::npos; }

static void differs(sentDiff &d, const std::string &repair) {
    d.differences++;
    if (d.examples.size() < kExamples) d.examples.push_back(repair);
}

static void check_prefix(model &m, sentState &s, sentDiff &d, const prefixKey &k) {
    if (link_local_host(k)) return;
    std::string want = m.desired_prefix(k);
    auto it = s.prefixes.find(k);
    // With nothing on record the model must want a deletion; with a record only the identical
    // command matches, as sent_note erases on a deletion and never stores it.
    bool same = it == s.prefixes.end() ? deleting(want) : it->second == line_hash(want.data(), want.size());
    if (same) return;
    differs(d, want);
    m.refresh_prefix(k);
}

void sent_audit_begin(model &m, sentState &s, sentAuditJob &j) {
    j = sentAuditJob{};
    j.active = true;
    // What quarx was told, then what the model claims that quarx was not told.
    j.keys.reserve(s.prefixes.size());
    // The keys are copied, so the map may change between steps; check_prefix looks up both sides
    // afresh.
    for (auto &[k, h] : s.prefixes) j.keys.push_back(k);
    auto untold = [&](const prefixKey &k) {
        if (!s.prefixes.count(k)) j.keys.push_back(k);
    };
    for (auto &[k, r] : m.routes) untold(k);
    for (auto &[k, n] : m.own) untold(k);
    for (int vrf : m.vrfsSetUp)
        for (auto &k : model::setup_prefixes(vrf)) untold(k);
}

bool sent_audit_step(model &m, sentState &s, sentAuditJob &j, size_t budget) {
    if (!j.active) return true;
    for (; j.at < j.keys.size() && budget > 0; j.at++, budget--) check_prefix(m, s, j.diff, j.keys[j.at]);
    if (j.at < j.keys.size()) return false;
    std::unordered_map<int, bool> ids;
    for (auto &[nk, v] : m.neighs) {
        ids[v.id] = true;
        std::string want = m.desired_neigh(nk, v);
        auto it = s.neighs.find(v.id);
        if (it != s.neighs.end() && it->second == want) continue;
        differs(j.diff, want);
        m.refresh_neigh(nk, v);
        prefixKey hk;
        ipAddr a;
        a.fam = nk.fam;
        memcpy(a.b, nk.a, 16);
        // sent_note files a neighbour line under its host route as well, so that prefix is
        // compared once the neighbour has been refreshed.
        if (make_key(nk.fam, ip_text(a).c_str(), nk.fam == 6 ? 128 : 32, nk.vrf, hk)) check_prefix(m, s, j.diff, hk);
    }
    // Gathered first, so that no deletion can erase from s.neighs while the loop walks it.
    std::vector<std::string> gone;
    for (auto &[id, line] : s.neighs)
        if (!ids.count(id)) gone.push_back(line);
    for (auto &line : gone) {
        std::string del = line;
        del.replace(del.find(" add "), 5, " del ");
        differs(j.diff, del);
        m.send_line(del);
    }
    j.active = false;
    // Assigning an empty vector gives the memory back, which clear() would keep.
    j.keys = std::vector<prefixKey>();
    return true;
}

sentDiff sent_audit(model &m, sentState &s) {
    sentAuditJob j;
    sent_audit_begin(m, s, j);
    while (!sent_audit_step(m, s, j, SIZE_MAX)) {}
    return j.diff;
}

}  // namespace cp
