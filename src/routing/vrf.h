// VRF records: the readers' lookup and the writers' find-or-create with
// the geometry of each family.
#pragma once

#include "containers/table.h"
#include "quarx.h"

inline vrf2rib_entry *vrf4_find(int vrf) { return table_get1<vrf2rib_entry>(&vrf2rib4_table, vrf); }
inline vrf2rib_entry *vrf6_find(int vrf) { return table_get1<vrf2rib_entry>(&vrf2rib6_table, vrf); }

// Command thread only: the VRF record of that number, created with empty
// sub-tables when it does not exist yet. The pointer is valid until the
// next command changes the VRF table.
vrf2rib_entry *vrf4_init(int vrf);
vrf2rib_entry *vrf6_init(int vrf);

// Command thread only: store a route at its prefix, or with del remove the
// route at exactly that prefix. A prefix length outside 0..32 (0..128) is
// ignored.
void route4_write(vrf2rib_entry *vrf, route4_entry *r, int del);
void route6_write(vrf2rib_entry *vrf, route6_entry *r, int del);
