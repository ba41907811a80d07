// The local console: help, the tables with their exact headers and rows,
// unknown words, exit, and the input loop.
#include <arpa/inet.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "report/console.h"
#include "testhost.h"

// Returns the whole output of one console word as a string, so each test compares it exactly, from
// header to last newline.
static std::string run(const char *word) { return th_console(word); }

static uint32_t ip4(const char *text) {
    uint32_t n = 0;
    inet_pton(AF_INET, text, &n);
    return ntohl(n);
}

// Compared byte for byte by the help test and the main loop test, so a change to the console's
// help text has to be repeated here.
static const char kHelp[] =
    "commands:\n"
    "h - this help\n"
    "x - exit process\n"
    "i - interface counters\n"
    "p - display portvrf table\n"
    "b - display bridge table\n"
    "m - display mpls table\n"
    "4 - display ipv4 table\n"
    "6 - display ipv6 table\n"
    "n - display nexthop table\n"
    "q - display qos table\n"
    "o - display pppoe table\n"
    "v - display vlan table\n"
    "d - drop reasons per port\n"
    "t - display packet trace (t<n>: trace the next n frames per packet thread, t0: stop)\n";

static const char kPortHeader[] = "      port cmd        vrf     bridge\n";
static const char kIpv4Header[] = "            addr msk        vrf cmd    nexthop     label1     label2\n";
static const char kQosHeader[] = "       vrf      meter dir       rate\n";

// Labels 16 and 17 are the same for each route, which leaves address, mask and nexthop to tell the
// printed rows apart.
static void add_route4(vrf2rib_entry *v, const char *addr, int msk, int nexthop) {
    route4_entry r;
    memset(&r, 0, sizeof r);
    r.msk = msk, r.addr = ip4(addr), r.cmd = 1, r.nexthop = nexthop, r.label1 = 16, r.label2 = 17;
    tree_add(&v->routes, &r);
}

// routeSize must be the size of the entry type later added to this tree: route4_entry for the IPv4
// table, route6_entry for the IPv6 one. Callers add routes through the returned pointer, which is
// the table's entry and not the local v.
static vrf2rib_entry *add_vrf(table_head *tab, int number, int routeSize) {
    vrf2rib_entry v;
    memset(&v, 0, sizeof v);
    v.vrf = number;
    tree_init(&v.routes, routeSize);
    return static_cast<vrf2rib_entry *>(table_add(tab, &v));
}

TEST(Console, HelpByFirstCharacterOnly) {
    th_setup(1, 0);
    // "hello" gives the same help as "h", so the letters after the first play no part.
    for (const char *w : {"?", "h", "H", "hello"}) EXPECT_EQ(run(w), kHelp) << w;
}

TEST(Console, UnknownWordQuotedWhole) {
    th_setup(1, 0);
    EXPECT_EQ(run("Z"), "unknown command 'Z', try ?\n");
    // The first character picks the command, yet the message has to quote the full word and not
    // just the "z".
    EXPECT_EQ(run("zebra"), "unknown command 'zebra', try ?\n");
    EXPECT_EQ(run("5"), "unknown command '5', try ?\n");
}

TEST(Console, EmptyTablesPrintHeaderOnly) {
    th_setup(2, 1);
    EXPECT_EQ(run("p"), kPortHeader);
    EXPECT_EQ(run("4"), kIpv4Header);
    // The setup leaves two ports, each of which would print a counter row. With the count at zero
    // only the header remains.
    dataPorts = 0;
    EXPECT_EQ(run("i"),
              "                           iface         rx         tx       drop         rx         tx       drop\n");
}

// Two VRFs, each with a default route and a /24: per VRF in table order,
// the /24 before the default.
TEST(Console, Ipv4RoutesPerVrfInWalkOrder) {
    th_setup(1, 0);
    // VRF 20 goes in before VRF 10, and each default before its /24, so insertion order cannot
    // produce the expected rows. The nexthops identify them: they must print as 2, 1, 4, 3. All
    // routes of b are added before the table changes again, and b is not used after that.
    vrf2rib_entry *b = add_vrf(&vrf2rib4_table, 20, sizeof(route4_entry));
    add_route4(b, "0.0.0.0", 0, 3);
    add_route4(b, "10.2.0.0", 24, 4);
    vrf2rib_entry *a = add_vrf(&vrf2rib4_table, 10, sizeof(route4_entry));
    add_route4(a, "0.0.0.0", 0, 1);
    add_route4(a, "192.168.1.0", 24, 2);
    EXPECT_EQ(run("4"), std::string(kIpv4Header) +
                            "     192.168.1.0  24         10   1          2         16         17\n"
                            "         0.0.0.0   0         10   1          1         16         17\n"
                            "        10.2.0.0  24         20   1          4         16         17\n"
                            "         0.0.0.0   0         20   1          3         16         17\n");
}

