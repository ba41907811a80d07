// Placeholders until bridging and PPPoE land.
#include "l2/bridge.h"
#include "l2/pppoe.h"

int bridge_rx(packetContext *, pktState *, int) { return PKT_DROP; }
int pppoe_rx(packetContext *, pktState *) { return PKT_DROP; }
