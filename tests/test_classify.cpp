// Compiled rule lists against the rule walk: random rule sets of both
// families (wildcards, exact values, prefixes, aligned port ranges, odd
// masks, rules that can never match) and random keys must give the rule
// search_ace gives on a copy of the list, and leave the same counters, as
// the list is built at once, changed rule by rule or loaded in a burst of
// commands (compiled at the burst's end); and through the data path, the
// same frames forwarded and punted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "control/session.h"
#include "policy/acl.h"
#include "policy_frames.h"
#include "runtime/quiesce.h"
#include "runtime/retire.h"

using namespace pol;

namespace {

template <class E>
constexpr bool kV6 = std::is_array_v<decltype(E::srcAddr)>;

using rng_t = std::mt19937_64;

uint32_t rnd(rng_t &g, uint32_t bound) { return (uint32_t)(g() % bound); }

uint32_t prefix_mask(int len) { return len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~0u << (32 - len); }

// A field's mask: none, exact, a prefix of the field's width (an aligned
// range), or a scattered one; sometimes with bits above the width.
uint32_t field_mask(rng_t &g, int width, int constrain) {
    if ((int)rnd(g, 100) >= constrain) return 0;
    uint32_t full = width >= 32 ? 0xffffffffu : (1u << width) - 1;
    switch (rnd(g, 6)) {
        case 0:
        case 1: return full;
        case 2:
        case 3: return prefix_mask(32 - width + 1 + (int)rnd(g, width)) & full;  // a range of ports, tos, ...
        case 4: return (uint32_t)g() & full;
        default: return (uint32_t)g();
    }
}

template <class E>
struct ruleGen {
    // How often each field is constrained, in percent: the shape of the set.
    int pProto, pPorts, pOther, pSrc, pDst;
};

template <class E>
void set_addr(rng_t &g, int p, uint32_t *val, uint32_t *mask) {
    constexpr int n = kV6<E> ? 4 : 1;
    for (int w = 0; w < n; w++) val[w] = mask[w] = 0;
    if ((int)rnd(g, 100) >= p) return;
    int len = (int)rnd(g, 32 * n + 1);
    bool odd = rnd(g, 10) == 0;
    for (int w = 0; w < n; w++) {
        mask[w] = odd ? (uint32_t)g() : prefix_mask(len - 32 * w);
        // Few distinct leading words, so that keys from one rule meet others.
        val[w] = (w == 0 ? (uint32_t)(0xc0000000u | rnd(g, 64) << 20 | rnd(g, 1u << 20)) : (uint32_t)g()) & mask[w];
    }
}

template <class E>
uint32_t *words(uint32_t &a) {
    return &a;
}
template <class E>
uint32_t *words(uint32_t (&a)[4]) {
    return a;
}

template <class E>
E make_rule(rng_t &g, const ruleGen<E> &s, int seq) {
    E r{};
    r.seq = seq;
    r.act = (int)rnd(g, 3);
    r.actTarget = (int)rnd(g, 100);
    auto pick = [&](int32_t &v, int32_t &m, int width, int p, uint32_t domain) {
        m = (int32_t)field_mask(g, width, p);
        v = (int32_t)(rnd(g, domain) & (uint32_t)m);
    };
    static const uint32_t protos[] = {6, 17, 1, 58, 47};
    r.protoMask = (int32_t)((int)rnd(g, 100) < s.pProto ? (rnd(g, 4) ? 0xff : field_mask(g, 8, 100)) : 0);
    r.proto = (int32_t)(protos[rnd(g, 5)] & (uint32_t)r.protoMask);
    pick(r.srcPort, r.srcPortMask, 16, s.pPorts / 2, 1u << 16);
    pick(r.dstPort, r.dstPortMask, 16, s.pPorts, 1u << 16);
    pick(r.tos, r.tosMask, 8, s.pOther, 256);
    pick(r.flow, r.flowMask, kV6<E> ? 20 : 16, s.pOther, kV6<E> ? 1u << 20 : 1u << 16);
    pick(r.sgt, r.sgtMask, 16, s.pOther, 64);
    set_addr<E>(g, s.pSrc, words<E>(r.srcAddr), words<E>(r.srcMask));
    set_addr<E>(g, s.pDst, words<E>(r.dstAddr), words<E>(r.dstMask));
    // A few rules that can never match: a value bit outside the mask.
    if (rnd(g, 50) == 0) r.tos = (int32_t)((uint32_t)r.tos | (~(uint32_t)r.tosMask & 0x80u));
    return r;
}

// A key inside a rule (its free bits random), sometimes one bit off a
// constrained field of it, or wholly random.
template <class E>
E make_key(rng_t &g, const std::vector<E> &rules) {
    E k{};
    auto fill = [&](int32_t &kv, int32_t v, int32_t m, uint32_t domain) {
        kv = (int32_t)(((uint32_t)v & (uint32_t)m) | (rnd(g, domain) & ~(uint32_t)m));
    };
    const E *r = nullptr;
    E none{};
    if (!rules.empty() && rnd(g, 4) != 0) r = &rules[rnd(g, (uint32_t)rules.size())];
    else r = &none;
    fill(k.proto, r->proto, r->protoMask, 256);
    fill(k.srcPort, r->srcPort, r->srcPortMask, 1u << 16);
    fill(k.dstPort, r->dstPort, r->dstPortMask, 1u << 16);
    fill(k.tos, r->tos, r->tosMask, 256);
    fill(k.flow, r->flow, r->flowMask, kV6<E> ? 1u << 20 : 1u << 16);
    fill(k.sgt, r->sgt, r->sgtMask, 64);
    constexpr int n = kV6<E> ? 4 : 1;
    uint32_t *ks = words<E>(k.srcAddr), *kd = words<E>(k.dstAddr);
    const uint32_t *rs = words<E>(const_cast<E *>(r)->srcAddr), *rsm = words<E>(const_cast<E *>(r)->srcMask);
    const uint32_t *rd = words<E>(const_cast<E *>(r)->dstAddr), *rdm = words<E>(const_cast<E *>(r)->dstMask);
    for (int w = 0; w < n; w++) {
        uint32_t free0 = w == 0 ? (0xc0000000u | rnd(g, 64) << 20 | rnd(g, 1u << 20)) : (uint32_t)g();
        uint32_t free1 = w == 0 ? (0xc0000000u | rnd(g, 64) << 20 | rnd(g, 1u << 20)) : (uint32_t)g();
        ks[w] = (rs[w] & rsm[w]) | (free0 & ~rsm[w]);
        kd[w] = (rd[w] & rdm[w]) | (free1 & ~rdm[w]);
    }
    if (rnd(g, 3) == 0) {
        // One bit off: a near miss of the rule it came from.
        uint32_t *all[] = {
            (uint32_t *)&k.proto, (uint32_t *)&k.srcPort, (uint32_t *)&k.dstPort, (uint32_t *)&k.tos, ks, kd + n - 1};
        *all[rnd(g, 6)] ^= 1u << rnd(g, 16);
    }
    return k;
}

template <class E>
int ref_matcher(void *key, void *rule) {
    if constexpr (kV6<E>) return acl6_matcher(key, rule);
    else return acl4_matcher(key, rule);
}

// A port's list (compiled) beside a plain list of the same rules (walked by
// search_ace, never compiled: no list command touches it).
template <class E>
struct twin {
    table_head *list;
    table_head ref{};

