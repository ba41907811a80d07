// The one place that formats a message line; see log.h.
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

const char *hostProgram = "quarx";
int logLevel = QXLOG_INFO;

static const char *const kNames[] = {"error", "warning", "info", "debug"};
// syslog priorities, as the journal reads them from a "<N>" prefix.
static const int kPriority[] = {3, 4, 6, 7};

bool log_level_parse(const char *text, int &level) {
    for (int i = 0; i <= QXLOG_DEBUG; i++)
        if (strcmp(text, kNames[i]) == 0) {
            level = i;
            return true;
        }
    return false;
}

bool log_to_journal() {
    // Inherited variables lie when standard error was redirected since:
    // only the very stream the journal handed over counts.
    static int known = -1;
    if (known < 0) {
        const char *js = getenv("JOURNAL_STREAM");
        unsigned long long dev, ino;
        struct stat st;
        known = js != nullptr && sscanf(js, "%llu:%llu", &dev, &ino) == 2 && fstat(2, &st) == 0 &&
                (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
    }
    return known == 1;
}

void log_say(int level, const char *fmt, ...) {
    if (level > logLevel) return;
    if (level < QXLOG_ERROR) level = QXLOG_ERROR;
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // Info lines read as they are; the others say what they are.
    char tag[16] = "";
    if (level != QXLOG_INFO) snprintf(tag, sizeof(tag), "%s: ", kNames[level]);
    char line[2200];
    int n;
    if (log_to_journal()) {
        n = snprintf(line, sizeof(line), "<%d>%s: %s%s\n", kPriority[level], hostProgram, tag, msg);
    } else {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tm t;
        gmtime_r(&ts.tv_sec, &t);
        char when[32];
        strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%S", &t);
        n = snprintf(line, sizeof(line), "%s.%03ldZ %s: %s%s\n", when, ts.tv_nsec / 1000000, hostProgram, tag, msg);
    }
    if (n > (int)sizeof(line) - 1) {
        n = (int)sizeof(line) - 1;
        line[n - 1] = '\n';
    }
    // One write per line: threads' messages never interleave within one.
    fflush(stderr);
    ssize_t w = write(2, line, (size_t)n);
    (void)w;
}