TEST(Console, QosTableEitherCase) {
    th_setup(1, 0);
    policer_entry p;
    memset(&p, 0, sizeof p);
    // 5000000000 does not fit in 32 bits, so a rate cut short on its way to the printout would
    // show. Its ten digits also fill the column exactly.
    p.vrf = 0, p.dir = 5, p.meter = 2, p.rate = 5000000000, p.available = 1;
    table_add(&policer_table, &p);
    // The entry is reused: the four printed fields are overwritten, while available stays 1 and
    // appears in no column.
    p.vrf = 3, p.dir = 3, p.meter = 10, p.rate = 125000;
    table_add(&policer_table, &p);
    std::string want = std::string(kQosHeader) +
                       "         0          2   5 5000000000\n"
                       "         3         10   3     125000\n";
    EXPECT_EQ(run("q"), want);
    EXPECT_EQ(run("Q"), want);
}

// One record per table: header, then the row's fields in their columns.
TEST(Console, TableRows) {
    th_setup(2, 1);
    // Six different values on port1 and zeros on port0 make a swapped column or a mixed-up port
    // visible.
    ifaceStat[1]->rxPackets = 1, ifaceStat[1]->txPackets = 2, ifaceStat[1]->dropPackets = 3;
    ifaceStat[1]->rxBytes = 100, ifaceStat[1]->txBytes = 200, ifaceStat[1]->dropBytes = 300;

    port2vrf_entry pv;
    memset(&pv, 0, sizeof pv);
    // Port 5 is beyond the two ports set up here; the row is expected all the same.
    pv.port = 5, pv.cmd = 2, pv.vrf = 0, pv.bridge = 9;
    table_add(&port2vrf_table, &pv);

    bridge_entry br;
    memset(&br, 0, sizeof br);
    // The MAC is split into words: mac[1] holds the upper 16 bits and mac[0] the lower 32, so
    // 0x0011 and 0x22334455 print as 00:11:22:33:44:55.
    br.bridge = 9, br.mac[0] = 0x22334455, br.mac[1] = 0x0011, br.port = 5, br.nexthop = 0;
    table_add(&bridge_table, &br);

    mpls_entry m;
    memset(&m, 0, sizeof m);
    m.label = 100, m.ip = 4, m.vrf = 1, m.cmd = 3, m.swap = 200, m.nexthop = 7;
    table_add(&mpls_table, &m);

    neigh_entry n;
    memset(&n, 0, sizeof n);
    n.id = 7, n.vrf = 1, n.port = 0, n.aclport = 130;
    // The literal contains zero bytes, so it is copied by length; a string copy would end after
    // the 02.
    memcpy(n.smac, "\x02\x00\x00\x00\x00\x01", 6);
    memcpy(n.dmac, "\xaa\xbb\xcc\xdd\xee\xff", 6);
    table_add(&neigh_table, &n);

    pppoe_entry s;
    memset(&s, 0, sizeof s);
    s.port = 1, s.session = 4660, s.aclport = 140, s.neighbor = 8;
    table_add(&pppoe_table, &s);

    vlanin_entry vl;
    memset(&vl, 0, sizeof vl);
    // The id is printed first, then vlan and port, hence 150, 10, 0 in the expected row.
    vl.vlan = 10, vl.port = 0, vl.id = 150;
    table_add(&vlanin_table, &vl);

    vrf2rib_entry *v6 = add_vrf(&vrf2rib6_table, 2, sizeof(route6_entry));
    route6_entry r6;
    memset(&r6, 0, sizeof r6);
    // addr[0] is the leading 32 bits as a number, and the words zeroed above give the "::" in
    // 2001:db8::.
    r6.msk = 64, r6.addr[0] = 0x20010db8, r6.cmd = 2, r6.nexthop = 0;
    tree_add(&v6->routes, &r6);

    struct {
        const char *word;
        std::string out;
    } cases[] = {
        {"i",
         "                           iface         rx         tx       drop         rx         tx       drop\n"
         "                           port0          0          0          0          0          0          0\n"
         "                           port1          1          2          3        100        200        300\n"},
        {"P", std::string(kPortHeader) + "         5   2          0          9\n"},
        {"b",
         "    bridge               mac       port    nexthop\n"
         "         9 00:11:22:33:44:55          5          0\n"},
        {"m",
         "     label ip        vrf cmd       swap    nexthop\n"
         "       100  4          1   3        200          7\n"},
        {"n",
         "        id        vrf       port    aclport              smac              dmac\n"
         "         7          1          0        130 02:00:00:00:00:01 aa:bb:cc:dd:ee:ff\n"},
        {"O",
         "   session       port    aclport   neighbor\n"
         "      4660          1        140          8\n"},
        {"v",
         "        id       vlan       port\n"
         "       150         10          0\n"},
        {"6",
         "                                    addr msk        vrf cmd    nexthop     label1     label2\n"
         "                              2001:db8::  64          2   2          0          0          0\n"},
    };
    // All tables are filled before the first word runs, so a command that printed rows of another
    // table would fail too. "P" and "O" cover upper case.
    for (auto &c : cases) EXPECT_EQ(run(c.word), c.out) << c.word;
}