    explicit twin(int port) {
        list = port_list_of(port);
        table_initOrdered(&ref, sizeof(E), 1);
    }
    static table_head *port_list_of(int port) {
        th_cmd(std::string(kV6<E> ? "inacl6" : "inacl4") + " del " + std::to_string(port) + " 0");
        port2vrf_entry *p = port_rec(port);
        return kV6<E> ? &p->inacl6 : &p->inacl4;
    }
    void add(E r) {
        acl_store(list, r, 0);
        table_add(&ref, &r);
    }
    void del(int seq) {
        E r{};
        r.seq = seq;
        acl_store(list, r, 1);
        table_del(&ref, &seq);
    }
    // The compiled answer and the walk's for one key, both counting.
    void check(const E &k, int bytes, int step) {
        E *got = acl_first(list, k, bytes);
        E *want = static_cast<E *>(search_ace(&ref, const_cast<E *>(&k), ref_matcher<E>, bytes));
        ASSERT_EQ(got ? got->seq : -1, want ? want->seq : -1) << "step " << step;
    }
    void same_counters() {
        foldCounters();
        std::vector<void *> a, b;
        table_snapshot(list, a);
        table_snapshot(&ref, b);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            E *x = static_cast<E *>(a[i]), *y = static_cast<E *>(b[i]);
            ASSERT_EQ(x->seq, y->seq);
            EXPECT_EQ(x->packets, y->packets) << "rule " << x->seq;
            EXPECT_EQ(x->bytes, y->bytes) << "rule " << x->seq;
        }
    }
};

