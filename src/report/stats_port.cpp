// The 15-second lines of one port record: its inspection sessions, then
// its eight rule tables.
#include "base/format.h"
#include "report/family.h"
#include "report/stats.h"

// F picks the record type through fam, and the type of its address fields picks the addr_text
// overload, one word for IPv4 or four for IPv6.
template <int F>
static void insp_line(void *rec, int port) {
    auto *s = static_cast<typename fam<F>::insp *>(rec);
    // Each addr_text result is its own temporary that lives until fprintf returns, so both .s
    // pointers stay valid.
    fprintf(commandTx, "inspect%i_cnt %i %i %s %s %i %i %li %li %li %li\r\n", F, port, s->proto,
            addr_text(s->srcAddr).s, addr_text(s->dstAddr).s, s->srcPort, s->dstPort, cnt_get(s->inPackets),
            cnt_get(s->inBytes), cnt_get(s->outPackets), cnt_get(s->outBytes));
}

extern "C" QX_API void doStatRound_insp4(void *session, int port) { insp_line<4>(session, port); }
extern "C" QX_API void doStatRound_insp6(void *session, int port) { insp_line<6>(session, port); }

extern "C" QX_API void doStatRound_port(port2vrf_entry *port) {
    int n = port->port;
    table_walk(&port->insp4, doStatRound_insp4, n);
    table_walk(&port->insp6, doStatRound_insp6, n);
    // stat_acl reads IPv6 rules through acl4_entry too, which works only while seq, packets and
    // bytes keep equal offsets in both types.
    stat_acl("inacl4_cnt", n, &port->inacl4);
    stat_acl("inacl6_cnt", n, &port->inacl6);
    stat_acl("outacl4_cnt", n, &port->outacl4);
    stat_acl("outacl6_cnt", n, &port->outacl6);
    stat_acl("inqos4_cnt", n, &port->inqos4);
    stat_acl("inqos6_cnt", n, &port->inqos6);
    stat_acl("outqos4_cnt", n, &port->outqos4);
    stat_acl("outqos6_cnt", n, &port->outqos6);
}
