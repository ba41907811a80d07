// Next hops: the readers' lookup.
#pragma once

#include "containers/table.h"
#include "quarx.h"

inline neigh_entry *neigh_find(int id) { return table_get1<neigh_entry>(&neigh_table, id); }
