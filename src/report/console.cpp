// The console thread and its tables.
#include <unistd.h>
#include <cctype>
#include <cstdlib>

#include <mutex>
#include <vector>

#include "base/fatal.h"
#include "base/format.h"
#include "containers/table.h"
#include "report/console.h"
#include "runtime/drops.h"
#include "runtime/quiesce.h"
#include "runtime/trace.h"

// Where the row printers write: the stream of the running console command,
// else standard output (a host calling a row printer directly).
static FILE *conOut;

static FILE *con() { return conOut != nullptr ? conOut : stdout; }

extern "C" QX_API void doConsoleCommand_ipv4(void *route, int vrf) {
    route4_entry *r = static_cast<route4_entry *>(route);
    fprintf(con(), "%16s %3i %10i %3i %10i %10i %10i\n", addr_text(r->addr).s, r->msk, vrf, r->cmd, r->nexthop,
            r->label1, r->label2);
}

extern "C" QX_API void doConsoleCommand_ipv6(void *route, int vrf) {
    route6_entry *r = static_cast<route6_entry *>(route);
    fprintf(con(), "%40s %3i %10i %3i %10i %10i %10i\n", addr_text(r->addr).s, r->msk, vrf, r->cmd, r->nexthop,
            r->label1, r->label2);
}

extern "C" QX_API void doConsoleCommand_neigh(void *neigh, int) {
    neigh_entry *n = static_cast<neigh_entry *>(neigh);
    fprintf(con(), "%10i %10i %10i %10i %s %s\n", n->id, n->vrf, n->port, n->aclport, mac_text(n->smac).s,
            mac_text(n->dmac).s);
}

extern "C" QX_API void doConsoleCommand_port(void *port, int) {
    port2vrf_entry *p = static_cast<port2vrf_entry *>(port);
    // Mode commands set these fields in place while the console prints.
    fprintf(con(), "%10i %3i %10i %10i\n", p->port, ld_rlx(p->cmd), ld_rlx(p->vrf), ld_rlx(p->bridge));
}

extern "C" QX_API void doConsoleCommand_vlan(void *vlan, int) {
    vlanin_entry *v = static_cast<vlanin_entry *>(vlan);
    fprintf(con(), "%10i %10i %10i\n", v->id, v->vlan, v->port);
}

extern "C" QX_API void doConsoleCommand_pppoe(void *pppoe, int) {
    pppoe_entry *s = static_cast<pppoe_entry *>(pppoe);
    fprintf(con(), "%10i %10i %10i %10i\n", s->session, s->port, s->aclport, s->neighbor);
}

extern "C" QX_API void doConsoleCommand_bridge(void *bridge, int) {
    bridge_entry *b = static_cast<bridge_entry *>(bridge);
    fprintf(con(), "%10i %s %10i %10i\n", b->bridge, bridge_mac(b).s, b->port, b->nexthop);
}

extern "C" QX_API void doConsoleCommand_mpls(void *mpls, int) {
    mpls_entry *m = static_cast<mpls_entry *>(mpls);
    // A replicating label's flag (swap) changes in place while the console prints.
    fprintf(con(), "%10i %2i %10i %3i %10i %10i\n", m->label, m->ip, m->vrf, ld_rlx(m->cmd), ld_rlx(m->swap),
            ld_rlx(m->nexthop));
}

extern "C" QX_API void doConsoleCommand_policer(void *policer, int) {
    policer_entry *p = static_cast<policer_entry *>(policer);
    fprintf(con(), "%10i %10i %3i %10li\n", p->vrf, p->meter, p->dir, static_cast<long>(ld_rlx(p->rate)));
}

static const char *const kHelp[] = {
    "commands:",
    "h - this help",
    "x - exit process",
    "i - interface counters",
    "p - display portvrf table",
    "b - display bridge table",
    "m - display mpls table",
    "4 - display ipv4 table",
    "6 - display ipv6 table",
    "n - display nexthop table",
    "q - display qos table",
    "o - display pppoe table",
    "v - display vlan table",
    "d - drop reasons per port",
    "t - display packet trace (t<n>: trace the next n frames per packet thread, t0: stop)",
};

// Each header word is padded to the width of the row field beneath it.
static const char kIfaceHeader[] =
    "                           iface         rx         tx       drop         rx         tx       drop";
static const char kIpv4Header[] = "            addr msk        vrf cmd    nexthop     label1     label2";
static const char kIpv6Header[] =
    "                                    addr msk        vrf cmd    nexthop     label1     label2";

struct consoleTable {
    char cmd;
    const char *header;
    table_head *tab;
    qx_walk_fn row;
};