// Rules a lookup of tab may try one by one: the tail beside a tree that
// describes the list as it stands, or else the whole list (walked).
long linear_part(table_head *tab) {
    clsFigures f{};
    if (cls_figures(tab, &f) && f.current) return f.added + f.gone;
    return table_count(tab);
}

// Whether tab is compiled with nothing beside its tree.
bool compiled_whole(table_head *tab) {
    clsFigures f{};
    return cls_figures(tab, &f) && f.current && f.added == 0 && f.gone == 0 && f.rules == table_count(tab);
}

// Whether tab is compiled as a list may be once its burst ended: a tree,
// with at most the few rules a burst may leave beside it.
bool compiled_at_rest(table_head *tab) {
    clsFigures f{};
    return cls_figures(tab, &f) && f.current && f.added + f.gone <= kClsIdleTail;
}

const ruleGen<acl4_entry> kShapes4[] = {
    {60, 50, 10, 70, 90},  // firewall-like: addresses, protocol, ports
    {30, 30, 30, 30, 30},  // every field now and then
    {100, 100, 50, 0, 0},  // ports and protocol only
};

template <class E>
ruleGen<E> shape(int i) {
    const ruleGen<acl4_entry> &s = kShapes4[i % 3];
    return ruleGen<E>{s.pProto, s.pPorts, s.pOther, s.pSrc, s.pDst};
}

// Whole sets: rules loaded straight into the list table and compiled once
// (as after a burst of commands), then many keys.
template <class E>
void whole_sets(uint64_t seed) {
    rng_t g(seed);
    const int sizes[] = {1, 12, 40, 300, 2000, 10000};
    int round = 0;
    for (int n : sizes) {
        for (int sh = 0; sh < 3; sh++, round++) {
            SCOPED_TRACE("set " + std::to_string(round) + ", " + std::to_string(n) + " rules");
            th_setup(4, 3);
            twin<E> t(1);
            std::vector<int> seqs(n);
            for (int i = 0; i < n; i++) seqs[i] = 1 + i * 3 + (int)rnd(g, 3);
            std::shuffle(seqs.begin(), seqs.end(), g);
            std::vector<E> rules;
            for (int i = 0; i < n; i++) {
                rules.push_back(make_rule<E>(g, shape<E>(sh), seqs[i]));
                table_add(t.list, &rules.back());
                table_add(&t.ref, &rules.back());
            }
            cls_update(t.list, static_cast<E *>(nullptr));
            clsFigures f;
            if (n >= 40) {
                ASSERT_TRUE(cls_figures(t.list, &f)) << "a list this long is compiled";
            }
            int keys = n >= 2000 ? 3000 : 1500;
            for (int i = 0; i < keys; i++) {
                t.check(make_key<E>(g, rules), 40 + i % 1400, i);
                if (::testing::Test::HasFatalFailure()) return;
            }
            t.same_counters();
        }
    }
}

TEST(ClassifyWhole, Ipv4SetsAgreeWithTheWalk) { whole_sets<acl4_entry>(11); }
TEST(ClassifyWhole, Ipv6SetsAgreeWithTheWalk) { whole_sets<acl6_entry>(12); }

// Changes one at a time: adds, replacements (same seq), deletes, deletes
// of absent rules, deletes of the catch-alls that end leaves; keys after
// each, so that every header between two rebuilds is looked through, the
// bursts between the controller's pauses short and long.
template <class E>
void changes(uint64_t seed) {
    rng_t g(seed);
    for (int sh = 0; sh < 3; sh++) {
        th_setup(4, 3);
        twin<E> t(2);
        std::vector<E> rules;
        std::map<int, E> live;
        for (int step = 0; step < 700; step++) {
            int op = (int)rnd(g, 10);
            if (step < 150 || op < 5) {
                E r = make_rule<E>(g, shape<E>(sh), 1 + (int)rnd(g, 600));
                // Now and then a catch-all, which ends the leaves it reaches.
                if (rnd(g, 15) == 0) {
                    E all{};
                    all.seq = r.seq;
                    all.act = r.act;
                    r = all;
                }
                t.add(r);
                live[r.seq] = r;
            } else if (op < 9 && !live.empty()) {
                auto it = live.begin();
                std::advance(it, rnd(g, (uint32_t)live.size()));
                t.del(it->first);
                live.erase(it);
            } else {
                t.del(1000 + (int)rnd(g, 100));  // absent
            }
            rules.clear();
            for (auto &kv : live) rules.push_back(kv.second);
            for (int i = 0; i < 12; i++) {
                t.check(make_key<E>(g, rules), 60 + i, step);
                if (::testing::Test::HasFatalFailure()) return;
            }
            // Now and then the controller pauses: the list is compiled
            // and the next changes go into a header beside the new tree.
            if (rnd(g, 25) == 0) flushCommands();
        }
        t.same_counters();
    }
}