TEST(ConsoleDeathTest, ExitWordEndsProcess) {
    th_setup(1, 0);
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program
    // and the second check can follow.
    EXPECT_EXIT(run("xyz"), testing::ExitedWithCode(1), "exit requested");
    EXPECT_EXIT(run("X"), testing::ExitedWithCode(1), "exit requested");
}

// doMainLoop on files standing in for the terminal.
static std::string tmp_file(const std::string &content) {
    // mkstemp replaces the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal. The caller unlinks the returned path.
    char path[] = "/tmp/quarx_console_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) abort();
    if (write(fd, content.data(), content.size()) != (ssize_t)content.size()) abort();
    close(fd);
    return path;
}

// An empty file and one that cannot be opened both give an empty string.
static std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Words are read one by one; the loop ends the process on "xyz".
TEST(ConsoleDeathTest, MainLoopRunsWordsUntilExit) {
    th_setup(1, 0);
    // Newline, spaces and tab all separate words. The "h" after "xyz" must never run.
    std::string in = tmp_file("hello\n  Z\txyz\nh\n");
    std::string out = tmp_file("");
    // The redirections happen in the child only, so the test program keeps its own stdin and
    // stdout and reads the result from the file.
    EXPECT_EXIT(
        {
            unsetenv("quarxNOCONS");
            freopen(in.c_str(), "r", stdin);
            freopen(out.c_str(), "w", stdout);
            doMainLoop();
        },
        testing::ExitedWithCode(1), "exit requested");
    // Three prompts: before "hello", before "Z" and before "xyz", which ends the process without
    // printing to stdout.
    EXPECT_EQ(slurp(out), std::string("> ") + kHelp + "> unknown command 'Z', try ?\n> ");
    unlink(in.c_str());
    unlink(out.c_str());
}

// End of input does not end the console: it prompts again every second.
TEST(ConsoleDeathTest, EndOfInputPromptsAgain) {
    th_setup(1, 0);
    std::string in = tmp_file("");
    std::string out = tmp_file("");
    // The loop does not return at end of input, so it runs in a detached thread and _exit ends the
    // child after 2.5 seconds.
    EXPECT_EXIT(
        {
            unsetenv("quarxNOCONS");
            freopen(in.c_str(), "r", stdin);
            freopen(out.c_str(), "w", stdout);
            std::thread(doMainLoop).detach();
            usleep(2500000);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::string text = slurp(out);
    // Prompts at about 0, 1 and 2 seconds make six bytes; asking for two prompts leaves room for a
    // slow machine. _exit does not flush stdio, so these are prompts the loop flushed itself.
    EXPECT_GE(text.size(), 4u) << text;
    // Stepping by two also catches a cut prompt, since an odd last byte cannot equal "> ".
    for (size_t i = 0; i < text.size(); i += 2) EXPECT_EQ(text.substr(i, 2), "> ");
    unlink(in.c_str());
    unlink(out.c_str());
}

// With quarxNOCONS set nothing is read or printed, not even "x".
TEST(ConsoleDeathTest, DisabledConsoleIgnoresInput) {
    th_setup(1, 0);
    std::string in = tmp_file("x\n");
    std::string out = tmp_file("");
    // The exit codes tell the failures apart: 1 if the "x" was run, 2 if stdin was read at all, 0
    // if it was left alone.
    EXPECT_EXIT(
        {
            setenv("quarxNOCONS", "", 1);
            freopen(in.c_str(), "r", stdin);
            freopen(out.c_str(), "w", stdout);
            std::thread(doMainLoop).detach();
            usleep(1200000);
            _exit(ftell(stdin) == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(slurp(out), "");
    unlink(in.c_str());
    unlink(out.c_str());
}
