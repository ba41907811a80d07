// Port registry and creation of the global tables.
#include <cstring>

#include "base/fatal.h"
#include "pipeline/ports.h"
#include "quarx.h"
#include "routing/nhgroup.h"
#include "runtime/counters.h"

// Sets up state the session and packet code share: initIface records a port's name and statistics
// block, and initTables prepares the global tables, then the port slots. doNegotiate prints the
// name of each port below dataPorts, so those are registered before it runs.
extern "C" QX_API void initIface(int port, char *name) {
    size_t n = strlen(name);
    // One byte more for the terminator: "eth0" takes 5.
    char *copy = static_cast<char *>(qx_malloc((long)n + 1));
    memcpy(copy, name, n + 1);
    ifaceName[port] = copy;
    ifaceStat[port] = static_cast<ifaceStat_entry *>(qx_calloc(sizeof(ifaceStat_entry)));
    counters_setPort(port, ifaceStat[port]);
}

extern "C" QX_API int initTables(void) {
    table_init(&polkaPoly_table, sizeof(polkaPoly_entry), 1);
    table_init(&mpolkaPoly_table, sizeof(polkaPoly_entry), 1);
    table_init(&nsh_table, sizeof(nsh_entry), 2);
    table_init(&mpls_table, sizeof(mpls_entry), 1);
    table_init(&port2vrf_table, sizeof(port2vrf_entry), 1);
    table_init(&vrf2rib4_table, sizeof(vrf2rib_entry), 1);
    table_init(&vrf2rib6_table, sizeof(vrf2rib_entry), 1);
    table_init(&neigh_table, sizeof(neigh_entry), 1);
    table_init(&vlanin_table, sizeof(vlanin_entry), 2);
    table_init(&vlanout_table, sizeof(vlanout_entry), 1);
    table_init(&bridge_table, sizeof(bridge_entry), 3);
    table_init(&bundle_table, sizeof(bundle_entry), 1);
    table_init(&pppoe_table, sizeof(pppoe_entry), 2);
    table_init(&policer_table, sizeof(policer_entry), 3);
    table_init(&nhgroup_table, sizeof(nhgroup_entry), 1);
    // Needs dataPorts already set: with 4, slots 0 to 3 lose the load-time kFtNoPort mark and
    // higher slots keep it.
    port_slots_reset();
    return 0;
}
