// Placeholders until MPLS, NSH and PolKA land.
#include "labels/mpls.h"
#include "labels/nsh.h"
#include "labels/polka.h"

// Each handler returns the drop verdict with packet and context untouched; a program can link only
// one definition of each, these or the working ones.
int mpls_rx(packetContext *, pktState *) { return PKT_DROP; }
int nsh_rx(packetContext *, pktState *) { return PKT_DROP; }
int nsh_connect(packetContext *, pktState *) { return PKT_DROP; }
int polka_rx(packetContext *, pktState *) { return PKT_DROP; }
int polka_push(packetContext *, pktState *, int, const uint32_t *, int, int, int) { return PKT_DROP; }