TEST(ClassifyChanges, Ipv4RuleByRuleAgreesWithTheWalk) { changes<acl4_entry>(21); }
TEST(ClassifyChanges, Ipv6RuleByRuleAgreesWithTheWalk) { changes<acl6_entry>(22); }

// Twenty rules, a compiled list: rule s * 10 denies TCP to port s.
void deny_ports_1_to_20(twin<acl4_entry> &t) {
    for (int s = 1; s <= 20; s++) {
        acl4_entry r{};
        r.seq = s * 10;
        r.act = kActDeny;
        r.proto = 6;
        r.protoMask = 255;
        r.dstPort = s;
        r.dstPortMask = 0xffff;
        t.add(r);
    }
    flushCommands();
    ASSERT_TRUE(compiled_whole(t.list));
}

// A list changed behind the list commands' back (the table functions) is
// no longer described by its compiled form: the walk answers until the
// next compile.
TEST(ClassifyChanges, ListChangedDirectlyIsWalked) {
    th_setup(4, 3);
    twin<acl4_entry> t(1);
    deny_ports_1_to_20(t);
    acl4_entry k{};
    k.proto = 6;
    k.dstPort = 7;
    EXPECT_EQ(acl_first(t.list, k, 1)->seq, 70);
    acl4_entry first{};
    first.seq = 5;
    table_add(t.list, &first);
    EXPECT_EQ(acl_first(t.list, k, 1)->seq, 5);
}

// A compiled list dropped, or cut below the length worth a tree, loses its
// compiled form: readers walk the rules that are left and never meet a
// deleted one, or freed memory, through the tree that held them.
TEST(ClassifyChanges, ListCutShortIsWalkedAgain) {
    th_setup(4, 3);
    twin<acl4_entry> t(1);
    deny_ports_1_to_20(t);
    clsFigures f;
    ASSERT_TRUE(cls_figures(t.list, &f));
    acl4_entry k{};
    k.proto = 6;
    k.dstPort = 7;
    EXPECT_EQ(acl_first(t.list, k, 1)->seq, 70);
    // Dropped by hand and its memory handed back: the index in place must
    // not lead a reader there.
    cls_drop(t.list);
    retire_reclaim();
    EXPECT_FALSE(cls_figures(t.list, &f));
    EXPECT_EQ(acl_first(t.list, k, 1)->seq, 70);
    t.add(acl4_entry{});  // seq 0, permit all: compiled afresh at the burst's end
    flushCommands();
    ASSERT_TRUE(cls_figures(t.list, &f));
    EXPECT_EQ(acl_first(t.list, k, 1)->seq, 0);
    t.del(0);
    for (int s = 7; s <= 20; s++)
        if (s != 9) t.del(s * 10);
    EXPECT_FALSE(cls_figures(t.list, &f)) << "seven rules are walked";
    EXPECT_EQ(acl_first(t.list, k, 1), nullptr);
    k.dstPort = 9;
    EXPECT_EQ(acl_first(t.list, k, 1)->seq, 90);
}

