// What quarx-cp told the data plane, kept per prefix and per neighbour from
// the commands themselves, so that an audit can compare it with what the
// model says quarx should hold: a fault in turning the model into commands
// shows as a difference, which the audit sends again, counts and logs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "model.h"

namespace cp {

struct sentState {
    // The prefixes quarx holds: a hash of the command that set each.
    std::unordered_map<prefixKey, uint64_t, rawHash<prefixKey>> prefixes;
    std::unordered_map<int, std::string> neighs;  // neighbour id -> its "add" command
};

// One command as it goes out (without its newline).
void sent_note(sentState &s, const char *line, size_t n);
void sent_clear(sentState &s);

struct sentDiff {
    uint64_t differences = 0;
    std::vector<std::string> examples;  // the first commands sent again
};
// Compares the model with what was sent and sends what differs.
sentDiff sent_audit(model &m, sentState &s);

}  // namespace cp
