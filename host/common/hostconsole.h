// The attachable console on a Unix socket (console.cpp).
#pragma once

#include <string>

#include "hostcommon.h"

// Where the console listens unless --console-socket says otherwise.
#define HOST_CONSOLE_DEFAULT "/run/quarx/console.sock"

// Creates the listening socket at path (mode 0600), replacing a stale one
// and refusing one another process still serves; an empty path: none.
// Called while the process is still root. On error fills err.
bool host_console_open(const std::string &path, std::string &err);
// Starts serving clients, one after another, on a thread of its own.
void host_console_start();
