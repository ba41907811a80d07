// Control session: tokenizer, echo, dispatch, greeting, the command loop
// and the argument readers.
//
// doNegotiate drops the process's privileges and doSockLoop ends the
// process, so both only ever run in a forked child (a death test); the
// parent reads what the child wrote to its socket and standard output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/session.h"
#include "testhost.h"

// ------------------------------------------------------------ tokenizer

namespace {

// Copies the line into a static buffer, tokenizes it there and returns the tokens as strings of
// their own, so a later call that reuses the buffer cannot change an earlier result. The line has
// to be shorter than QX_LINE_BUF so that a zero remains behind it.
std::vector<std::string> cut(const std::string &line, int *count = nullptr) {
    static char buf[QX_LINE_BUF];
    // Only the characters of the line are copied below, without a terminator. These zeroes end the
    // text, which matters for the cases that have no line feed.
    memset(buf, 0, sizeof(buf));
    memcpy(buf, line.data(), line.size());
    char *tok[QX_MAX_TOKENS];
    int n = cmd_tokenize(buf, tok);
    if (count) *count = n;
    // Every slot points at a text, the ones after the last token at "".
    for (int i = n; i < QX_MAX_TOKENS; i++) {
        EXPECT_NE(tok[i], nullptr);
        if (tok[i]) {
            EXPECT_STREQ(tok[i], "") << "slot " << i;
        }
    }
    return std::vector<std::string>(tok, tok + n);
}

typedef std::vector<std::string> toks;

}  // namespace

TEST(Tokenizer, Cases) {
    struct {
        const char *line;
        toks want;
        const char *why;
    } cases[] = {
        {"route4_add_10.0.0.0_8\n", {"route4", "add", "10.0.0.0", "8"}, "underscores"},
        {"route4 add 10.0.0.0 8\n", {"route4", "add", "10.0.0.0", "8"}, "blanks"},
        {"route4 add 10.0.0.0/8\n", {"route4", "add", "10.0.0.0", "8"}, "a slash cuts the prefix length"},
        {"route4 add 10.0.0.0/8", {"route4", "add", "10.0.0.0", "8"}, "no line feed"},
        {"\n", {""}, "empty line: one empty token 0"},
        {"", {""}, "nothing at all"},
        {"portvrf__5\n", {"portvrf", "", "5"}, "separators are not merged"},
        {"_x\n", {"", "x"}, "a leading separator makes token 0 empty"},
        {"a_\n", {"a", ""}, "a trailing separator opens an empty token"},
        {"a b\r\nc d\n", {"a", "b"}, "CR ends the line"},
        {"neigh6 2001:db8::1 00:11:22:33:44:55\n",
         {"neigh6", "2001:db8::1", "00:11:22:33:44:55"},
         "colons stay inside a token"},
        {"x/_ y\n", {"x", "", "", "y"}, "mixed separators"},
    };
    for (auto &c : cases) EXPECT_EQ(cut(c.line), c.want) << c.why;
}

TEST(Tokenizer, At128TokensTheRestIsIgnored) {
    std::string line = "t0";
    // Builds 131 tokens, t0 to t130, so t128, t129 and t130 are the ones that must disappear.
    for (int i = 1; i <= 130; i++) line += "_t" + std::to_string(i);
    int n;
    toks t = cut(line + "\n", &n);
    EXPECT_EQ(n, 128);
    ASSERT_EQ(t.size(), 128u);
    // Comparing slot 127 as well shows that the last token ends at its own separator: it is
    // "t127", not "t127_t128" and so on.
    for (int i = 0; i < 128; i++) EXPECT_EQ(t[i], "t" + std::to_string(i));
    // Exactly 127 separators still make 128 tokens, the last one whole.
    line = "t0";
    for (int i = 1; i <= 127; i++) line += " t" + std::to_string(i);
    t = cut(line, &n);
    EXPECT_EQ(n, 128);
    EXPECT_EQ(t[127], "t127");
}

// Tokens are pointers into the caller's line, so they are valid only as long as that buffer. In
// "a_bc def" the separators sit at offsets 1 and 4, which puts the tokens at 0, 2 and 5, and the
// line feed at 8.
TEST(Tokenizer, CutsInPlace) {
    char line[] = "a_bc def\n";
    char *tok[QX_MAX_TOKENS];
    cmd_tokenize(line, tok);
    EXPECT_EQ(tok[0], line);
    EXPECT_EQ(tok[1], line + 2);
    EXPECT_EQ(tok[2], line + 5);
    EXPECT_EQ(line[1], 0);
    EXPECT_EQ(line[8], 0) << "the line feed is overwritten";
}

