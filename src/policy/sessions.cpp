// Stateful inspection: the session commands and the two filter bypasses.
// The data plane never creates, ages or removes a session; the controller
// does, usually after the first packets of a flow were punted by a filter.
#include "policy/sessions.h"

#include <cstring>

#include "pipeline/ports.h"
#include "policy/acl.h"
#include "runtime/counters.h"

namespace {

template <class E>
bool insp_find(port2vrf_entry *port, const E &k, bool reversed, int bytes) {
    using S = typename aclFam<E>::sess;
    table_head *t = &(port->*aclFam<E>::insp);
    // A port that never had a session has no index: no key to build.
    if (!table_ready(t)) return false;
    int32_t key[flow_words<E>];
    flow_key(key, k, reversed);
    S *s = table_get<S>(t, key);
    if (s == nullptr) return false;
    if (reversed) cnt_pair(s, s->outPackets, s->outBytes, bytes);
    else cnt_pair(s, s->inPackets, s->inBytes, bytes);
    return true;
}

}  // namespace

bool insp_in(port2vrf_entry *port, const acl4_entry &key, int bytes) { return insp_find(port, key, false, bytes); }
bool insp_in(port2vrf_entry *port, const acl6_entry &key, int bytes) { return insp_find(port, key, false, bytes); }
bool insp_out(port2vrf_entry *port, const acl4_entry &key, int bytes) { return insp_find(port, key, true, bytes); }
bool insp_out(port2vrf_entry *port, const acl6_entry &key, int bytes) { return insp_find(port, key, true, bytes); }

// ------------------------------------------------------------ commands

namespace {

// inspect4/inspect6 <port> <proto> <src addr> <src port> <dst addr> <dst port>
template <class E>
int inspect_cmd(char **arg, int del) {
    using F = aclFam<E>;
    using S = typename F::sess;
    S s;
    memset(&s, 0, sizeof s);
    s.proto = arg_int(arg[3]);
    F::addr(arg[4], addr_words(s.srcAddr));
    s.srcPort = arg_int(arg[5]);
    F::addr(arg[6], addr_words(s.dstAddr));
    s.dstPort = arg_int(arg[7]);
    int32_t port = arg_int(arg[2]);
    if (del) {
        port2vrf_entry *rec = port_record(port);
        if (rec != nullptr) table_del(&(rec->*F::insp), &s);
        return 0;
    }
    port2vrf_entry key;
    memset(&key, 0, sizeof key);
    key.port = port;
    table_head *t = &(port2vrf_init(&key)->*F::insp);
    if (t->data == nullptr) table_init(t, sizeof(S), flow_words<E>);
    table_add(t, &s);
    return 0;
}

}  // namespace

QX_CMD(inspect4) { return inspect_cmd<acl4_entry>(arg, del); }

QX_CMD(inspect6) { return inspect_cmd<acl6_entry>(arg, del); }
