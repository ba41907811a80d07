// The capture rings and the pcapng file: every frame offered to a running
// capture is either in the file, whole and in order, or counted as not
// captured, however fast the producer outruns the capture thread (the
// frames below are many times the ring), and the file is what pcapng
// readers expect.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addr.h"
#include "hostcapture.h"
#include "hostcommon.h"
#include "quarx.h"

// What capture.cpp takes from the library and the rest of the host (the
// library's globals keep the C linkage quarx.h gives them).
int dataPorts, cpuPort;
char *ifaceName[QX_MAX_PORTS];
const char *hostProgram = "test";
void host_die(const std::string &msg) {
    fprintf(stderr, "%s\n", msg.c_str());
    abort();
}
void host_start_thread(void *(*fn)(void *), void *arg) {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, fn, arg), 0);
    pthread_detach(t);
}

namespace {

std::string word(const std::string &w) {
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    host_capture_word(w.c_str(), out);
    fclose(out);
    std::string s(text, len);
    free(text);
    return s;
}

uint32_t u32(const std::vector<unsigned char> &b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

struct epb {
    uint32_t iface, caplen, origlen, flags;
    std::vector<unsigned char> data;
};

// The enhanced packet blocks of a pcapng file, after checking that it
// starts with a section header and one interface block per port.
std::vector<epb> read_pcapng(const std::string &path, int ports) {
    std::vector<epb> out;
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return out;
    std::vector<unsigned char> b;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    size_t at = 0;
    int idbs = 0, blocks = 0;
    while (at + 12 <= b.size()) {
        uint32_t type = u32(b, at), len = u32(b, at + 4);
        EXPECT_TRUE(len >= 12 && len % 4 == 0 && at + len <= b.size()) << "block at " << at;
        if (len < 12 || len % 4 != 0 || at + len > b.size()) break;
        EXPECT_EQ(u32(b, at + len - 4), len);
        if (blocks++ == 0) {
            EXPECT_EQ(type, 0x0A0D0D0Au);
        }
        if (type == 1) idbs++;
        if (type == 6) {
            epb e;
            e.iface = u32(b, at + 8);
            e.caplen = u32(b, at + 20);
            e.origlen = u32(b, at + 24);
            e.data.assign(b.begin() + at + 28, b.begin() + at + 28 + e.caplen);
            size_t opt = at + 28 + ((e.caplen + 3) & ~3u);
            e.flags = u32(b, opt) == ((4u << 16) | 2u) ? u32(b, opt + 4) : 0;
            out.push_back(e);
        }
        at += len;
    }
    EXPECT_EQ(at, b.size());
    EXPECT_EQ(idbs, ports);
    return out;
}

std::vector<unsigned char> frame_of(uint32_t i) {
    std::vector<unsigned char> f(60 + (i * 7919u) % 20000u);
    for (size_t k = 0; k < f.size(); k++) f[k] = (unsigned char)(i + k);
    memcpy(f.data(), &i, 4);
    return f;
}

}  // namespace

TEST(Capture, EveryFrameWrittenInOrderOrCountedAsNotCaptured) {
    dataPorts = 2;
    cpuPort = 1;
    ifaceName[0] = const_cast<char *>("p0");
    ifaceName[1] = const_cast<char *>("cpu");
    host_capture_init(1);
    char dir[] = "/tmp/qxcapXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/c.pcapng";
    EXPECT_EQ(word("c"), "capture off\n");
    EXPECT_EQ(word("c0," + file + ",0"), "capturing port 0 into " + file + "\n");
    // The file is new: a second capture into it is refused.
    EXPECT_NE(word("c-").find("stopped"), std::string::npos);
    EXPECT_EQ(word("c0," + file + ",0").rfind("capture: cannot create", 0), 0u);
    unlink(file.c_str());
    ASSERT_EQ(word("c0," + file + ",0"), "capturing port 0 into " + file + "\n");
    const uint32_t kFrames = 3000;  // some 30 MB through a 2 MiB ring
    for (uint32_t i = 0; i < kFrames; i++) {
        std::vector<unsigned char> f = frame_of(i);
        host_capture(0, 0, i % 2 == 1, f.data(), (int)f.size());
        host_capture(0, 1, false, f.data(), (int)f.size());  // another port: not this capture's
    }
    std::string status = word("c-");
    unsigned long long frames = 0, bytes = 0, lost = 0;
    ASSERT_EQ(sscanf(status.c_str(), "capture off (the last one, into %*[^,], stopped: %llu frames, %llu bytes, %llu",
                     &frames, &bytes, &lost),
              3)
        << status;
    EXPECT_EQ(frames + lost, kFrames) << status;
    printf("%llu frames written, %llu not captured\n", frames, lost);
    std::vector<epb> got = read_pcapng(file, 2);
    ASSERT_EQ(got.size(), frames);
    uint32_t last = 0;
    uint64_t sum = 0;
    for (size_t k = 0; k < got.size(); k++) {
        const epb &e = got[k];
        uint32_t i;
        memcpy(&i, e.data.data(), 4);
        if (k > 0) {
            EXPECT_GT(i, last);
        }
        last = i;
        EXPECT_EQ(e.data, frame_of(i)) << "frame " << i;
        EXPECT_EQ(e.origlen, e.caplen);
        EXPECT_EQ(e.iface, 0u);
        EXPECT_EQ(e.flags, i % 2 == 1 ? 2u : 1u);
        sum += e.caplen;
    }
    EXPECT_EQ(sum, bytes);
    // A limit of frames ends the capture by itself.
    std::string second = std::string(dir) + "/d.pcapng";
    ASSERT_EQ(word("c*," + second + ",3"), "capturing every port into " + second + "\n");
    for (uint32_t i = 0; i < 10; i++) {
        std::vector<unsigned char> f = frame_of(i);
        host_capture(0, (int)(i % 2), false, f.data(), (int)f.size());
    }
    for (int tries = 0; word("c").find("full") == std::string::npos && tries < 5000; tries++) usleep(1000);
    EXPECT_NE(word("c").find("full: 3 frames"), std::string::npos) << word("c");
    EXPECT_EQ(read_pcapng(second, 2).size(), 3u);
    EXPECT_EQ(word("c1"), "capture: want c<port>,<file>[,<frames>[,<bytes>]] (port * for every port), c- or c\n");
    unlink(file.c_str());
    unlink(second.c_str());
    rmdir(dir);
}
