// quarx-cp's rtnetlink decoder and its model: the input is one receive
// buffer of netlink messages, walked as quarx-cp walks what the kernel
// sends, each message decoded and applied to a model with two TAPs. The
// model is kept from input to input, so the state built by earlier inputs
// is what later messages change; it is bounded by quarx-cp's own limits.
#include <linux/netlink.h>
#include <cstdint>
#include <cstring>
#include <string>

#include "config.h"
#include "model.h"
#include "rtnl.h"

using namespace cp;

namespace {

config cfg;
model mdl;
std::string out;

void set_up() {
    cfg.maxNeighbours = 1024;
    cfg.maxRoutes = 4096;
    cfg.tableVrf[kMainTable] = 1;
    cfg.tableVrf[100] = 2;
    mdl.cfg = &cfg;
    mdl.out = &out;
    mdl.add_tap(0, 1);
    mdl.add_tap(1, 2);
    mdl.add_tap(130, 1, 0, 10);
    mdl.taps[0].ifindex = 10;
    mdl.taps[1].ifindex = 11;
    mdl.taps[2].ifindex = 12;
}

alignas(8) unsigned char buf[1 << 17];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (set_up(), true);
    (void)ready;
    if (size > sizeof(buf)) return 0;
    // The kernel's buffer is aligned; so is quarx-cp's receive buffer.
    memcpy(buf, data, size);
    // A TAP deleted by an earlier input is back, as quarx-cp re-creates it.
    for (size_t i = 0; i < mdl.taps.size(); i++)
        if (mdl.taps[i].ifindex == 0) {
            mdl.taps[i].ifindex = 10 + (int)i;
            mdl.taps[i].known = false;
        }
    long n = (long)size;
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        linkEv link;
        rtnl_apply(mdl, h, &link);
    }
    mdl.flush_neighbours();
    // Now and then a resync and a replay, as a reconnecting data plane gets.
    if (size > 0 && data[0] == 0xff) {
        mdl.begin_sync();
        mdl.end_sync();
        mdl.replay();
    }
    out.clear();
    return 0;
}
