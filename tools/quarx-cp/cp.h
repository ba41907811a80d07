// quarx-cp's own state, shared by the files of the program (quarxcp_core,
// which the unit tests link, knows none of it): the TAPs, the netlink
// socket's dump sequence, the session with the data plane, and what the
// main loop keeps. All of it belongs to the one thread there is.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audit.h"
#include "config.h"
#include "copp.h"
#include "ignored.h"
#include "model.h"
#include "neighkeep.h"
#include "sent.h"
#include "session.h"

namespace cp {

// The log, and the clocks (main.cpp).
[[noreturn]] void die(const std::string &msg);
void warn(const std::string &msg);
void info(const std::string &msg);
double now_s();
double wall_s();

// One TAP, the kernel's view of a data-plane port.
struct tapDev {
    portConf conf;     // for a subinterface: its number, name, and its parent's MAC and MTU
    bool sub = false;  // a VLAN subinterface of quarx, untagged in its own TAP
    int parent = -1;   // a subinterface's port: its carrier follows that port
    int fd = -1;
    int ifindex = 0;
    int carrier = -1;    // as last set; -1 unknown
    double retryAt = 0;  // when to re-create a TAP deleted under us
};

// How long the TAPs keep their carrier once the data plane is gone: a data
// plane restarted within it is no link flap to the kernel (which would
// forget its neighbours) nor to a routing daemon.
const double kCarrierGrace = 5.0;

struct cpCounts {
    uint64_t puntIn, puntShort, puntSample, puntNoTap, puntTapErr, tapOut, tapOutErr, overruns, resyncs;
};

// ---- netlink ---------------------------------------------------------

struct nlState {
    int fd = -1;
    uint32_t seq = 1;
    int step = -1;        // index into kDumps of the dump running, -1 none
    double resyncAt = 0;  // when to start a full resync; 0 none wanted
    double rereadAt = 0;  // when to re-read the routes; 0 none wanted
    std::string rereadWhy;
    double auditAt = 0;  // the next periodic audit; 0 none
    const int *plan = nullptr;
    int planLen = 0;
};

// ---- the data-plane session ---------------------------------------------

struct dpState {
    int listenFd = -1;
    int fd = -1;
    bool greeted = false;
    dpGreeting hello;
    std::string in;
    int cpuPort = -1;
    int portCount = 0;
    bool barrier = false;     // a "stats" query is out as a marker
    uint64_t marked = 0;      // model.commands when the marker was sent
    uint64_t synced = 0;      // model.commands the data plane has read
    double first = 0;         // when the first unsynced command was made
    double written = 0;       // when the data plane's socket took the last of them
    double carrierOffAt = 0;  // when the TAPs lose their carrier; 0: not due
};

// main.cpp
extern config cfg;
extern model mdl;
extern std::string out;
extern size_t outOff;
extern ndPolicer ndPol;
extern ignoredSet ignored;
extern linkWatch watch;
extern syncTally tally;
extern syncTotals totals;
extern neighKeeper keeper;
extern int keepFd;
extern sentState sentSt;
extern sentAuditJob sentJob;
extern cpCounts counts;

// taps.cpp: the TAP devices.
extern std::vector<tapDev> taps;
extern int ioctlFd;
extern bool sysctls;
extern bool removeTaps;
void write_sysctl(const std::string &path, const char *val);
// Opens (or takes back from systemd) and sets up t's TAP; false with err.
bool tap_create(tapDev &t, std::string &err);
// Gives up a TAP that failed or was deleted; it is re-created a second later.
void tap_close(tapDev &t, const char *why);
tapDev *tap_of_port(int port);
void set_carrier(tapDev &t, int on);
void add_port(const portConf &p);
void add_vlan(const vlanConf &v);
// Frames from the CPU wire (udp) into their TAPs, up to a batch.
void punt_in(int udp, double t);
// Frames the kernel sent on td out through the CPU wire, up to a batch.
void tap_out(tapDev &td, int udp);
// TAPs deleted under us, re-created once their time comes.
void taps_retry(double t);
// With --remove-taps the TAPs go with us; otherwise they stay for the next quarx-cp.
void taps_at_exit();

// netlink.cpp: the kernel's state, dumped and followed.
extern nlState nl;
extern int nlBuffer;
void resync_start(int kind = SYNC_RESYNC, const std::string &why = "");
void nl_read();
// Starts the resync, audit or route re-read whose time has come, if no
// dump sequence is running.
void resync_due(double t);

// dataplane.cpp: the session with the data plane.
extern dpState dp;
extern uid_t peerUid;
extern sockaddr_storage wireRemote;
extern int wireFd;
extern bool wireUnix;
void dp_read();
void dp_write();
// The listening socket and the CPU wire, in the namespace we start in; the
// wire's socket, or the process dies saying why.
int dp_sockets(const std::string &listenAt, const std::string &wire, std::string &listenWarning,
               std::string &wireWarning);
// A data plane connecting: checked before it reads a byte.
void dp_accept();
// Writes what is queued; once all of it is out, asks for the marker whose
// answer says quarx has applied it.
void dp_flush(double t);

// options.cpp: the command line and the configuration file. -1 to go on,
// else the status to exit with.
int options_parse(int argc, char **argv, std::string &listenAt, std::string &wire, std::string &netns);

}  // namespace cp
