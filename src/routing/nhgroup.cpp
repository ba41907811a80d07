// Next-hop groups: the command and the writer's bucket table.
#include "routing/nhgroup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "routing/neighbours.h"

table_head nhgroup_table = {sizeof(nhgroup_entry), 1, nullptr, 0, 0};

bool nhgroup_on_port(int32_t id, int port) {
    const nhgroup_entry *g = table_get1<nhgroup_entry>(&nhgroup_table, id);
    if (g == nullptr) return false;
    for (int i = 0; i < g->members; i++) {
        neigh_entry *nb = neigh_find(g->nexthop[i]);
        if (nb != nullptr && ld_rlx(nb->aclport) == port) return true;
    }
    return false;
}

// Each member's share of the buckets is N * weight / W for the total
// weight W; a member holds its share rounded down or up (lo, hi), and
// every member holds at least lo. Kept first: each old bucket whose
// member is still there, while that member is below hi. Then, only when
// the buckets left free cannot lift every member to lo, members above lo
// give up one bucket each. The free buckets go one by one to the member
// furthest below its share, which fills members below lo first and, in a
// new group, interleaves the members.
void nhgroup_fill(const nhgroup_entry *old, nhgroup_entry *g) {
    const int n = g->members;
    if (n == 0) {
        memset(g->bucket, 0, sizeof g->bucket);
        return;
    }
    int64_t total = 0;
    for (int i = 0; i < n; i++) total += g->weight[i];
    int lo[kGroupMembers], hi[kGroupMembers], count[kGroupMembers] = {};
    for (int i = 0; i < n; i++) {
        int64_t share = (int64_t)kGroupBuckets * g->weight[i];
        lo[i] = (int)(share / total);
        hi[i] = lo[i] + (share % total != 0 ? 1 : 0);
    }
    int owner[kGroupBuckets];
    int freeCount = 0;
    for (int b = 0; b < kGroupBuckets; b++) {
        owner[b] = -1;
        if (old != nullptr && old->members > 0) {
            for (int i = 0; i < n; i++)
                if (g->nexthop[i] == old->bucket[b]) {
                    if (count[i] < hi[i]) owner[b] = i;
                    break;
                }
        }
        if (owner[b] >= 0) count[owner[b]]++;
        else freeCount++;
    }
    int need = 0;
    for (int i = 0; i < n; i++) need += count[i] < lo[i] ? lo[i] - count[i] : 0;
    for (int b = kGroupBuckets - 1; b >= 0 && freeCount < need; b--) {
        int i = owner[b];
        if (i < 0 || count[i] <= lo[i]) continue;
        owner[b] = -1;
        count[i]--;
        freeCount++;
    }
    for (int b = 0; b < kGroupBuckets; b++) {
        if (owner[b] < 0) {
            // Furthest below its share: the largest N*w - count*W.
            int best = -1;
            int64_t bestGap = 0;
            for (int i = 0; i < n; i++) {
                if (count[i] >= hi[i]) continue;
                int64_t gap = (int64_t)kGroupBuckets * g->weight[i] - (int64_t)count[i] * total;
                if (best < 0 || gap > bestGap) best = i, bestGap = gap;
            }
            owner[b] = best;
            count[best]++;
        }
        g->bucket[b] = g->nexthop[owner[b]];
    }
}

namespace {

// NEIGHBOUR or NEIGHBOUR:WEIGHT, decimal. False for a token that is no
// member: no digits, anything after them but a weight, a weight below 1.
bool read_member(const char *tok, int32_t *nexthop, int32_t *weight) {
    char *end;
    errno = 0;
    long id = strtol(tok, &end, 10);
    if (end == tok || errno != 0 || id < 0 || id > INT32_MAX) return false;
    long w = 1;
    if (*end == ':') {
        const char *p = end + 1;
        w = strtol(p, &end, 10);
        if (end == p || errno != 0) return false;
    }
    if (*end != 0 || w < 1) return false;
    *nexthop = (int32_t)id;
    *weight = (int32_t)(w > kGroupMaxWeight ? kGroupMaxWeight : w);
    return true;
}

}  // namespace

// nhgroup OP ID MEMBER...: the whole member list every time; a neighbour
// named twice holds the sum of its weights.
QX_CMD(nhgroup) {
    int32_t id = arg_int(arg[2]);
    if (id < kGroupFirst) return 0;
    if (del) {
        table_del(&nhgroup_table, &id);
        return 0;
    }
    static nhgroup_entry g;
    memset(&g, 0, sizeof g);
    g.id = id;
    for (int t = 3; t < QX_MAX_TOKENS && arg[t][0] != 0; t++) {
        int32_t nh, w;
        if (!read_member(arg[t], &nh, &w)) continue;
        int i = 0;
        while (i < g.members && g.nexthop[i] != nh) i++;
        if (i == g.members) {
            if (g.members == kGroupMembers) continue;
            g.members++;
            g.nexthop[i] = nh;
        }
        int64_t sum = (int64_t)g.weight[i] + w;
        g.weight[i] = (int32_t)(sum > kGroupMaxWeight ? kGroupMaxWeight : sum);
    }
    nhgroup_fill(table_get1<nhgroup_entry>(&nhgroup_table, id), &g);
    table_add(&nhgroup_table, &g);
    return 0;
}
