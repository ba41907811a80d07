// Control-plane policing: every own address of the router gets flowspec
// rules in its VRF, one per class of traffic (ICMP, UDP, TCP, the rest),
// each with a policer of its own. So a flood of one class toward one
// address is cut down in the data plane before it is punted, and the other
// classes and the other addresses keep their share of the punt path.
// (ARP is no IP and the data plane polices it nowhere; a port's ingress
// QoS list would police per port but punts every fragment the port
// routes, so per class and address is what it offers.)
#include <cstring>

#include "copp.h"
#include "model.h"

namespace cp {

const char *const kCoppClassNames[COPP_CLASSES] = {"icmp", "udp", "tcp", "other"};

// Rules of one address sit together: seq = 4 * slot + class, the catch-all
// of other protocols last.
void model::copp_rules(const prefixKey &k, int slot, bool del) {
    ipAddr a;
    a.fam = k.fam;
    memcpy(a.b, k.a, 16);
    std::string at = ip_text(a);
    const char *any = k.fam == 4 ? "0.0.0.0" : "::";
    const char *all = k.fam == 4 ? "255.255.255.255" : "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    const int proto[COPP_CLASSES] = {k.fam == 4 ? 1 : 58, 17, 6, 0};
    for (int c = 0; c < COPP_CLASSES; c++) {
        long rate = cfg->coppRate[c];
        // A class left unpoliced beside a policed catch-all still needs
        // its rule, a deny (flowspec passes what a non-permit rule
        // matches, unpoliced): without it the class would fall to the
        // catch-all of other protocols below. The configuration is fixed,
        // so a class never changes between the forms.
        if (rate < 0 && (proto[c] == 0 || cfg->coppRate[COPP_CLASSES - 1] < 0)) continue;
        // Bytes per 100 ms: the data plane's refill period.
        long perTick = rate < 0 ? 0 : (rate + 9) / 10;
        cmd("flowspec%d %s %d 0 %ld 100 %d %s %d %d %s %s %s %s 0 0 0 0 0 0 0 0 0 0", k.fam, del ? "del" : "add", k.vrf,
            perTick, 4 * slot + c, rate < 0 ? "deny" : "permit", proto[c], proto[c] ? 255 : 0, any, any, at.c_str(),
            all);
    }
}

void model::copp_address(const prefixKey &k, bool add) {
    auto it = coppSlot.find(k);
    if (add) {
        if (it != coppSlot.end()) return;
        int slot;
        if (!coppFree.empty()) {
            slot = coppFree.back();
            coppFree.pop_back();
        } else {
            slot = coppNext++;
        }
        coppSlot.emplace(k, slot);
        copp_rules(k, slot, false);
        return;
    }
    if (it == coppSlot.end()) return;
    copp_rules(k, it->second, true);
    coppFree.push_back(it->second);
    coppSlot.erase(it);
}

bool is_neighbour_discovery(const uint8_t *eth, size_t len) {
    if (len < 14) return false;
    if (eth[12] == 0x08 && eth[13] == 0x06) return true;
    const size_t icmp = 14 + 40;
    return len > icmp && eth[12] == 0x86 && eth[13] == 0xdd && (eth[14] >> 4) == 6 && eth[14 + 6] == 58 &&
           eth[icmp] >= 133 && eth[icmp] <= 137;
}

bool nd_police(ndPolicer &p, int port, double now) {
    if (p.rate < 0) return true;
    auto [it, fresh] = p.ports.try_emplace(port, ndPolicer::bucket{p.rate, now});
    ndPolicer::bucket &b = it->second;
    if (!fresh) {
        b.tokens += (now - b.at) * p.rate;
        if (b.tokens > p.rate) b.tokens = p.rate;
        b.at = now;
    }
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return true;
    }
    p.dropped++;
    return false;
}

}  // namespace cp
