/* A host program in plain C, written only against quarx.h: it brings the
 * library up in the documented order (without the controller session,
 * which would drop privileges) and pushes a frame and a command through. */
#include <stdlib.h>
#include <string.h>

#include "quarx.h"

/* Counts sendPack calls; main expects exactly 1, so a lost or doubled frame ends the program with
   code 2. */
static int sent;

int allocPack(void **handle, unsigned char **buf, int size, void *hostContext) {
    (void)hostContext;
    *buf = calloc(1, (size_t)size);
    *handle = *buf;
    /* Non-zero tells the library that no buffer could be had, so a NULL from calloc becomes 1. */
    return *buf == NULL;
}

int sendPack(void *handle, unsigned char *frame, int len, int port) {
    (void)handle, (void)frame, (void)len, (void)port;
    sent++;
    /* 0 leaves the buffer with the library; a host that keeps it returns 1. */
    return 0;
}

void getXcvrs(int port, char *buf, char *prefix, int *len) { (void)port, (void)buf, (void)prefix, (void)len; }
void getStats(int port, char *buf, char *prefix, int *len) { (void)port, (void)buf, (void)prefix, (void)len; }
int getState(int port) {
    (void)port;
    return 1;
}
void setState(int port, int state) { (void)port, (void)state; }
void setMtu(int port, int mtu) { (void)port, (void)mtu; }

int main(void) {
    packetContext ctx;
    char line[64];
    dataPorts = 2;
    cpuPort = 1;
    initIface(0, "eth0");
    initIface(1, "cpu");
    if (initTables() != 0) return 1;
    memset(&ctx, 0, sizeof(ctx));
    if (initContext(&ctx) != 0) return 1;
    printCmds = 0;
    strcpy(line, "portvrf add 0 1\n");
    if (doOneCommand(&ctx, line) != 0) return 1;
    /* A frame from the CPU port naming port 0 leaves port 0. */
    static const unsigned char frame[] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x90, 0x00, 0xaa};
    memcpy(ctx.packetBuf + 512, frame, sizeof(frame));
    /* The host picks the record to count into before the call; the rxPackets check on port 1
       relies on it. */
    ctx.stat = ifaceStat[1];
    processDataPacket(&ctx, (int)sizeof(frame), 1);
    /* Counts gather in the thread's own copy, so the records are read only after this fold. */
    foldCounters();
    if (sent != 1 || ifaceStat[0]->txPackets != 1 || ifaceStat[1]->rxPackets != 1) return 2;
    if (refillContext(&ctx) != 0) return 3;
    /* The containers, from C. */
    {
        table_head t;
        vlanin_entry v, *found;
        tree_head tr;
        route4_entry r, *match;
        uint32_t key[2] = {32, 0x0a010203};
        memset(&t, 0, sizeof(t));
        table_init(&t, (int)sizeof(vlanin_entry), 2);
        memset(&v, 0, sizeof(v));
        v.vlan = 5;
        v.port = 1;
        v.id = 9;
        table_add(&t, &v);
        /* With id 0 in the probe, a found id of 9 can only come from the stored record. */
        v.id = 0;
        found = (vlanin_entry *)hasht_find(&t, &v);
        if (found == NULL || found->id != 9 || table_find(&t, &v) != 0) return 5;
        tree_init(&tr, (int)sizeof(route4_entry));
        memset(&r, 0, sizeof(r));
        r.msk = 8;
        r.addr = 0x0a000000;
        r.nexthop = 4096;
        tree_add(&tr, &r);
        match = (route4_entry *)tree_lpm(&tr, key);
        if (match == NULL || match->nexthop != 4096) return 6;
    }
    strcpy(line, "quit\n");
    /* quit is the command that returns 1, turned here into exit code 0. */
    return doOneCommand(&ctx, line) == 1 ? 0 : 4;
}
