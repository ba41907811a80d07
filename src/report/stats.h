// Statistics thread: budgets, reply relay and counter lines to the
// controller. Only this thread writes to commandTx after the greeting.
#pragma once

#include <cstdint>

#include "containers/table.h"

// One 100 ms tick; tick is the tick counter after this tick's increase
// (1 for the first tick). doStatLoop calls it after each sleep.
// It refills the budgets too; doStatLoop refills on a thread of its own
// (stat_refill) and reports without them.
void stat_tick(uint32_t tick);
// The wait of one tick, sending the state lines notifyState asked for as
// they come (fd: the wake-up eventfd; -1 sleeps the tick and sends them
// at its end).
void stat_wait(int fd);

// One refill of the punt budget and of every policer's allowance.
void stat_refill();

// The access-list lines of one rule table (acl4_entry or acl6_entry).
void stat_acl(const char *name, int owner, table_head *acl);

// The counterpart of a record whose second counter line depends on it: null
// unless the table has an array, is non-empty and holds the key.
template <class T>
inline T *stat_find(table_head *tab, const void *key) {
    if (!table_ready(tab)) return nullptr;
    return table_get<T>(tab, key);
}
