// Port configuration: the port2vrf_entry of a port, its mode commands and
// its option commands.
//
// A record is created by the first command that names its port and lives
// until a mode command deletes it. Option commands change one field in
// place (a release store; packet threads read it once a frame with a
// relaxed load). A command whose fields must agree with each other, a mode
// with its arguments or a mirror with its interval and truncation, builds
// a copy of the record and publishes it whole in the record's place
// (port_publish): a frame sees the old fields or the new ones, never a mix.
#include <cstdlib>
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "labels/mpls.h"
#include "pipeline/ports.h"
#include "policy/classify.h"

// The ten sub-tables a port record owns.
static table_head port2vrf_entry::*const kPortTables[] = {
    &port2vrf_entry::insp4,   &port2vrf_entry::insp6,   &port2vrf_entry::inacl4, &port2vrf_entry::inacl6,
    &port2vrf_entry::outacl4, &port2vrf_entry::outacl6, &port2vrf_entry::inqos4, &port2vrf_entry::inqos6,
    &port2vrf_entry::outqos4, &port2vrf_entry::outqos6,
};
static const int kPortTableCount = sizeof kPortTables / sizeof kPortTables[0];

extern "C" QX_API port2vrf_entry *port2vrf_init(port2vrf_entry *key) {
    port2vrf_entry *r = port_record(key->port);
    if (r != nullptr) return r;
    port2vrf_entry fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.port = key->port;
    // Set before the record is published: a reader must never see a new
    // record that mirrors to port 0 or tags with group 0.
    fresh.monitorPort = -1;
    fresh.sgtSet = -1;
    auto *made = static_cast<port2vrf_entry *>(table_add(&port2vrf_table, &fresh));
    port_summary_update(key->port);
    return made;
}

extern "C" QX_API void port2vrf_deinit(port2vrf_entry *key) {
    port2vrf_entry *r = port_record(key->port);
    if (r == nullptr) return;
    // The record stays where it is until no reader can hold it, and so do
    // the sub-tables it owns: unlink it first, then hand its lists to the
    // same grace period.
    table_head lists[kPortTableCount];
    for (int i = 0; i < kPortTableCount; i++) lists[i] = r->*kPortTables[i];
    int32_t port = key->port;
    // Out of its slot before it leaves the table: a reader that still
    // finds it there is inside a section the deferred free waits for.
    port_slot_clear(port);
    table_del(&port2vrf_table, &port);
    port_summary_update(port);
    for (table_head &t : lists)
        if (t.data != nullptr) table_deinit(&t);
}

static port2vrf_entry *port_find_or_create(char **arg) {
    port2vrf_entry key;
    memset(&key, 0, sizeof key);
    key.port = arg_int(arg[2]);
    return port2vrf_init(&key);
}

static void port_remove(char **arg) {
    port2vrf_entry key;
    memset(&key, 0, sizeof key);
    key.port = arg_int(arg[2]);
    port2vrf_deinit(&key);
}

static inline void set_field(int32_t &field, int32_t value) { st_rel(field, value); }

// The port's record as it stands, copied into *next for a change that
// port_publish puts in its place. Packet threads bump monitorCount while
// it is copied: the copy reads every word atomically.
static void port_copy(char **arg, port2vrf_entry *next) { live_move(next, port_find_or_create(arg), sizeof *next); }

// The changed copy replaces the record whole: readers that loaded the old
// one finish their frame with it (it is freed after they leave), the next
// frame loads the new one. The sub-tables move along by their heads, and
// the compiled forms of the rule lists among them with them; only this
// thread changes those.
static void port_publish(port2vrf_entry *next) {
    void *old = nullptr;
    auto *made = static_cast<port2vrf_entry *>(table_replace(&port2vrf_table, next, &old));
    // The slot names the copy before the old record is retired: a reader
    // that still finds the old one there is inside a section its deferred
    // free waits for.
    port_summary_update(next->port);
    if (old != nullptr) cls_portMoved(static_cast<port2vrf_entry *>(old), made);
    table_retire(old);
}

// A mode command starts here: del removes the whole record, options and
// sub-tables with it (false: nothing more to do); an add copies the record
// with the options kept and the VRF and bridge fields set into *next for
// the mode's arguments. mode_set publishes it.
static bool mode_begin(char **arg, int del, int vrf, int bridge, port2vrf_entry *next) {
    if (del) {
        port_remove(arg);
        return false;
    }
    port_copy(arg, next);
    next->vrf = vrf;
    next->bridge = bridge;
    return true;
}

static void mode_set(port2vrf_entry *next, int cmd) {
    next->cmd = cmd;
    port_publish(next);
}

// portvrf <port> <vrf>
QX_CMD(portvrf) {
    port2vrf_entry r;
    if (mode_begin(arg, del, arg_int(arg[3]), 0, &r)) mode_set(&r, kModeVrf);
    return 0;
}

// portbridge <port> <bridge>
QX_CMD(portbridge) {
    port2vrf_entry r;
    if (mode_begin(arg, del, 0, arg_int(arg[3]), &r)) mode_set(&r, kModeBridge);
    return 0;
}

// loconnifc <port> <target port>
QX_CMD(loconnifc) {
    port2vrf_entry r;
    if (!mode_begin(arg, del, 0, 0, &r)) return 0;
    r.connArg1 = arg_int(arg[3]);
    mode_set(&r, kModeLoconnIfc);
    return 0;
}

