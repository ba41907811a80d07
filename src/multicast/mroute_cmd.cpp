// mroute: the command thread's side (the packet side is in mroute.cpp).
#include "base/args.h"
#include "base/atomics.h"
#include "base/wire.h"
#include "containers/table.h"
#include "multicast/mroute.h"
#include "multicast/records.h"
#include "pipeline/handoff.h"
#include "pipeline/ports.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

// Turns multicast commands into changes to a VRF's routes. A command first finds or creates the
// route for its group and source, then sets the local flag or edits one flood record. Removal
// takes the same path, so the route itself stays in the table.
static uint32_t *addr_of(uint32_t &a) { return &a; }
static uint32_t *addr_of(uint32_t (&a)[4]) { return a; }

// The addr_of overloads let one body fill either a single IPv4 word or four IPv6 words.
template <int F>
static mrouteRef touch(char **arg) {
    using R = typename mfam<F>::route;
    vrf2rib_entry *v = mfam<F>::vrf(arg_int(arg[2]));
    R key{};
    arg_addr(arg[4], addr_of(key.group), F);
    arg_addr(arg[5], addr_of(key.source), F);
    R *r = table_get<R>(&v->mroutes, &key);
    if (r == nullptr) {
        // The list is complete before the route becomes visible.
        flood_init(&key.flood);
        r = static_cast<R *>(table_add(&v->mroutes, &key));
    }
    // Also runs for existing routes and for del, so the latest command's port is the one the
    // reverse-path check accepts.
    st_rlx(r->ingress, arg_int(arg[6]));
    return {&r->local, &r->flood};
}

mrouteRef mroute_touch(char **arg, int family) { return family == 4 ? touch<4>(arg) : touch<6>(arg); }

static int mlocal(char **arg, int del, int family) {
    mrouteRef m = mroute_touch(arg, family);
    // With 1 the packet step punts after replicating; with 0 it finishes there.
    st_rlx(*m.local, del ? 0 : 1);
    return 0;
}

// A flood record toward a port or a neighbour (with a label or without).
static int mtarget(char **arg, int del, int family, floodKind type) {
    mrouteRef m = mroute_touch(arg, family);
    // Zeroed, so sub stays 0 and repeating a type and target overwrites that record.
    flood_entry f{};
    f.type = type;
    f.target = arg_int(arg[8]);
    if (type == kFloodPort) {
        str2mac(f.smac, arg[9]);
        str2mac(f.dmac, arg[10]);
    } else if (type == kFloodLabel) {
        f.label = arg_int(arg[9]);
    }
    flood_set(m.flood, &f, del);
    return 0;
}

QX_CMD(mlocal4) { return mlocal(arg, del, 4); }
QX_CMD(mlocal6) { return mlocal(arg, del, 6); }
QX_CMD(mroute4) { return mtarget(arg, del, 4, kFloodPort); }
QX_CMD(mroute6) { return mtarget(arg, del, 6, kFloodPort); }
QX_CMD(mlabroute4) { return mtarget(arg, del, 4, kFloodLabel); }
QX_CMD(mlabroute6) { return mtarget(arg, del, 6, kFloodLabel); }
QX_CMD(mneiroute4) { return mtarget(arg, del, 4, kFloodNeigh); }
QX_CMD(mneiroute6) { return mtarget(arg, del, 6, kFloodNeigh); }
