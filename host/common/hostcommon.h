// What every quarx host program shares: the common options, the
// controller connection, the UDP wire port kind, signal handling, and the
// order in which the library is brought up.
//
// A host's main() goes:
//   hostProgram = "quarx-...";
//   host_signals_block();                // before any thread exists
//   ... parse options: host_common_option() for the shared ones ...
//   ... open its ports ...
//   host_signals_catch();                // SIGINT/SIGTERM now set hostStop
//   if (host_bring_up(opts, n, names, scar, hooks) != 0) -> stopped while connecting
//   ... start its packet threads (host_start_thread) ...
//   while (!host_wait_stop(1000)) { periodic work }
#pragma once

#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "addr.h"
#include "log.h"
#include "unixgram.h"

// An error message, then exit status 2.
[[noreturn]] void host_die(const std::string &msg);

// ------------------------------------------------------------- options

struct hostOptions {
    std::string controller = "127.0.0.1:9080";
    std::string platform = "linux";
    long cpuPort = -1;  // -1: the host's default
    int console = -1;   // -1: when stdin is a terminal, 0 never, 1 always
    bool logLevelGiven = false;
    std::string consoleSocket = "/run/quarx/console.sock";  // "": none
    bool consoleSocketGiven = false;
    std::string metrics;  // ADDR:PORT of the metrics endpoint; "": none
    long peerUid = 0;     // the uid the controller's socket must belong to
};

enum hostOptResult { HOST_OPT_DONE, HOST_OPT_NOT_MINE, HOST_OPT_HELP, HOST_OPT_VERSION, HOST_OPT_ERROR };

// The shared long options (ends with the null entry) and their short
// letters; a host appends its own with host_options_with().
extern const option hostCommonOptions[];
#define HOST_COMMON_SHORT "c:p:C:hV"
std::vector<option> host_options_with(const option *own);

// getopt_long's ':' and '?' (with opterr 0) as one line naming the option;
// hint tells where help is ("--help").
[[noreturn]] void host_bad_option(int code, char **argv, const char *hint);
// Handles one getopt_long result if it is a shared option.
hostOptResult host_common_option(int code, const char *arg, hostOptions &o, std::string &err);
// Checks that need every option seen (platform one word).
bool host_common_check(const hostOptions &o, std::string &err);
// The help lines of the shared options.
void host_common_usage(FILE *out);
// "CPU port N is out of range: ports are 0 to M" when cpu is outside 0..ports-1.
bool host_check_cpu_port(long cpu, int ports, std::string &err);

// ------------------------------------------------------------ addresses

// host_parse_addr and host_parse_int: addr.h.

// ------------------------------------------------------------- signals

// The number of the SIGINT/SIGTERM that arrived once host_signals_catch()
// ran; 0 before.
extern volatile sig_atomic_t hostStop;
// Blocks SIGINT and SIGTERM in the calling thread, so every thread created
// after it (DPDK's lcores included) inherits the mask; ignores SIGPIPE.
void host_signals_block();
// Installs the handlers (without SA_RESTART, so a blocking call of this
// thread returns EINTR) and unblocks both signals in the calling thread.
void host_signals_catch();
// Sleeps up to ms; true once a stop signal arrived.
bool host_wait_stop(int ms);
// "interrupted, exiting" or "terminated, exiting" once a stop signal came.
void host_say_stopped();
// Exit 0 without the global destructors: the library's threads still run.
[[noreturn]] void host_exit();

// ------------------------------------------------------------ threads

// A detached thread with SIGINT/SIGTERM blocked; dies on failure.
void host_start_thread(void *(*fn)(void *), void *arg);

// ----------------------------------------------------------- controller

// Connects to the controller, retrying every 200 ms with a message every
// 5 s; returns the socket, or -1 once hostStop is set. A listener whose
// socket belongs to another uid than peerUid is hung up on before the
// greeting, said why, and retried like an absent one.
int host_connect_controller(const std::string &spec, long peerUid);

// ------------------------------------------------------------- UDP wire

// A port that carries one frame per UDP datagram, as the controller's CPU
// wire: udp:LOCAL:PORT,REMOTE:PORT (or LOCAL:PORT,REMOTE:PORT); or one
// per Unix datagram: unixgram:/LOCAL/PATH,/REMOTE/PATH (unixgram.h), then
// connected by host_wire_connect.
struct hostUdpWire {
    std::string spec;
    sockaddr_storage local{}, remote{};  // AF_UNIX: sockaddr_un
    socklen_t addrlen = 0;
    int fd = -1;
};
bool host_udp_parse(const std::string &arg, hostUdpWire &w, std::string &err);
bool host_udp_open(hostUdpWire &w, std::string &err);
// A Unix datagram wire: the far end's owner checked against peerUid, then
// connected. Done as root once the controller is there (its end exists
// then) and before the greeting, so that no frame goes either way first.
bool host_wire_connect(hostUdpWire &w, long peerUid, std::string &err);
// Never blocks: a full socket buffer drops. True when sent whole.
bool host_udp_send(hostUdpWire &w, const unsigned char *frame, int len);
// Blocks for one datagram into buf (up to room bytes); returns its full
// length, more than room when it was cut, or -1 on error.
int host_udp_recv(hostUdpWire &w, unsigned char *buf, int room);

// ------------------------------------------------------------ start-up

struct hostBringUp {
    int ports = 0;
    int cpuPort = 0;
    const std::vector<std::string> *names = nullptr;  // one per port
    void *commandScar = nullptr;                      // the command thread's hostContext
    // Called once the controller is connected and before the greeting,
    // still as root; false (with err) ends the process with err.
    bool (*beforeGreeting)(long peerUid, std::string &err) = nullptr;
};

// The library's start-up order: dataPorts and cpuPort, initIface for every
// port, initTables, the controller connection, doNegotiate (keeping only
// CAP_NET_ADMIN across its switch to uid/gid 1, so port state and MTU
// still apply), commandScar, then the command, statistics and (if wanted)
// console threads. Returns 0, or -1 when a stop signal came while
// connecting. The host starts its packet threads afterwards.
// Around the greeting the process is hardened: the bounding set shrinks to
// CAP_NET_ADMIN, no_new_privs is set, and a system call filter (on every
// thread) refuses exec, ptrace, mount, module loading and namespace changes.
int host_bring_up(const hostOptions &o, const hostBringUp &b);
