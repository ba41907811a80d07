// Stateful inspection: the sessions the controller declares established on
// a port let their flow skip the port's filters in both directions.
#pragma once

#include "quarx.h"

// Ingress bypass: true when the flow of the packet key has a session on
// the port; the session's ingress counters then grow by bytes.
bool insp_in(port2vrf_entry *port, const acl4_entry &key, int bytes);
bool insp_in(port2vrf_entry *port, const acl6_entry &key, int bytes);

// Egress bypass: the same with the reversed key of the packet as it
// leaves (after NAT), so the reply of a flow that entered the port finds
// that flow's session; its egress counters grow.
bool insp_out(port2vrf_entry *port, const acl4_entry &key, int bytes);
bool insp_out(port2vrf_entry *port, const acl6_entry &key, int bytes);
