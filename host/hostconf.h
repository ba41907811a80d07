// quarx-host's part of the configuration file (conffile.h): read before
// the options, so that every option given overrides it.
#pragma once

#include <string>
#include <vector>

#include "hostcommon.h"

struct hostFileConf {
    std::vector<std::string> ports;       // PORT arguments, the CPU wire last; empty: none in the file
    std::string portsErr;                 // why the file's ports cannot be used, if they are needed
    std::string threads, cpus, tx;        // as written; empty: not in the file
    std::string threadsAt, cpusAt, txAt;  // their "FILE:LINE"
};

// Finds --config PATH (or --config=PATH) in argv, else the default path,
// reads it into o and c; false with a message naming the line.
bool host_read_config(int argc, char **argv, hostOptions &o, hostFileConf &c, std::string &err);