// loconnnei <port> <neighbour id>
QX_CMD(loconnnei) {
    port2vrf_entry r;
    if (!mode_begin(arg, del, 0, 0, &r)) return 0;
    r.connArg1 = arg_int(arg[3]);
    mode_set(&r, kModeLoconnNei);
    return 0;
}

// nshconn <port> <service path> <service index>
QX_CMD(nshconn) {
    port2vrf_entry r;
    if (!mode_begin(arg, del, 0, 0, &r)) return 0;
    r.connArg1 = arg_int(arg[3]);
    r.connArg2 = arg_int(arg[4]);
    mode_set(&r, kModeNsh);
    return 0;
}

// xconnect <port> <unused> <neighbour> <outer label> <local label> <inner label>
// The local label carries the other direction: the inner frames of the
// pseudowire leave through this port.
QX_CMD(xconnect) {
    mpls_entry lab;
    memset(&lab, 0, sizeof lab);
    lab.label = arg_int(arg[6]);
    port2vrf_entry r;
    if (!mode_begin(arg, del, 0, 0, &r)) {
        mpls_write(&lab, 1);
        return 0;
    }
    r.connNexthop = arg_int(arg[4]);
    r.connArg1 = arg_int(arg[5]);
    r.connArg2 = arg_int(arg[7]);
    mode_set(&r, kModeXconnect);
    lab.cmd = kLabPwPort;
    lab.port = arg_int(arg[2]);
    // Through the label writer, so that a replication list the label had
    // is released rather than leaked.
    mpls_write(&lab, 0);
    return 0;
}

// A port option: port in token 2; the command stores value in the port's
// field and recomputes the port's steps.
static int port_option(char **arg, int32_t port2vrf_entry::*field, int32_t value) {
    port2vrf_entry *r = port_find_or_create(arg);
    set_field(r->*field, value);
    port_summary_update(r->port);
    return 0;
}

// The option commands: port, value; "del" sets the value as well.
QX_CMD(tcpmss4in) { return port_option(arg, &port2vrf_entry::tcpmss4in, arg_int(arg[3])); }
QX_CMD(tcpmss6in) { return port_option(arg, &port2vrf_entry::tcpmss6in, arg_int(arg[3])); }
QX_CMD(tcpmss4out) { return port_option(arg, &port2vrf_entry::tcpmss4out, arg_int(arg[3])); }
QX_CMD(tcpmss6out) { return port_option(arg, &port2vrf_entry::tcpmss6out, arg_int(arg[3])); }
QX_CMD(ttlset4in) { return port_option(arg, &port2vrf_entry::ttlset4in, arg_int(arg[3])); }
QX_CMD(ttlset6in) { return port_option(arg, &port2vrf_entry::ttlset6in, arg_int(arg[3])); }
QX_CMD(ttlset4out) { return port_option(arg, &port2vrf_entry::ttlset4out, arg_int(arg[3])); }
QX_CMD(ttlset6out) { return port_option(arg, &port2vrf_entry::ttlset6out, arg_int(arg[3])); }
QX_CMD(verify4) { return port_option(arg, &port2vrf_entry::verify4, arg_int(arg[3])); }
QX_CMD(verify6) { return port_option(arg, &port2vrf_entry::verify6, arg_int(arg[3])); }
QX_CMD(pmtud4in) { return port_option(arg, &port2vrf_entry::pmtud4in, arg_int(arg[3])); }
QX_CMD(pmtud6in) { return port_option(arg, &port2vrf_entry::pmtud6in, arg_int(arg[3])); }
QX_CMD(pmtud4out) { return port_option(arg, &port2vrf_entry::pmtud4out, arg_int(arg[3])); }
QX_CMD(pmtud6out) { return port_option(arg, &port2vrf_entry::pmtud6out, arg_int(arg[3])); }
QX_CMD(flowdis4) { return port_option(arg, &port2vrf_entry::flowdis4, arg_int(arg[3])); }
QX_CMD(flowdis6) { return port_option(arg, &port2vrf_entry::flowdis6, arg_int(arg[3])); }
QX_CMD(mplspack) { return port_option(arg, &port2vrf_entry::mplspack, arg_int(arg[3])); }
QX_CMD(nshpack) { return port_option(arg, &port2vrf_entry::nshpack, arg_int(arg[3])); }

// mplsttl4/6 <port> <flag>: a set flag copies the IP TTL into pushed
// labels (0), a clear one gives them 255.
static int32_t mpls_ttl(const char *flag) { return arg_int(flag) != 0 ? 0 : 255; }

QX_CMD(mplsttl4) { return port_option(arg, &port2vrf_entry::mplsttl4, mpls_ttl(arg[3])); }
QX_CMD(mplsttl6) { return port_option(arg, &port2vrf_entry::mplsttl6, mpls_ttl(arg[3])); }

QX_CMD(sgttag) { return port_option(arg, &port2vrf_entry::sgtTag, del ? 0 : 1); }
QX_CMD(sgtset) { return port_option(arg, &port2vrf_entry::sgtSet, del ? -1 : arg_int(arg[3])); }

// monitor <port> <target> <unused> <unused> <interval> <truncation>
// Target, interval and truncation go in together; a delete stores them
// too and switches the mirror off.
QX_CMD(monitor) {
    port2vrf_entry r;
    port_copy(arg, &r);
    r.monitorInterval = arg_int(arg[6]);
    r.monitorTruncate = arg_int(arg[7]);
    r.monitorPort = del ? -1 : arg_int(arg[3]);
    port_publish(&r);
    return 0;
}
