// The exported globals: the host fills the first ones before start-up;
// the tables are created by initTables.
#include "quarx.h"

extern "C" {
QX_API int dataPorts;
QX_API int cpuPort;
QX_API char *ifaceName[QX_MAX_PORTS];
QX_API ifaceStat_entry *ifaceStat[QX_MAX_PORTS];
QX_API int commandSock;
QX_API FILE *commandRx;
QX_API FILE *commandTx;
QX_API void *commandScar;
QX_API int printCmds;
QX_API int punts;
QX_API char portStatsBuf[QX_STATS_BUF];
QX_API int portStatsLen;

QX_API table_head polkaPoly_table;
QX_API table_head mpolkaPoly_table;
QX_API table_head nsh_table;
QX_API table_head mpls_table;
QX_API table_head port2vrf_table;
QX_API table_head vrf2rib4_table;
QX_API table_head vrf2rib6_table;
QX_API table_head neigh_table;
QX_API table_head vlanin_table;
QX_API table_head vlanout_table;
QX_API table_head bridge_table;
QX_API table_head bundle_table;
QX_API table_head pppoe_table;
QX_API table_head policer_table;
}
