// quarx-cp configuration: which data-plane port is which TAP, its MAC
// address, MTU and VRF, and which kernel routing tables feed which VRF.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cp {

constexpr int kMaxPorts = 128;
constexpr int kMaxVrf = 1073741823;
constexpr int kMainTable = 254;

struct portConf {
    int port = -1;
    std::string name;  // TAP name; empty: qx<port>
    uint8_t mac[6]{};
    bool hasMac = false;  // false: keep the kernel's random address
    int mtu = 1500;
    int vrf = 1;
};

// An 802.1Q subinterface of quarx, mirrored as a TAP of its own (quarx
// pushes and pops the tag).
struct vlanConf {
    int sub = -1;     // the subinterface's port number in quarx (128 and up)
    int parent = -1;  // a mirrored data-plane port
    int vid = 0;
    int vrf = 1;
    std::string name;  // TAP name; empty: <parent TAP>.<vid>
};

// Control-plane policing: what each own address of the router may
// receive per class, in bytes per second; -1 unpoliced.
enum coppClass { COPP_ICMP, COPP_UDP, COPP_TCP, COPP_OTHER, COPP_CLASSES };
extern const char *const kCoppClassNames[COPP_CLASSES];

struct config {
    std::vector<portConf> ports;  // empty: every data-plane port but the CPU port
    std::vector<vlanConf> vlans;
    std::map<int, int> tableVrf;                     // kernel table -> quarx VRF
    std::map<std::string, int> vrfDevs;              // Linux VRF device name -> quarx VRF
    std::map<std::string, std::string> vrfDevWhere;  // its "FILE:LINE", for messages
    size_t maxNeighbours = 65536;
    size_t maxRoutes = 4000000;
    // TCP carries the routing sessions' bulk transfers (a full BGP table)
    // and is left alone unless configured.
    long coppRate[COPP_CLASSES] = {128000, 1000000, -1, 128000};
    long coppArp = 1000;  // ARP and ND frames per second per port to the kernel; -1 unpoliced
    // Seconds between audits of quarx against a fresh dump of the kernel;
    // 0: no periodic audit (the re-reads after silent changes still run).
    int auditInterval = 60;
};

// One port description: "N[,name=NAME][,mac=MAC][,mtu=M][,vrf=V]" (commas
// or blanks between the items). Returns false with a message in err.
bool parse_port(const std::string &spec, portConf &out, std::string &err);
// One subinterface: "SUB,parent=PORT,id=VID[,vrf=VRF][,name=NAME]".
bool parse_vlan(const std::string &spec, vlanConf &out, std::string &err);
// One line of a configuration file (comments and blank lines allowed).
bool parse_line(const std::string &line, config &cfg, std::string &err);
// What the shared configuration file (conffile.h) gives quarx-cp beside
// its own statements; empty where the file says nothing.
struct fileConf {
    std::string controller, controllerAt;  // where to listen
    std::string cpuWire, cpuWireAt;        // LOCAL:PORT,REMOTE:PORT, ours first
    std::string netns;
    std::string logLevel, logLevelAt;
};
// A whole file: quarx-cp's statements into cfg and f, quarx-host's left
// alone; err names the line. A missing file is an error only if given.
bool parse_file(const std::string &path, bool given, config &cfg, fileConf &f, std::string &err);
// Cross-checks once everything is read: unique ports and TAP names.
bool check(config &cfg, std::string &err);
// The VRF a kernel table feeds; 0 when the table is not mirrored.
int table_vrf(const config &cfg, int table);
bool parse_mac(const std::string &text, uint8_t mac[6]);

}  // namespace cp
