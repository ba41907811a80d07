// Drop reason counters: a copy per packet thread, summed when read.
#include "runtime/drops.h"

#include "base/atomics.h"
#include "runtime/counters.h"
#include "runtime/threadcopies.h"
#include "runtime/trace.h"

// Counts drops and punts in tables with a row per port and a column per reason. drops_count picks
// the row and adds to the thread's own copy once drops_register has set one, else to the shared
// copy; drops_total sums them all for readDropReason.
const char *const kDropName[kDropReasons] = {
#define QX_DROP_NAME(e, name) name,
    QX_DROP_REASONS(QX_DROP_NAME)
#undef QX_DROP_NAME
};

namespace dropstat {

// Row QX_MAX_PORTS: frames of no registered port.
const int kRows = QX_MAX_PORTS + 1;

struct alignas(64) shard {
    int64_t dropped[kRows][kDropReasons];
    int64_t punted[kRows][kDropReasons];
};

// Threads past the last copy, and threads that never registered, add to
// the shared copy atomically.
static threadCopies<shard, 1024> copies;
static shard shared;

}  // namespace dropstat

using namespace dropstat;

static int row_of(const ifaceStat_entry *stat) {
    if (stat == nullptr) return QX_MAX_PORTS;
    int p = counters::port_of(stat);
    // The unsigned compare also rejects a negative port: -1 becomes 4294967295.
    if (p < 0 && stat == self.dropsLast.stat && (unsigned)self.dropsLast.port < (unsigned)dataPorts)
        p = self.dropsLast.port;
    return p < 0 ? QX_MAX_PORTS : p;
}

static void add(int row, int r, bool punted) {
    shard *m = self.drops;
    shard *s = m != nullptr ? m : &shared;
    int64_t &c = (punted ? s->punted : s->dropped)[row][r];
    // Only the owning thread writes its copy, so a separate load and store lose no count.
    if (m != nullptr) st_rlx(c, ld_rlx(c) + 1);
    else cnt_add(c, 1);
}

void drops_count(const ifaceStat_entry *stat, dropReason r, bool punted) {
    QX_TRACE(trace_drop(r, punted));
    add(row_of(stat), r < kDropReasons ? r : DR_OTHER, punted);
}

void drops_egress(const packetContext *ctx, dropReason r) { drops_count(ctx->stat, r, false); }

dropSum drops_total(int port, dropReason r) {
    // Port -1 reads the last row, where row_of puts frames it finds no port for.
    int row = port < 0 || port >= QX_MAX_PORTS ? QX_MAX_PORTS : port;
    dropSum s{ld_rlx(shared.dropped[row][r]), ld_rlx(shared.punted[row][r])};
    // Pairs with the release store in add(): every all[i] below n is set and zeroed.
    int n = copies.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        s.dropped += ld_rlx(copies.all[i]->dropped[row][r]);
        s.punted += ld_rlx(copies.all[i]->punted[row][r]);
    }
    return s;
}

void drops_register() {
    // With all copies taken this stays null, and add() keeps using the shared one.
    if (self.drops == nullptr) self.drops = copies.add();
}

extern "C" QX_API const char *readDropReason(int port, int reason, int64_t *dropped, int64_t *punted) {
    // drops_total indexes by reason unchecked, so the range is tested first.
    if (reason < 0 || reason >= kDropReasons) return nullptr;
    dropSum s = drops_total(port, static_cast<dropReason>(reason));
    if (dropped != nullptr) *dropped = s.dropped;
    if (punted != nullptr) *punted = s.punted;
    return kDropName[reason];
}