// A port record replaced by a copy (its mode changed) hands its lists'
// indexes to the copy: their compiled forms follow the new heads, and the
// registry's sweeps, which retire what dead heads kept, leave them alone.
TEST(ClassifyChanges, ListsOfAReplacedPortRecordKeepTheirCompiledForm) {
    th_setup(4, 3);
    table_head *old;
    {
        twin<acl4_entry> t(1);
        deny_ports_1_to_20(t);
        old = t.list;
    }
    th_cmd("portvrf add 1 7");
    table_head *list = &port_rec(1)->inacl4;
    ASSERT_NE(list, old) << "the mode change publishes a new record";
    clsFigures f;
    EXPECT_TRUE(cls_figures(list, &f)) << "the form moved with the list";
    EXPECT_FALSE(cls_figures(old, &f));
    // A port deleted with its compiled list leaves a dead head; compiled
    // lists on other ports until a sweep has dropped it (the registry
    // shrinks).
    {
        twin<acl4_entry> gone(3);
        deny_ports_1_to_20(gone);
    }
    th_cmd("portvrf del 3 0");
    ASSERT_EQ(port_rec(3), nullptr);
    bool swept = false;
    for (int port = 10; port < 600 && !swept; port++) {
        long before = table_count(&clsReg_table);
        twin<acl4_entry> other(port);
        deny_ports_1_to_20(other);
        swept = table_count(&clsReg_table) <= before;
    }
    ASSERT_TRUE(swept);
    retire_reclaim();
    EXPECT_TRUE(cls_figures(list, &f));
    acl4_entry k{};
    k.proto = 6;
    k.dstPort = 7;
    EXPECT_EQ(acl_first(list, k, 1)->seq, 70);
    k.dstPort = 21;
    EXPECT_EQ(acl_first(list, k, 1), nullptr);
}

// A rule of TCP to one destination port.
acl4_entry tcp_rule(int seq, int port) {
    acl4_entry r{};
    r.seq = seq;
    r.proto = 6;
    r.protoMask = 255;
    r.dstPort = port;
    r.dstPortMask = 0xffff;
    return r;
}

// Packet threads looking up in a port's list, rule 5000 for TCP to port
// 4242 in it, while write changes the list, never touching rule 5000 nor
// adding another rule for that port: the TCP key always finds rule 5000,
// the same port over UDP never finds a rule, and rule 5000's counter ends
// at exactly the lookups of the TCP key.
void readers_during(const std::function<void(table_head *)> &write) {
    int nreaders = th_reader_threads(3);
    if (nreaders == 0) GTEST_SKIP() << "needs a CPU beside the writer";
    th_setup(4, 3);
    table_head *list = twin<acl4_entry>::port_list_of(1);
    acl4_entry stable = tcp_rule(5000, 4242);
    acl_store(list, stable, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> looked{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < nreaders; t++)
        readers.emplace_back([&] {
            acl4_entry hit{}, miss{};
            hit.proto = 6;
            hit.dstPort = 4242;
            miss.proto = 17;
            miss.dstPort = 4242;
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                reader_enter();
                acl4_entry *r = acl_first(list, hit, 100);
                if (r == nullptr || r->seq != 5000) wrong.fetch_add(1);
                if (acl_first(list, miss, 100) != nullptr) wrong.fetch_add(1);
                reader_leave();
                n++;
            }
            looked.fetch_add(n);
        });
    write(list);
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    foldCounters();
    EXPECT_EQ(rule<acl4_entry>(*list, 5000)->packets, looked.load());
}

// Rules changed one at a time (headers replaced, trees rebuilt and retired
// at the end of each burst of 40 changes).
TEST(ClassifyChanges, ReadersDuringChangesSeeEveryAnswerExactly) {
    rng_t g(41);
    std::vector<int> present;
    // Rules of other ports before and after the stable one, added and
    // deleted: a list of 100 to 400 rules.
    readers_during([&](table_head *list) {
        auto add = [&] {
            acl4_entry r = tcp_rule(1 + (int)rnd(g, 9999), 1 + (int)rnd(g, 4000));
            if (r.seq == 5000) return;
            acl_store(list, r, 0);
            present.push_back(r.seq);
        };
        for (int op = 0; op < 3000; op++) {
            if (present.size() < 100 || (present.size() < 400 && rnd(g, 2))) {
                add();
            } else {
                size_t i = rnd(g, (uint32_t)present.size());
                acl4_entry r{};
                r.seq = present[i];
                acl_store(list, r, 1);
                present[i] = present.back();
                present.pop_back();
            }
            if (op % 40 == 39) flushCommands();
        }
    });
}

// ---------------------------------------------------------------- bursts

