// Messages of the quarx programs (the hosts and quarx-cp): one line per
// event on standard error, with the program's name and a level. Under
// systemd (standard error is the journal's stream) the line starts with
// the journal's priority prefix and carries no timestamp, since the
// journal adds its own; anywhere else it starts with an ISO 8601 UTC time.
#pragma once

enum { QXLOG_ERROR, QXLOG_WARNING, QXLOG_INFO, QXLOG_DEBUG };

// Name used in every message ("quarx-host: ...").
extern const char *hostProgram;
// Messages above it are left out; QXLOG_INFO unless --log-level says.
extern int logLevel;

// "error", "warning", "info" or "debug"; false for anything else.
bool log_level_parse(const char *text, int &level);
void log_say(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// True when standard error is the stream JOURNAL_STREAM names.
bool log_to_journal();
