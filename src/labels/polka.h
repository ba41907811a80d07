// PolKA source routing.
#pragma once

#include "pipeline/pipeline.h"

int polka_rx(packetContext *ctx, pktState *ps);

// kRoutePolka and kRouteMpolka: push a PolKA header in front of the payload whose
// ethertype field is at ps->pos (ethertype ethtyp) and send it to nexthop.
int polka_push(packetContext *ctx, pktState *ps, int nexthop, const uint32_t *routeid,
               int multicast, int ttl, int ethtyp);
