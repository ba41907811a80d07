// Policers: byte budgets per 100 ms tick in policer_table, refilled by the
// statistics thread and spent by the data path without a lock.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "base/args.h"
#include "base/atomics.h"
#include "containers/table.h"
#include "pipeline/ports.h"
#include "pipeline/steps.h"

bool policer_take(int vrf, policerDir dir, int meter, int bytes) {
    policer_entry *p =
        table_get3<policer_entry>(&policer_table, (uint32_t)vrf | (uint64_t)(uint32_t)dir << 32, (uint32_t)meter);
    if (p == nullptr) return false;
    if (ld_rlx(p->available) <= 0) return false;
    // A packet larger than what is left still passes; the balance goes
    // negative and the rest of the tick is dropped. The take is one atomic
    // subtraction, so racing threads never pass more than one packet on
    // the last of the balance between them.
    return std::atomic_ref<int64_t>(p->available).fetch_sub(bytes, std::memory_order_relaxed) > 0;
}

// ------------------------------------------------------------ commands

// Bytes per 100 ms from "a bytes every t milliseconds" (tokens 3 and 4),
// computed in double, rounded through single precision, truncated.
// An interval of 0 has no rate: the allowance is 0 and the policer passes
// nothing (as with any allowance of 0 or below). A quotient beyond the
// signed 64-bit range saturates at the nearest end of it.
extern "C" QX_API int64_t readRate(char **arg) {
    double a = strtod(arg[3], nullptr);
    double t = strtod(arg[4], nullptr);
    if (t == 0) return 0;
    double q = a * 100.0 / t;
    if (std::isnan(q)) return 0;
    // Outside the float range the conversion would be undefined; 2^63 is
    // exact in float, so the comparisons below are exact too.
    if (q >= 9223372036854775808.0) return INT64_MAX;
    if (q <= -9223372036854775808.0) return INT64_MIN;
    float f = (float)q;
    if (f >= 9223372036854775808.0f) return INT64_MAX;
    return (int64_t)f;
}

extern "C" QX_API void doStatRound_policer(void *policer, [[maybe_unused]] int arg) {
    policer_entry *p = static_cast<policer_entry *>(policer);
    st_rlx(p->available, ld_rlx(p->rate));
}

// Add or replace a policer; a replaced one starts the tick with nothing
// available, like a new one.
static void policer_set(int dir, int meter, int del, char **arg) {
    policer_entry r;
    memset(&r, 0, sizeof r);
    r.dir = dir;
    r.meter = meter;
    if (del) {
        table_del(&policer_table, &r);
        return;
    }
    r.rate = readRate(arg);
    table_add(&policer_table, &r);
}

// ratein/rateout <port> <bytes> <ms>: the port's field names the policer
// by the port's own number, so port 0 is never policed.
static void port_rate(int dir, int del, char **arg) {
    port2vrf_entry key;
    memset(&key, 0, sizeof key);
    key.port = arg_int(arg[2]);
    port2vrf_entry *rec = port2vrf_init(&key);
    int32_t &field = dir == kMeterPortIn ? rec->ratein : rec->rateout;
    if (del) {
        // Unhook first so that no frame looks for the policer once it is gone.
        st_rel(field, 0);
        port_summary_update(key.port);
        policer_set(dir, key.port, 1, arg);
        return;
    }
    // The policer exists before the port names it.
    policer_set(dir, key.port, 0, arg);
    st_rel(field, key.port);
    port_summary_update(key.port);
}

QX_CMD(ratein) {
    port_rate(kMeterPortIn, del, arg);
    return 0;
}

QX_CMD(rateout) {
    port_rate(kMeterPortOut, del, arg);
    return 0;
}

// inqos/outqos <meter> <bytes> <ms>: meters the QoS lists select.
QX_CMD(inqos) {
    policer_set(kMeterQosIn, arg_int(arg[2]), del, arg);
    return 0;
}

QX_CMD(outqos) {
    policer_set(kMeterQosOut, arg_int(arg[2]), del, arg);
    return 0;
}
