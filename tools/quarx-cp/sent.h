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

// A comparison of the model with what was sent, done a slice at a time so
// that a large table does not hold up punted frames and netlink.
struct sentAuditJob {
    bool active = false;
    std::vector<prefixKey> keys;  // what quarx was told, and what the model claims
    size_t at = 0;
    sentDiff diff;
};
void sent_audit_begin(model &m, sentState &s, sentAuditJob &j);
// Compares up to `budget` prefixes and sends what differs; the neighbours
// in the last step. True when the job is done.
bool sent_audit_step(model &m, sentState &s, sentAuditJob &j, size_t budget);
// All at once.
sentDiff sent_audit(model &m, sentState &s);

}  // namespace cp
