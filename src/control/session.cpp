// The session with the controller: greeting, command thread, tokenizer,
// echo and dispatch.
#include <grp.h>
#include <poll.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/fatal.h"
#include "control/session.h"
#include "report/txqueue.h"

static const char kCapabilities[] =
    "packout punting copp acl nat vlan bundle bridge pppoe hairpin gre l2tp l3tp tmux route mpls "
    "vpls evpn eompls gretap pppoetap l2tptap l3tptap tmuxtap ipiptap ipsectap vxlan etherip eoip "
    "sreth ipip pckoudp srv6 pbr qos flwspc mroute duplab bier amt nsh racl inspect sgt vrfysrc gtp "
    "loconn tcpmss ttlset pmtud mpolka polka pwhe mgre pppwhe";

static void drop_privileges() {
    // Without clearing the supplementary groups a process started by root
    // would keep root's groups after the switch.
    if (setgroups(0, nullptr) != 0) qx_fatal("error clearing supplementary groups");
    if (setgid(1) != 0) qx_fatal("error switching group id");
    if (setuid(1) != 0) qx_fatal("error switching user id");
}

extern "C" QX_API void doNegotiate(char *name) {
    drop_privileges();
    commandRx = fdopen(commandSock, "r");
    if (commandRx == nullptr) qx_fatal("failed to open file");
    commandTx = fdopen(commandSock, "w");
    if (commandTx == nullptr) qx_fatal("failed to open file");
    fprintf(commandTx, "platform quarx/%s\r\n", name);
    fprintf(commandTx, "capabilities %s%s\r\n", kCapabilities, "");
    for (int i = 0; i < dataPorts; i++) fprintf(commandTx, "portname %i %s\r\n", i, ifaceName[i]);
    fprintf(commandTx, "cpuport %i\r\n", cpuPort);
    fprintf(commandTx, "dynrange %i 1073741823\r\n", 128);
    fprintf(commandTx, "vrfrange 1 1073741823\r\n");
    fprintf(commandTx, "neirange 4096 1073741823\r\n");
    fprintf(commandTx, "nomore\r\n");
    fflush(commandTx);
    // From here on only the statistics thread writes, through its queue.
    txq_attach(commandSock);
}

static char kEmpty[1] = {0};

int cmd_tokenize(char *line, char **tok) {
    int n = 1;
    tok[0] = line;
    for (char *p = line;; p++) {
        char c = *p;
        if (c == 0 || c == '\r' || c == '\n') {
            *p = 0;
            break;
        }
        if (c == ' ' || c == '/' || c == '_') {
            *p = 0;
            // The 128th separator ends token 127 and the rest is ignored.
            if (n == QX_MAX_TOKENS) break;
            tok[n++] = p + 1;
        }
    }
    for (int i = n; i < QX_MAX_TOKENS; i++) tok[i] = kEmpty;
    return n;
}

QX_CMD(quit) { return 1; }

// Work left for the end of the burst (cmd_later): each function once, and
// when the first was left.
static const int kLaterMax = 8;
static void (*g_later[kLaterMax])();
static int g_laterCount;
static long g_laterSince;

static long mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000l + ts.tv_nsec;
}

void cmd_later(void (*fn)()) {
    for (int i = 0; i < g_laterCount; i++)
        if (g_later[i] == fn) return;
    // More kinds of work than the list holds: this one is not put off.
    if (g_laterCount == kLaterMax) {
        fn();
        return;
    }
    if (g_laterCount == 0) g_laterSince = mono_ns();
    g_later[g_laterCount++] = fn;
}

extern "C" QX_API void flushCommands(void) {
    // Taken out first: work a function leaves waits for the next burst.
    void (*run[kLaterMax])();
    int n = g_laterCount;
    memcpy(run, g_later, sizeof run);
    g_laterCount = 0;
    for (int i = 0; i < n; i++) run[i]();
}

extern "C" QX_API int doOneCommand(packetContext *ctx, char *line) {
    char *tok[QX_MAX_TOKENS];
    int n = cmd_tokenize(line, tok);
    if (printCmds) {
        fputs("rx: ", stdout);
        for (int i = 0; i < n; i++) printf("'%s' ", tok[i]);
        putchar('\n');
    }
    // Only the exact word "del" deletes; "DEL", "delete" or an empty token
    // mean add or replace.
    int del = strcmp(tok[1], "del") == 0;
    cmd_fn fn = cmd_lookup(tok[0]);
    int r = fn != nullptr ? fn(ctx, tok, del) : 0;
    // A controller that never pauses still gets its work done now and then.
    if (g_laterCount != 0 && mono_ns() - g_laterSince >= kCmdBurstNs) flushCommands();
    // Only "quit" ends the session, whatever another handler returns.
    return fn == cmd_quit ? r : 0;
}

// Whether fgets would find a whole line without waiting for the
// controller, or the end of the stream: poll sees only the descriptor,
// not what stdio has already read ahead into its buffer (a glibc stream's
// fields say; elsewhere a line in the buffer counts as missing, which
// only ends a burst early).
static bool line_waiting(FILE *rx) {
#ifdef __GLIBC__
    const char *p = rx->_IO_read_ptr, *end = rx->_IO_read_end;
    if (p != nullptr && p < end && memchr(p, '\n', (size_t)(end - p)) != nullptr) return true;
#endif
    int fd = fileno(rx);
    // A stream without a descriptor (in memory) never waits.
    if (fd < 0) return true;
    pollfd pf = {fd, POLLIN, 0};
    return poll(&pf, 1, 0) > 0;
}

int cmd_loop(packetContext *ctx, FILE *rx) {
    static char line[QX_LINE_BUF];
    for (;;) {
        // The controller paused: the burst is over.
        if (g_laterCount != 0 && !line_waiting(rx)) flushCommands();
        memset(line, 0, sizeof(line));
        if (fgets(line, sizeof(line), rx) == nullptr) return 0;
        if (doOneCommand(ctx, line) != 0) return 1;
    }
}

extern "C" QX_API void doSockLoop(void) {
    printCmds = getenv("quarxNOCMDS") == nullptr ? 1 : 0;
    packetContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.hostContext = commandScar;
    if (initContext(&ctx) != 0) qx_fatal("error initializing context");
    cmd_loop(&ctx, commandRx);
    qx_fatal("command thread exited");
}
