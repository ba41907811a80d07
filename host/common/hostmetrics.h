// Metrics for Prometheus on --metrics ADDR:PORT (metrics.cpp).
#pragma once

#include <string>

#include "hostcommon.h"

// The names in the host's stats text (getStats) of the frames the host
// itself dropped, ended by a null: each is a kind of quarx_host_drops_total
// (the name without "host_drop_", or without "host_"). Each host defines it.
extern const char *const hostDropStats[];

// Binds and listens on where (numeric ADDR:PORT) while the process is still
// root; an empty one: no metrics. On error fills err.
bool host_metrics_open(const std::string &where, std::string &err);
// Starts answering scrapes on a thread of its own.
void host_metrics_start();
// The exposition text of one scrape.
std::string host_metrics_text();