// One burst of list changes, as a controller loading a list sends them:
// mostly rules appended in seq order, some put in between, replaced or
// deleted, now and then a catch-all (which ends leaves, so that deleting
// it rebuilds). The list is never compiled by a pause in the middle. At
// every step what a lookup may try linearly stays within the bound, and
// the answers are the walk's; after the burst's end the list is compiled
// whole, and the counters are the walk's.
template <class E>
void burst(uint64_t seed) {
    rng_t g(seed);
    th_setup(4, 3);
    twin<E> t(1);
    std::map<int, E> live;
    std::vector<E> rules;
    const int kOps = 2 * kClsTail + 700;
    int next = 10;
    long longest = 0;
    for (int op = 0; op < kOps; op++) {
        int what = (int)rnd(g, 20);
        if (what < 2 && !live.empty()) {
            auto it = live.begin();
            std::advance(it, rnd(g, (uint32_t)live.size()));
            t.del(it->first);
            live.erase(it);
        } else {
            int seq = what < 4 && !live.empty() ? 1 + (int)rnd(g, (uint32_t)next) : (next += 10);
            E r = make_rule<E>(g, shape<E>(op % 3), seq);
            if (rnd(g, 40) == 0) {
                E all{};
                all.seq = seq;
                all.act = r.act;
                r = all;
            }
            t.add(r);
            live[seq] = r;
        }
        long lin = linear_part(t.list);
        longest = std::max(longest, lin);
        ASSERT_LE(lin, kClsTail) << "op " << op << ": a lookup would try " << lin << " rules one by one";
        if (op % 8 == 0) {
            rules.clear();
            for (auto &kv : live) rules.push_back(kv.second);
            for (int i = 0; i < 4; i++) {
                t.check(make_key<E>(g, rules), 40 + op % 900, op);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    // The bound was reached (the burst is long enough to need it), and the
    // burst left work for its end.
    EXPECT_GT(longest, kClsTail / 2);
    ASSERT_GT(linear_part(t.list), 0);
    ASSERT_FALSE(compiled_whole(t.list));
    flushCommands();
    ASSERT_TRUE(compiled_at_rest(t.list)) << "the burst's end compiles the list";
    rules.clear();
    for (auto &kv : live) rules.push_back(kv.second);
    for (int i = 0; i < 1500; i++) {
        t.check(make_key<E>(g, rules), 64 + i, kOps + i);
        if (::testing::Test::HasFatalFailure()) return;
    }
    t.same_counters();
}

TEST(ClassifyBurst, Ipv4BurstStaysBoundedAndEndsCompiled) { burst<acl4_entry>(51); }
TEST(ClassifyBurst, Ipv6BurstStaysBoundedAndEndsCompiled) { burst<acl6_entry>(52); }

// A burst loading a list of thousands of rules (no tree at first, then
// trees rebuilt as the tail fills, headers replaced at every rule), its
// end, and a burst after it.
// A controller that changes one rule now and then: each pause leaves the
// few rules beside the tree (no rebuild of the whole list per change), the
// answers stay the walk's, and the pause after the tail passes its bound
// rebuilds.
TEST(ClassifyBurst, FewChangesAtRestStayBesideTheTree) {
    rng_t g(61);
    th_setup(4, 3);
    twin<acl4_entry> t(1);
    for (int i = 0; i < 300; i++) t.add(tcp_rule(10 * (i + 1), 1000 + i));
    flushCommands();
    ASSERT_TRUE(compiled_whole(t.list));
    std::vector<acl4_entry> rules;
    for (int n = 1; n <= kClsIdleTail + 1; n++) {
        t.add(tcp_rule(10 * (300 + n), 2000 + n));
        flushCommands();
        long tail = linear_part(t.list);
        if (n <= kClsIdleTail) EXPECT_EQ(tail, n) << "change " << n << " rebuilt the list at rest";
        else EXPECT_TRUE(compiled_whole(t.list)) << "a tail past its bound was kept at rest";
        rules.clear();
        std::vector<void *> recs;
        table_snapshot(&t.ref, recs);
        for (void *r : recs) rules.push_back(*static_cast<acl4_entry *>(r));
        for (int i = 0; i < 50; i++) {
            t.check(make_key<acl4_entry>(g, rules), 60, n);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    t.same_counters();
}

TEST(ClassifyBurst, ReadersDuringABurstSeeEveryAnswerExactly) {
    rng_t g(61);
    readers_during([&](table_head *list) {
        // Seqs on both sides of 5000, ports anything but 4242.
        for (int i = 0; i < 3 * kClsTail; i++) {
            int seq = 1 + (int)rnd(g, 9999);
            if (seq == 5000) continue;
            acl4_entry r = tcp_rule(seq, 1 + (int)rnd(g, 4000));
            acl_store(list, r, 0);
        }
        flushCommands();
        EXPECT_TRUE(compiled_at_rest(list));
        for (int i = 0; i < 200; i++) {
            acl4_entry r = tcp_rule(10000 + i, 1 + (int)rnd(g, 4000));
            acl_store(list, r, 0);
        }
        flushCommands();
    });
}

// The command line of tcp_rule on a port's ingress list.
std::string tcp_line(int port, int seq, int dport) {
    return "inacl4 add " + std::to_string(port) + " " + std::to_string(seq) +
           " deny 6 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 " + std::to_string(dport) + " 65535 0 0 0 0 0 0\n";
}

// The command thread's loop over a socket: a burst of rule lines written at
// once is compiled when the loop finds no further line waiting, with no
// other help. The test's thread plays the controller and only reads.
TEST(ClassifyBurst, CommandLoopCompilesWhenTheControllerPauses) {
    th_setup(4, 3);
    table_head *list = twin<acl4_entry>::port_list_of(1);
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    FILE *rx = fdopen(s[1], "r");
    ASSERT_NE(rx, nullptr);
    std::thread loop([&] { cmd_loop(th_ctx(), rx); });
    const int n = kClsTail + 500;
    std::string text;
    for (int i = 1; i <= n; i++) text += tcp_line(1, 10 * i, i);
    for (size_t at = 0; at < text.size();) {
        ssize_t k = write(s[0], text.data() + at, text.size() - at);
        ASSERT_GT(k, 0);
        at += (size_t)k;
    }
    bool done = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !done && std::chrono::steady_clock::now() < end;) {
        reader_enter();
        done = table_count(list) == n && compiled_at_rest(list);
        reader_leave();
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(s[0]);
    loop.join();
    fclose(rx);
    EXPECT_TRUE(done) << "the list was not compiled after the controller paused";
    acl4_entry k{};
    k.proto = 6;
    k.dstPort = 777;
    EXPECT_EQ(acl_first(list, k, 1)->seq, 7770);
}

// A controller that never pauses: the work its commands left is done once
// the burst has gone on long enough, whatever the commands after it are.
TEST(ClassifyBurst, BurstWithoutPauseIsCompiledInTime) {
    th_setup(4, 3);
    for (int i = 1; i <= 100; i++) th_cmd(tcp_line(1, 10 * i, i));
    // (On a busy machine the bound may end the burst while the rules are
    // still being added already: what counts is that it ends.)
    table_head *list = &port_rec(1)->inacl4;
    bool done = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !done && std::chrono::steady_clock::now() < end;) {
        th_cmd("zzword add 1");
        done = compiled_at_rest(list);
    }
    EXPECT_TRUE(done);
}

// A list left for the burst's end whose port record goes before the end
// (a mode command publishes a copy of the record, the lists move with it;
// the old record is freed): the end does not read the freed record, and
// the lists that moved answer as their rules say.
TEST_F(PolicyNet, BurstEndAfterItsListMovedReadsNothingFreed) {
    for (int i = 1; i <= 100; i++) th_cmd(tcp_line(1, 10 * i, 1000 + i));
    th_cmd("inacl4 add 1 2000 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    th_cmd("portvrf add 1 5");
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         retire_pending() > 0 && std::chrono::steady_clock::now() < end;) {
        retire_reclaim();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    th_rx(1, in4(ip4("10.0.0.1", "192.168.0.1", 6, tcp_hdr(5, 1050))));
    th_rx(1, in4(ip4("10.0.0.1", "192.168.0.1", 6, tcp_hdr(5, 80))));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 3) << "denied by rule 500: punted";
    EXPECT_EQ(th.sent[1].port, 2) << "permitted by rule 2000";
}

// A mode command publishes a copy of the port's record, and its lists
// move with it: they are compiled where they are now (not walked rule by
// rule until their next change), and nothing is kept for where they were.
TEST_F(PolicyNet, ListsMovedWithTheirPortStayCompiled) {
    for (int i = 1; i <= 100; i++) th_cmd(tcp_line(1, 10 * i, 1000 + i));
    th_cmd("inacl4 add 1 2000 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    flushCommands();
    table_head *before = &port_rec(1)->inacl4;
    ASSERT_TRUE(compiled_at_rest(before));
    th_cmd("portvrf add 1 5");
    flushCommands();
    table_head *now = &port_rec(1)->inacl4;
    ASSERT_NE(now, before) << "the mode command published a copy";
    EXPECT_TRUE(compiled_at_rest(now)) << "the moved list is walked rule by rule";
    clsFigures f{};
    EXPECT_FALSE(cls_figures(before, &f)) << "a compiled form stays keyed by the old record";
    th_rx(1, in4(ip4("10.0.0.1", "192.168.0.1", 6, tcp_hdr(5, 1050))));
    th_rx(1, in4(ip4("10.0.0.1", "192.168.0.1", 6, tcp_hdr(5, 80))));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 3) << "denied by rule 500: punted";
    EXPECT_EQ(th.sent[1].port, 2) << "permitted by rule 2000";
}

// Through the data path: a port filter of random rules given as commands;
// each frame is forwarded exactly when the walk finds a permit rule for its
// key, punted otherwise (the budget kept full), and counted alike.
TEST_F(PolicyNet, CompiledFilterForwardsWhatTheWalkPermits) {
    rng_t g(31);
    table_head ref{};
    table_initOrdered(&ref, sizeof(acl4_entry), 1);
    std::vector<acl4_entry> rules;
    auto dotted = [](uint32_t a) {
        return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
               "." + std::to_string(a & 255);
    };
    for (int i = 0; i < 60; i++) {
        acl4_entry r{};
        r.seq = 10 * (i + 1);
        r.act = rnd(g, 2) ? kActPermit : kActDeny;
        if (rnd(g, 2)) r.proto = rnd(g, 2) ? 6 : 17, r.protoMask = 255;
        if (rnd(g, 2)) r.dstPort = (int)rnd(g, 8) << 4, r.dstPortMask = 0xfff0;
        if (rnd(g, 2)) r.srcAddr = a4("10.0.0.0") | rnd(g, 4) << 4, r.srcMask = 0xfffffff0;
        if (rnd(g, 3) == 0) r.dstAddr = a4("192.168.0.0") | rnd(g, 4) << 8, r.dstMask = 0xffffff00;
        rules.push_back(r);
        table_add(&ref, &r);
        th_cmd("inacl4 add 1 " + std::to_string(r.seq) + (r.act == kActPermit ? " permit " : " deny ") +
               std::to_string(r.proto) + " " + std::to_string(r.protoMask) + " " + dotted(r.srcAddr) + " " +
               dotted(r.srcMask) + " " + dotted(r.dstAddr) + " " + dotted(r.dstMask) + " 0 0 " +
               std::to_string(r.dstPort) + " " + std::to_string(r.dstPortMask) + " 0 0 0 0 0 0");
    }
    for (int i = 0; i < 400; i++) {
        int proto = rnd(g, 2) ? 6 : 17, sp = 1000 + (int)rnd(g, 100), dp = (int)rnd(g, 160);
        std::string src = "10.0.0." + std::to_string(rnd(g, 80)), dst = "192.168." + std::to_string(rnd(g, 5)) + ".1";
        bytes ip = proto == 6 ? ip4(src, dst, 6, tcp_hdr(sp, dp)) : ip4(src, dst, 17, udp_hdr(sp, dp, hx("0102")));
        acl4_entry k{};
        k.srcAddr = a4(src.c_str());
        k.dstAddr = a4(dst.c_str());
        k.proto = proto;
        k.srcPort = sp;
        k.dstPort = dp;
        k.tos = ip[1];
        k.flow = ip[4] << 8 | ip[5];
        int act = apply_acl(&ref, &k, acl4_matcher, (int)ip.size());
        th.sent.clear();
        punts = 10;
        th_rx(1, in4(ip));
        // The first frame ended the burst of rule commands.
        if (i == 0) {
            ASSERT_TRUE(compiled_at_rest(&port_rec(1)->inacl4));
        }
        ASSERT_EQ(th.sent.size(), 1u);
        EXPECT_EQ(th.sent[0].port, act == kActPermit ? 2 : 3) << "frame " << i;
    }
    foldCounters();
    for (const acl4_entry &r : rules) {
        acl4_entry *a = rule<acl4_entry>(port_rec(1)->inacl4, r.seq), *b = rule<acl4_entry>(ref, r.seq);
        EXPECT_EQ(a->packets, b->packets) << "rule " << r.seq;
        EXPECT_EQ(a->bytes, b->bytes) << "rule " << r.seq;
    }
}

}  // namespace