// --------------------------------------------------------------- echo

TEST(Echo, QuotesEveryTokenOfTheLine) {
    th_setup();
    struct {
        const char *line;
        const char *want;
    } cases[] = {
        {"zzword_add 10.0.0.0/8\n", "rx: 'zzword' 'add' '10.0.0.0' '8' \n"},
        {"\n", "rx: '' \n"},
        {"a__b\n", "rx: 'a' '' 'b' \n"},
    };
    // The echo switch is a global, so it has to go back to 0 after the loop, or later tests in
    // this process would echo their commands too.
    printCmds = 1;
    for (auto &c : cases) {
        // The tokenizer writes into the line, so a string literal cannot be passed. The extra byte
        // carries the terminator along.
        std::vector<char> buf(c.line, c.line + strlen(c.line) + 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(doOneCommand(th_ctx(), buf.data()), 0);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
    }
    printCmds = 0;
    testing::internal::CaptureStdout();
    th_cmd("zzword add");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ------------------------------------------------------------ dispatch

// The command index is interposed for this test binary (see
// tests/CMakeLists.txt): the word "probe" reaches a recording handler,
// every other word goes to the real index.
namespace {
// Records one call of the probe handler. The tokens are stored as strings because the handler's
// arguments point into the command's line buffer, which need not outlive the call.
struct probeCall {
    packetContext *ctx;
    std::string tok1, tok2;
    int del;
};
std::vector<probeCall> probes;

// Reading arg[1] and arg[2] needs no check of the token count: slots after the last token point at
// "", so a bare "probe" records two empty strings.
int probe_handler(packetContext *ctx, char **arg, int del) {
    probes.push_back({ctx, arg[1], arg[2], del});
    return 7;  // not "quit": the session must go on regardless
}
}  // namespace

// These names follow the linker's wrap option: calls to cmd_lookup land in __wrap_cmd_lookup,
// while __real_cmd_lookup reaches the real function. C linkage keeps the names unmangled so that
// they match.
extern "C" cmd_fn __real_cmd_lookup(const char *word);
extern "C" cmd_fn __wrap_cmd_lookup(const char *word) {
    if (strcmp(word, "probe") == 0) return probe_handler;
    return __real_cmd_lookup(word);
}

TEST(Dispatch, OnlyTheExactWordDelDeletes) {
    th_setup();
    struct {
        const char *line;
        int del;
        const char *why;
    } cases[] = {
        {"probe del 5", 1, "exactly del"},
        {"probe_del_5", 1, "del between underscores"},
        {"probe add 5", 0, "add"},
        {"probe DEL 5", 0, "capitals mean add"},
        {"probe delete 5", 0, "delete means add"},
        {"probe  del", 0, "empty token 1 means add"},
        {"probe", 0, "no token 1"},
    };
    // The list is emptied for each line, and the size assertion guards the access to probes[0]
    // while also proving that the handler ran exactly once. In "probe  del" the two blanks make
    // token 1 empty and move "del" to token 2, where it has no effect.
    for (auto &c : cases) {
        probes.clear();
        EXPECT_EQ(th_cmd(c.line), 0) << c.why;
        ASSERT_EQ(probes.size(), 1u) << c.why;
        EXPECT_EQ(probes[0].del, c.del) << c.why;
        EXPECT_EQ(probes[0].ctx, th_ctx());
    }
}

TEST(Dispatch, QuitStopsUnknownWordsAreIgnored) {
    th_setup();
    probes.clear();
    EXPECT_EQ(th_cmd("quit"), 1);
    EXPECT_EQ(th_cmd("quit del"), 1);
    EXPECT_EQ(th_cmd("QUIT"), 0) << "words are case-sensitive";
    EXPECT_EQ(th_cmd("Probe del"), 0);
    EXPECT_EQ(th_cmd("probex"), 0);
    EXPECT_EQ(th_cmd(""), 0);
    EXPECT_EQ(th_cmd("_probe"), 0) << "token 0 is empty";
    // The wrapper compares with strcmp, so an empty list shows that the session hands over token 0
    // unchanged: neither folded to lower case, nor shortened, nor taken from a later token.
    EXPECT_TRUE(probes.empty());
}

TEST(Dispatch, EveryIndexWordIsDistinct) {
    ASSERT_EQ(cmd_index_len, 170);  // the 169 words of the protocol and nhgroup
    for (int i = 0; i < cmd_index_len; i++)
        for (int j = i + 1; j < cmd_index_len; j++) EXPECT_STRNE(cmd_index[i].word, cmd_index[j].word);
    EXPECT_EQ(std::string(cmd_index[0].word), "quit");
}

// Handlers are declared weak so that the index builds from the word list
// alone: a handler renamed or left out by mistake would link, and its word
// would do nothing. Every word has one.
TEST(Dispatch, EveryIndexWordHasItsHandler) {
    for (int i = 0; i < cmd_index_len; i++) EXPECT_NE(cmd_index[i].fn, nullptr) << cmd_index[i].word;
}

// -------------------------------------------- the session in a child

namespace {

// A connected socket pair: the child talks on s[1], the parent on s[0]. The destructor closes both
// ends, so a test that closes s[1] early sets it to -1, otherwise a descriptor number reused in
// the meantime could be closed by mistake.
struct pair_fds {
    int s[2];
    pair_fds() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0); }
    ~pair_fds() {
        close(s[0]);
        close(s[1]);
    }
    // Reads until the end of the stream, which comes only when no process holds s[1] open any
    // more. The parent must close its own copy first, or this would block forever.
    std::string read_all() {
        std::string out;
        char b[4096];
        ssize_t n;
        while ((n = read(s[0], b, sizeof(b))) > 0) out.append(b, n);
        return out;
    }
};

std::string file_text(FILE *f) {
    std::string out;
    // The child wrote through a duplicate of this file's descriptor and so moved the shared file
    // position to the end of its output. Without the rewind nothing would be read.
    rewind(f);
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), f)) > 0) out.append(b, n);
    return out;
}