static const consoleTable kTables[] = {
    {'p', "      port cmd        vrf     bridge", &port2vrf_table, doConsoleCommand_port},
    {'b', "    bridge               mac       port    nexthop", &bridge_table, doConsoleCommand_bridge},
    {'m', "     label ip        vrf cmd       swap    nexthop", &mpls_table, doConsoleCommand_mpls},
    {'n', "        id        vrf       port    aclport              smac              dmac", &neigh_table,
     doConsoleCommand_neigh},
    {'q', "       vrf      meter dir       rate", &policer_table, doConsoleCommand_policer},
    {'o', "   session       port    aclport   neighbor", &pppoe_table, doConsoleCommand_pppoe},
    {'v', "        id       vlan       port", &vlanin_table, doConsoleCommand_vlan},
};

static void iface_rows(FILE *out) {
    fprintf(out, "%s\n", kIfaceHeader);
    for (int p = 0; p < dataPorts; p++) {
        ifaceStat_entry *s = ifaceStat[p];
        fprintf(out, "%32s %10li %10li %10li %10li %10li %10li\n", ifaceName[p], cnt_get(s->rxPackets),
                cnt_get(s->txPackets), cnt_get(s->dropPackets), cnt_get(s->rxBytes), cnt_get(s->txBytes),
                cnt_get(s->dropBytes));
    }
}

// Reasons that counted something, per receiving port; "-" for frames of
// no registered port (the controller's). A budgeted punt the budget let
// through counts as punted, one it refused as dropped, both under the
// reason that sent the frame up.
static void drop_rows(FILE *out) {
    fprintf(out, "                           iface               reason    dropped     punted\n");
    for (int p = -1; p < dataPorts; p++) {
        for (int r = 0; r < kDropReasons; r++) {
            dropSum s = drops_total(p, static_cast<dropReason>(r));
            if (s.dropped == 0 && s.punted == 0) continue;
            fprintf(out, "%32s %20s %10li %10li\n", p < 0 ? "-" : ifaceName[p], kDropName[r], (long)s.dropped,
                    (long)s.punted);
        }
    }
}

// Every VRF of the family in table order, each VRF's routes in walk order.
static void route_rows(FILE *out, const char *header, table_head *vrfs, qx_walk_fn row) {
    fprintf(out, "%s\n", header);
    std::vector<void *> all;
    table_snapshot(vrfs, all);
    for (void *r : all) {
        vrf2rib_entry *v = static_cast<vrf2rib_entry *>(r);
        tree_walk(&v->routes, row, v->vrf);
    }
}

static bool table_rows(FILE *out, char c) {
    for (const consoleTable &t : kTables) {
        if (t.cmd != c) continue;
        fprintf(out, "%s\n", t.header);
        table_walk(t.tab, t.row, 0);
        return true;
    }
    return false;
}

// conOut and the trace's output are one console's at a time: the console
// on standard input and a host's attached ones take turns.
static std::mutex wordLock;

void console_command(const char *word, FILE *out) {
    std::lock_guard<std::mutex> g(wordLock);
    // Only the first character counts: "hello" is help, "xyz" is exit.
    char c = static_cast<char>(tolower(static_cast<unsigned char>(word[0])));
    // The trace reads no table, and arming it waits for the packet threads
    // to leave their reader sections: it must not be inside one itself.
    if (c == 't') {
        trace_command(word + 1, out);
        return;
    }
    foldCounters();
    readerSection section;
    conOut = out;
    switch (c) {
        case '?':
        case 'h':
            for (const char *line : kHelp) fprintf(out, "%s\n", line);
            break;
        case 'x': qx_fatal("exit requested");
        case 'i': iface_rows(out); break;
        case 'd': drop_rows(out); break;
        case '4': route_rows(out, kIpv4Header, &vrf2rib4_table, doConsoleCommand_ipv4); break;
        case '6': route_rows(out, kIpv6Header, &vrf2rib6_table, doConsoleCommand_ipv6); break;
        default:
            if (!table_rows(out, c)) fprintf(out, "unknown command '%s', try ?\n", word);
            break;
    }
    conOut = nullptr;
}

extern "C" QX_API void doConsoleWord(const char *word, FILE *out) {
    if (word == nullptr || out == nullptr || word[0] == '\0') return;
    console_command(word, out);
    fflush(out);
}

extern "C" QX_API void doMainLoop(void) {
    if (getenv("quarxNOCONS") != nullptr) {
        for (;;) sleep(1);
    }
    static char word[1024];
    for (;;) {
        fputs("> ", stdout);
        fflush(stdout);
        if (scanf("%1023s", word) != 1) {
            // End of input is not the end of the console: a terminal may
            // deliver more after ^D, so forget the end-of-file mark and
            // prompt again a second later.
            clearerr(stdin);
            sleep(1);
            continue;
        }
        console_command(word, stdout);
        fflush(stdout);
    }
}