const char kGreetingCaps[] =
    "capabilities packout punting copp acl nat vlan bundle bridge pppoe hairpin gre l2tp l3tp tmux "
    "route mpls vpls evpn eompls gretap pppoetap l2tptap l3tptap tmuxtap ipiptap ipsectap vxlan "
    "etherip eoip sreth ipip pckoudp srv6 pbr qos flwspc mroute duplab bier amt nsh racl inspect sgt "
    "vrfysrc gtp loconn tcpmss ttlset pmtud mpolka polka pwhe mgre pppwhe\r\n";

}  // namespace

TEST(Greeting, ByteExactAndPrivilegesDropped) {
    if (geteuid() != 0) GTEST_SKIP() << "doNegotiate switches to user and group 1, which needs root";
    th_setup(3, 2);
    pair_fds p;
    fflush(stdout);
    EXPECT_EXIT(
        {
            commandSock = p.s[1];
            doNegotiate((char *)"testbox");
            // Report what the process became, after the greeting.
            dprintf(p.s[1], "ids %d %d %d %d %d\n", (int)getuid(), (int)geteuid(), (int)getgid(), (int)getegid(),
                    getgroups(0, nullptr));
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    close(p.s[1]);
    p.s[1] = -1;
    std::string want = std::string("platform quarx/testbox\r\n") + kGreetingCaps +
                       "portname 0 port0\r\n"
                       "portname 1 port1\r\n"
                       "portname 2 port2\r\n"
                       "cpuport 2\r\n"
                       "dynrange 128 1073741823\r\n"
                       "vrfrange 1 1073741823\r\n"
                       "neirange 4096 1073741823\r\n"
                       "nomore\r\n"
                       "ids 1 1 1 1 0\n";
    EXPECT_EQ(p.read_all(), want);
}

// A process that cannot switch ids ends with a clear message before it
// says anything to the controller.
TEST(Greeting, FailedPrivilegeDropIsFatal) {
    th_setup(2, 1);
    pair_fds p;
    fflush(stdout);
    // Status 99 marks a child that could not even become user 2, so a broken test setup is not
    // mistaken for the expected status 1.
    EXPECT_EXIT(
        {
            // As root, first become an ordinary user that may not switch.
            if (geteuid() == 0 && setuid(2) != 0) _exit(99);
            commandSock = p.s[1];
            doNegotiate((char *)"testbox");
            _exit(0);
        },
        testing::ExitedWithCode(1), "error clearing supplementary groups");
    close(p.s[1]);
    p.s[1] = -1;
    EXPECT_EQ(p.read_all(), "");
}

TEST(Greeting, UnopenableSocketIsFatal) {
    if (geteuid() != 0) GTEST_SKIP() << "doNegotiate switches to user and group 1, which needs root";
    th_setup(2, 1);
    fflush(stdout);
    EXPECT_EXIT(
        {
            commandSock = -1;
            doNegotiate((char *)"testbox");
            _exit(0);
        },
        testing::ExitedWithCode(1), "failed to open file");
}

namespace {

// Runs doSockLoop in a child that reads `input` from a socket and then the
// end of the stream. Returns the child's standard output; the death test
// checks its exit status and message.
std::string sockloop(const std::string &input, const char *nocmds, const char *msg = "command thread exited",
                     int failAfter = -1) {
    pair_fds p;
    // The whole input is written before any reader exists, so it has to fit into the socket's
    // buffer, or the write would block. The longest input here, in the split test, is 32775 bytes.
    EXPECT_EQ(write(p.s[0], input.data(), input.size()), (ssize_t)input.size());
    // The child inherits a copy of s[0], so closing the parent's copy would not end the stream.
    // Shutting down the write side does, for all copies at once.
    shutdown(p.s[0], SHUT_WR);
    // A file takes output of any length while nobody reads. With a pipe, a long echo could fill it
    // and leave the child waiting, since the parent reads only after the child has ended.
    FILE *out = tmpfile();
    // Text still buffered here would be copied by the fork and could turn up in the child's
    // captured output.
    fflush(stdout);
    EXPECT_EXIT(
        {
            if (nocmds) setenv("quarxNOCMDS", nocmds, 1);
            else unsetenv("quarxNOCMDS");
            th.allocFailAfter = failAfter;
            th.allocCalls = 0;
            dup2(fileno(out), 1);
            commandRx = fdopen(p.s[1], "r");
            doSockLoop();
            _exit(0);  // never reached
        },
        testing::ExitedWithCode(1), msg);
    std::string text = file_text(out);
    fclose(out);
    return text;
}

}  // namespace

TEST(SockLoop, EndOfStreamEndsTheProcess) {
    th_setup();
    EXPECT_EQ(sockloop("zzword add 1\n\n", nullptr), "rx: 'zzword' 'add' '1' \nrx: '' \n");
}

TEST(SockLoop, QuitEndsTheProcessAndNothingAfterIsRead) {
    th_setup();
    // The line is echoed before it is carried out, so "quit" itself still appears while "zzafter"
    // does not.
    EXPECT_EQ(sockloop("zzword\nquit\nzzafter\n", nullptr), "rx: 'zzword' \nrx: 'quit' \n");
}

TEST(SockLoop, NoCmdsEvenEmptyTurnsTheEchoOff) {
    th_setup();
    // What counts is that the variable is set, not its value: the empty string silences the echo
    // just as "1" does.
    EXPECT_EQ(sockloop("zzword add 1\nquit\n", ""), "");
    EXPECT_EQ(sockloop("zzword add 1\nquit\n", "1"), "");
}

// A line longer than 16383 characters reaches the commands as its first
// 16383 characters and then the rest: here the separator right after the
// cut opens the second line.
TEST(SockLoop, LongLineIsSplitAt16383) {
    th_setup();
    std::string head(16383, 'x');
    std::string out = sockloop(head + "_y\n" + std::string(16383, 'z') + "\nquit\n", nullptr);
    std::string want = "rx: '" + head + "' \n" + "rx: '' 'y' \n" + "rx: '" + std::string(16383, 'z') + "' \n" +
                       "rx: '' \n" + "rx: 'quit' \n";
    EXPECT_EQ(out, want);
}

TEST(SockLoop, ContextFailureIsFatal) {
    th_setup();
    // The empty output shows that the failure comes before the first command is echoed, even
    // though a line is already waiting in the socket.
    EXPECT_EQ(sockloop("zzword\n", nullptr, "error initializing context", 5), "");
}

// ------------------------------------------------------- argument readers

TEST(Args, Numbers) {
    struct {
        const char *tok;
        int32_t want;
    } cases[] = {{"5", 5}, {"-3", -3}, {"+7", 7}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"4294967295", -1}};
    // Reading stops at the first character that is not a digit, and no digits at all give 0.
    // 4294967295 is 0xffffffff, which becomes -1 in 32 bits.
    for (auto &c : cases) EXPECT_EQ(arg_int(c.tok), c.want) << c.tok;
    EXPECT_EQ(arg_long("-9000000000"), -9000000000LL);
    EXPECT_EQ(arg_long(""), 0);
}

TEST(Args, Addresses) {
    uint32_t a4 = 77;
    arg_ip4("10.1.2.3", &a4);
    EXPECT_EQ(a4, 0x0a010203u);
    arg_ip4("10.1.2", &a4);
    EXPECT_EQ(a4, 0x0a010203u) << "not an address: untouched";
    // The nonzero start values prove that the words covered by "::" are really written as 0. The
    // last two groups, 1 and 2, share word 3 as 0x00010002.
    uint32_t a6[4] = {9, 9, 9, 9};
    arg_ip6("2001:db8::1:2", a6);
    EXPECT_EQ(a6[0], 0x20010db8u);
    EXPECT_EQ(a6[1], 0u);
    EXPECT_EQ(a6[2], 0u);
    EXPECT_EQ(a6[3], 0x00010002u);
    uint32_t b6[4] = {9, 9, 9, 9};
    arg_ip6("10.1.2.3", b6);
    EXPECT_EQ(b6[0], 9u);
    uint32_t c[4] = {};
    // The last argument selects the family, 4 or 6. An IPv4 address goes into word 0 alone, an
    // IPv6 address takes all four words.
    arg_addr("10.0.0.1", c, 4);
    EXPECT_EQ(c[0], 0x0a000001u);
    arg_addr("::ffff:1", c, 6);
    EXPECT_EQ(c[3], 0xffff0001u);
}

namespace {
// The text in a heap block of exactly its length, so that the sanitizer
// catches any read past its end.
struct exact {
    char *p;
    explicit exact(const char *s) {
        p = static_cast<char *>(malloc(strlen(s) + 1));
        memcpy(p, s, strlen(s) + 1);
    }
    ~exact() { free(p); }
};
}  // namespace

TEST(Args, ByteStrings) {
    struct {
        const char *text;
        bytes want;
        const char *why;
    } cases[] = {
        {"0a1B", {0x0a, 0x1b}, "pairs, either case"},
        {"abc", {0xab, 0x0c}, "a last single digit is a byte of its own"},
        {"", {}, "empty"},
        {"zz11", {0xee, 0x11}, "an unreadable pair keeps its byte and counts"},
        {"1z", {0x01}, "a pair reads as far as it is hex"},
    };
    for (auto &c : cases) {
        exact t(c.text);
        unsigned char out[8];
        // The fill value makes untouched bytes visible: in "zz11" byte 0 keeps 0xee but is
        // counted, and out[n] must still hold it after every case.
        memset(out, 0xee, sizeof(out));
        int n = str2key(t.p, out);
        EXPECT_EQ(bytes(out, out + n), c.want) << c.why;
        EXPECT_EQ(out[n], 0xee) << c.why << ": nothing written past the count";
    }
    // The bounded reader stops at the destination's room.
    exact t("00112233");
    unsigned char out[4];
    memset(out, 0xee, sizeof(out));
    // The text holds four bytes but the room is two, so 0x00 and 0x11 are stored and the other two
    // bytes keep their fill. With no room the count is 0.
    EXPECT_EQ(arg_key(t.p, out, 2), 2);
    EXPECT_EQ(bytes(out, out + 4), (bytes{0x00, 0x11, 0xee, 0xee}));
    EXPECT_EQ(arg_key(t.p, out, 0), 0);
}

TEST(Args, MacAddresses) {
    struct {
        const char *text;
        bytes want;
        const char *why;
    } cases[] = {
        {"00:11:22:aa:BB:cc", {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}, "six bytes"},
        {"1:2:3", {0x01, 0x02, 0x03, 0xee, 0xee, 0xee}, "bytes not given stay"},
        {"", {0xee, 0xee, 0xee, 0xee, 0xee, 0xee}, "empty"},
        {"zz:11:22:33:44:55", {0xee, 0xee, 0xee, 0xee, 0xee, 0xee}, "stops at the first unreadable byte"},
    };
    for (auto &c : cases) {
        exact t(c.text);
        // The seventh byte is a guard behind the six of the address and must keep its fill value.
        unsigned char mac[7];
        memset(mac, 0xee, sizeof(mac));
        str2mac(mac, t.p);
        EXPECT_EQ(bytes(mac, mac + 6), c.want) << c.why;
        EXPECT_EQ(mac[6], 0xee);
    }
    unsigned char m[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    char text[128];
    // The result is the text length without the terminator: twelve digits and five colons make 17.
    EXPECT_EQ(mac2str(m, text), 17);
    EXPECT_STREQ(text, "00:11:22:aa:bb:cc");
}
