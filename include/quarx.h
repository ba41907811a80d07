/*
 * quarx - forwarding engine of a software router.
 *
 * The one header a host program includes. It declares the plain records of
 * every table, the exported globals, the exported functions and the seven
 * functions the host program must supply (they stay undefined in
 * libquarx.so and are resolved from the host at load time).
 *
 * Conventions: records keep numbers and addresses as host-order 32-bit words
 * (an IPv6 address is four words, most significant first); counters are
 * signed 64-bit pairs stored packets first, then bytes, except in
 * ifaceStat_entry where bytes come first.
 */
#ifndef QUARX_H
#define QUARX_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUARX_BUILDING)
/* The library exports its symbols by this attribute, so they stay reachable even when its other
   symbols are hidden. A host build gets an empty QX_API because it imports them. Host-supplied
   functions carry no QX_API in this header, which is why allocPack and sendPack in host/tx.cpp
   spell out default visibility themselves. */
#define QX_API __attribute__((visibility("default")))
#else
#define QX_API
#endif

/* ---------------------------------------------------------------- sizes */

#define QX_MAX_PORTS 128
/* tx_init allocates 96 of these per packet thread, so one pool takes 96 * 68 KiB = 6528 KiB.
   Raising the value grows every pool by the same factor. allocPack serves a request from the pool
   only up to this size; a larger one goes to posix_memalign. */
#define QX_PACKET_BUF 69632      /* one packet buffer, 0x11000 bytes */
/* This is the size to ask for, not the size received: allocPack hands out a whole pool buffer, or
   rounds the request up to QX_PACKET_BUF, so asking for 512 bytes still yields 69632. */
#define QX_HEADER_BUF 512        /* the header buffer of a context */
/* The 512 bytes in front of the frame leave room to put longer headers before it without moving
   the payload. */
#define QX_HEADROOM 512          /* a frame starts at this buffer offset */
/* A literal, not an expression, so it has to be changed together with the two sizes it derives
   from. A frame of the full 69120 bytes starts at 512 and ends exactly at 69632, with no spare
   byte behind it. */
#define QX_MAX_FRAME 69120       /* QX_PACKET_BUF - QX_HEADROOM */
#define QX_STATS_BUF 16384       /* portStatsBuf */

/* ------------------------------------------------------------ containers */

/* Sorted array of fixed-size records keyed by their leading 32-bit words. */
typedef struct table_head {
    /* Size of one record in bytes, whereas keyWords counts 32-bit words: a key of three words
       covers the first 12 bytes of a record. Key fields must therefore come first in a record,
       with no padding between them. */
    int32_t recSize;
    int32_t keyWords;
    void *data;
    /* Records in use; capacity is the number there is room for, so count never may exceed it. */
    int32_t count;
    int32_t capacity;
} table_head;

/* Uncompressed binary prefix tree: one node per key bit. */
typedef struct tree_node {
    struct tree_node *zero;
    struct tree_node *one;
    void *value;
} tree_node;

/* The root is embedded, not pointed to, so an empty tree still has a node and a zero-length prefix
   has a place for its value. Copying a tree_head copies the root's child pointers, and both copies
   then share the nodes below. */
typedef struct tree_head {
    int32_t recSize;
    tree_node root;
} tree_head;

/* --------------------------------------------------------------- runtime */

typedef struct ifaceStat_entry {
    /* Pair n starts at offset 16 * n: txBytes is pair 1 at 16, nshBytes is pair 10 at 160. Other
       records store packets first, so a pair copied straight across would swap the two counts. */
    int64_t rxBytes;
    int64_t rxPackets;
    int64_t txBytes;
    int64_t txPackets;
    int64_t dropBytes;
    int64_t dropPackets;
    int64_t mplsBytes;
    int64_t mplsPackets;
    int64_t vlanBytes;
    int64_t vlanPackets;
    int64_t ipv4Bytes;
    int64_t ipv4Packets;
    int64_t ipv6Bytes;
    int64_t ipv6Packets;
    int64_t pppoeBytes;
    int64_t pppoePackets;
    int64_t tebBytes;
    int64_t tebPackets;
    int64_t polkaBytes;
    int64_t polkaPackets;
    int64_t nshBytes;
    int64_t nshPackets;
} ifaceStat_entry;

/* Per-thread buffers and per-frame state. Slot i of spareBuf and
 * spareHandle is spare slot i + 1. gsoSize: set by the host before each
 * frame; for a super-frame (TSO/GSO) that the host will cut into TCP or
 * UDP segments, the payload bytes of each segment, so that size limits
 * judge it by its segments; 0 for every other frame. */
typedef struct packetContext {
    ifaceStat_entry *stat;
    uint32_t hash;
    int32_t sgt;
    unsigned char *spareBuf[4];
    unsigned char *packetBuf;
    unsigned char *headerBuf;
    void *spareHandle[4];
    void *packetHandle;
    void *headerHandle;
    void *hostContext;
    int32_t gsoSize;
} packetContext;

/* ------------------------------------------------------------- port side */

typedef struct port2vrf_entry {
    int32_t port;
    int32_t cmd;
    int32_t vrf;
    int32_t bridge;
    int32_t connNexthop;
    int32_t connArg1;
    int32_t connArg2;
    int32_t tcpmss4in;
    int32_t tcpmss6in;
    int32_t tcpmss4out;
    int32_t tcpmss6out;
    int32_t verify4;
    int32_t verify6;
    int32_t pmtud4in;
    int32_t pmtud6in;
    int32_t pmtud4out;
    int32_t pmtud6out;
    int32_t flowdis4;
    int32_t flowdis6;
    int32_t mplsttl4;
    int32_t mplsttl6;
    int32_t ttlset4in;
    int32_t ttlset6in;
    int32_t ttlset4out;
    int32_t ttlset6out;
    int32_t ratein;
    int32_t rateout;
    int32_t mplspack;
    int32_t nshpack;
    int32_t monitorPort;
    int32_t monitorInterval;
    int32_t monitorTruncate;
    int32_t monitorCount;
    int32_t sgtSet;
    int32_t sgtTag;
    /* The 35 words before this field take 140 bytes, so four bytes of padding put it at 144 on
       LP64. The ten tables are embedded by value: a plain copy of the record copies their data
       pointers too, and both copies then refer to the same arrays. */
    table_head insp4;
    table_head insp6;
    table_head inacl4;
    table_head inacl6;
    table_head outacl4;
    table_head outacl6;
    table_head inqos4;
    table_head inqos6;
    table_head outqos4;
    table_head outqos6;
} port2vrf_entry;

/* Three words come before the 64-bit counters, so LP64 inserts four bytes of padding and packets
   sits at offset 16. Code that fills the record from outside should go by field names, not by
   summed sizes. */
typedef struct vlanin_entry {
    int32_t vlan;
    int32_t port;
    int32_t id;
    int64_t packets;
    int64_t bytes;
} vlanin_entry;

typedef struct vlanout_entry {
    int32_t id;
    int32_t vlan;
    int32_t outerVlan;
    int32_t port;
    int32_t outerId;
    int64_t packets;
    int64_t bytes;
} vlanout_entry;

typedef struct bundle_entry {
    int32_t id;
    int32_t cmd;
    int64_t packets;
    int64_t bytes;
    int32_t members[16];
} bundle_entry;

/* ------------------------------------------------------------- layer two */

typedef struct bridge_entry {
    int32_t bridge;
    /* A 48-bit address held in two words, 16 bits more than it needs. Held as words it directly
       follows bridge, so bridge and address together can form a key of three leading words.
       neigh_entry keeps its addresses as six bytes instead, so the two forms cannot be copied into
       each other with memcpy. */
    uint32_t mac[2];
    int32_t cmd;
    int32_t ipver;
    int64_t srcPackets;
    int64_t srcBytes;
    int64_t dstPackets;
    int64_t dstBytes;
    int32_t port;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t srcPort;
    int32_t dstPort;
    int32_t instance;
} bridge_entry;

typedef struct pppoe_entry {
    int32_t port;
    int32_t session;
    int32_t aclport;
    int32_t neighbor;
    int64_t packets;
    int64_t bytes;
} pppoe_entry;

/* --------------------------------------------------------------- routing */

typedef struct vrf2rib_entry {
    int32_t vrf;
    int32_t sampler;
    int64_t packets;
    int64_t bytes;
    /* The tree and the eight tables after it are embedded, so each record has its own set. The
       same record type serves IPv4 and IPv6; the size and key width of what the containers hold
       are given to vrf2rib_init. */
    tree_head routes;
    table_head nattrns;
    table_head tunnels;
    table_head mroutes;
    table_head polka;
    table_head coppacl;
    table_head flowspec;
    table_head pbracl;
    table_head natacl;
} vrf2rib_entry;

/* msk and addr lead the record, followed by the result and the counters. By the host-order
   convention the octets 1, 2, 3, 4 are stored as 0x01020304, so the first address bit is the top
   bit of the word. */
typedef struct route4_entry {
    int32_t msk;
    uint32_t addr;
    int32_t cmd;
    int64_t packets;
    int64_t bytes;
    int64_t srcPackets;
    int64_t srcBytes;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t segment[4];
} route4_entry;

/* Has the same order of fields as route4_entry, but the longer address moves all that follows: cmd
   is at offset 20 instead of 8. The two types cannot stand in for each other behind a void
   pointer. */
typedef struct route6_entry {
    int32_t msk;
    uint32_t addr[4];
    int32_t cmd;
    int64_t packets;
    int64_t bytes;
    int64_t srcPackets;
    int64_t srcBytes;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t segment[4];
} route6_entry;

typedef struct neigh_entry {
    int32_t id;
    int32_t vrf;
    int32_t cmd;
    int32_t ipver;
    int64_t packets;
    int64_t bytes;
    int32_t port;
    int32_t aclport;
    int32_t instance;
    /* dmac and smac are adjacent byte arrays without padding, in the order of an Ethernet header,
       so the pair forms one run of 12 bytes. The same holds for dmac2 and smac2. */
    unsigned char dmac[6];
    unsigned char smac[6];
    unsigned char dmac2[6];
    unsigned char smac2[6];
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t srcPort;
    int32_t dstPort;
} neigh_entry;

/* Ports, addresses and protocol fill the first five words, and cmd is the sixth. In tun6_entry the
   same identifying fields take 2 + 4 + 4 + 1 = 11 words, so a key width for one family is wrong
   for the other. */
typedef struct tun4_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr;
    uint32_t dstAddr;
    int32_t proto;
    int32_t cmd;
    int64_t packets;
    int64_t bytes;
    int32_t aclport;
    int32_t nexthop;
} tun4_entry;

typedef struct tun6_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t proto;
    int32_t cmd;
    int64_t packets;
    int64_t bytes;
    int32_t aclport;
    int32_t nexthop;
} tun6_entry;

/* ---------------------------------------------------------------- labels */

typedef struct mpls_entry {
    int32_t label;
    int32_t cmd;
    int64_t packets;
    int64_t bytes;
    int32_t nexthop;
    int32_t port;
    int32_t vrf;
    int32_t ip;
    int32_t swap;
    int32_t swap2;
    /* Eight words make 256 bits, the same width as bits in flood_entry; the two have to be resized
       together if they are to be combined word by word. */
    uint32_t bierMask[8];
    table_head flood;
} mpls_entry;

typedef struct nsh_entry {
    int32_t sp;
    int32_t si;
    int32_t cmd;
    int32_t target;
    int32_t vrf;
    int32_t next;
    unsigned char dmac[6];
    unsigned char smac[6];
    int64_t packets;
    int64_t bytes;
} nsh_entry;

typedef struct polkaPoly_entry {
    int32_t port;
    /* One entry for each value of a byte, the shape of a table-driven CRC that consumes a byte per
       step. crc16mktab takes a pointer to such a uint32_t table. */
    uint32_t table[256];
} polkaPoly_entry;

typedef struct polka_entry {
    int32_t index;
    int32_t nexthop;
    int64_t packets;
    int64_t bytes;
} polka_entry;

/* ------------------------------------------------------------- multicast */

typedef struct flood_entry {
    int32_t type;
    int32_t target;
    int32_t sub;
    int32_t label;
    int32_t innerLabel;
    int32_t bfir;
    unsigned char dmac[6];
    unsigned char smac[6];
    uint32_t bits[8];
} flood_entry;

typedef struct mroute4_entry {
    uint32_t group;
    uint32_t source;
    int32_t ingress;
    int32_t local;
    int64_t packets;
    int64_t bytes;
    table_head flood;
} mroute4_entry;

typedef struct mroute6_entry {
    uint32_t group[4];
    uint32_t source[4];
    int32_t ingress;
    int32_t local;
    int64_t packets;
    int64_t bytes;
    table_head flood;
} mroute6_entry;

/* ---------------------------------------------------------------- policy */

typedef struct acl4_entry {
    /* As the leading word this can serve as the sort key, which puts the rules in sequence order
       in a sorted table. */
    int32_t seq;
    int32_t act;
    int64_t packets;
    int64_t bytes;
    int32_t actMode;
    int32_t actVrf;
    int32_t actTarget;
    int32_t actLabel;
    /* From here on the fields come in pairs, a value and then its mask, down to sgt. A new match
       field needs both halves, and acl6_entry repeats the same order with four-word addresses. */
    uint32_t srcAddr;
    uint32_t srcMask;
    uint32_t dstAddr;
    uint32_t dstMask;
    int32_t proto;
    int32_t protoMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t dstPort;
    int32_t dstPortMask;
    int32_t tos;
    int32_t tosMask;
    int32_t flow;
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
} acl4_entry;

typedef struct acl6_entry {
    int32_t seq;
    int32_t act;
    int64_t packets;
    int64_t bytes;
    int32_t actMode;
    int32_t actVrf;
    int32_t actTarget;
    int32_t actLabel;
    uint32_t srcAddr[4];
    uint32_t srcMask[4];
    uint32_t dstAddr[4];
    uint32_t dstMask[4];
    int32_t proto;
    int32_t protoMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t dstPort;
    int32_t dstPortMask;
    int32_t tos;
    int32_t tosMask;
    int32_t flow;
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
} acl6_entry;

typedef struct policer_entry {
    int32_t vrf;
    int32_t dir;
    int32_t meter;
    /* Signed 64-bit like the counters, but rate and available are not a packets and bytes pair. */
    int64_t rate;
    int64_t available;
} policer_entry;

typedef struct nat4_entry {
    int32_t oldSrcPort;
    int32_t oldDstPort;
    uint32_t oldSrcAddr;
    uint32_t oldDstAddr;
    int32_t proto;
    uint32_t newSrcAddr;
    uint32_t newDstAddr;
    int32_t newSrcPort;
    int32_t newDstPort;
    /* Separate from l4SumDelta because IPv4 has a header checksum of its own beside the TCP or UDP
       one. IPv6 has no header checksum, and nat6_entry has addrSumDelta at this place. */
    int32_t ipSumDelta;
    int32_t l4SumDelta;
    int64_t packets;
    int64_t bytes;
} nat4_entry;

typedef struct nat6_entry {
    int32_t oldSrcPort;
    int32_t oldDstPort;
    uint32_t oldSrcAddr[4];
    uint32_t oldDstAddr[4];
    int32_t proto;
    uint32_t newSrcAddr[4];
    uint32_t newDstAddr[4];
    int32_t newSrcPort;
    int32_t newDstPort;
    int32_t addrSumDelta;
    int32_t l4SumDelta;
    int64_t packets;
    int64_t bytes;
} nat6_entry;

/* The first five words hold the same fields in the same order as tun4_entry and the old side of
   nat4_entry. Here one record has counters for both directions. */
typedef struct insp4_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr;
    uint32_t dstAddr;
    int32_t proto;
    int64_t inPackets;
    int64_t inBytes;
    int64_t outPackets;
    int64_t outBytes;
} insp4_entry;

typedef struct insp6_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t proto;
    int64_t inPackets;
    int64_t inBytes;
    int64_t outPackets;
    int64_t outBytes;
} insp6_entry;

/* ------------------------------------------------------- exported globals */

extern QX_API int dataPorts;
/* sendPack compares the output port with this: a frame for it skips the segmentation step and is
   queued whole, because punted frames have a port header in front of the Ethernet header. */
extern QX_API int cpuPort;
extern QX_API char *ifaceName[QX_MAX_PORTS];
/* Packet threads count on their own copies, so these totals lag behind until foldCounters adds the
   copies in. Call it first when a reader needs current values. */
extern QX_API ifaceStat_entry *ifaceStat[QX_MAX_PORTS];
extern QX_API int commandSock;
extern QX_API FILE *commandRx;
extern QX_API FILE *commandTx;
extern QX_API void *commandScar;
extern QX_API int printCmds;
extern QX_API int punts;
extern QX_API char portStatsBuf[QX_STATS_BUF];
extern QX_API int portStatsLen;

extern QX_API table_head polkaPoly_table;
extern QX_API table_head mpolkaPoly_table;
extern QX_API table_head nsh_table;
extern QX_API table_head mpls_table;
extern QX_API table_head port2vrf_table;
extern QX_API table_head vrf2rib4_table;
/* Holds the same vrf2rib_entry type as vrf2rib4_table, so the compiler cannot tell the two apart;
   the routes inside differ in size, 80 bytes for route4_entry against 88 for route6_entry on LP64. */
extern QX_API table_head vrf2rib6_table;
extern QX_API table_head neigh_table;
extern QX_API table_head vlanin_table;
extern QX_API table_head vlanout_table;
extern QX_API table_head bridge_table;
extern QX_API table_head bundle_table;
extern QX_API table_head pppoe_table;
extern QX_API table_head policer_table;

/* ------------------------------------------- functions the host supplies */

/* 0: *handle and *buf filled with a buffer of at least size bytes. */
int allocPack(void **handle, unsigned char **buf, int size, void *hostContext);
/* Non-zero: the host took the buffer. 0: the buffer stays the library's. */
int sendPack(void *handle, unsigned char *frame, int len, int port);
/* Append lines, each starting with prefix and ending in CR LF, at buf+*len. */
void getXcvrs(int port, char *buf, char *prefix, int *len);
void getStats(int port, char *buf, char *prefix, int *len);
int getState(int port);
void setState(int port, int state);
void setMtu(int port, int mtu);

/* --------------------------------------------------- exported functions */

typedef void (*qx_walk_fn)(void *record, int arg);

/* sorted record table */
QX_API void table_init(table_head *tab, int recSize, int keyWords);
QX_API void table_deinit(table_head *tab);
/* Returns an int, while hasht_find returns a pointer, so the result of one cannot be tested the
   way the other's is. */
QX_API int table_find(table_head *tab, void *key);
QX_API void *table_add(table_head *tab, void *record);
QX_API void table_del(table_head *tab, void *key);
QX_API void table_walk(table_head *tab, qx_walk_fn fn, int arg);
QX_API void table_resize(table_head *tab, int needed);
QX_API void hasht_init(table_head *tab, int recSize, int keyWords);
QX_API void hasht_deinit(table_head *tab);
QX_API void *hasht_add(table_head *tab, void *record);
QX_API void hasht_del(table_head *tab, void *key);
QX_API void *hasht_find(table_head *tab, void *key);
QX_API void hasht_walk(table_head *tab, qx_walk_fn fn, int arg);
QX_API void *hasht_addinited(table_head *tab, void *record, table_head *embedded, int recSize, int keyWords);

/* binary prefix tree */
QX_API void tree_init(tree_head *tree, int recSize);
QX_API void tree_deinit(tree_head *tree);
QX_API void tree_add(tree_head *tree, void *record);
QX_API void tree_del(tree_head *tree, void *key);
/* Both key and result are void pointers, so the caller must match them to the record type the tree
   was set up for: a route4_entry key for an IPv4 tree, a route6_entry for an IPv6 one. */
QX_API void *tree_lpm(tree_head *tree, void *key);
QX_API void tree_walk(tree_head *tree, qx_walk_fn fn, int arg);
QX_API void tree_walkNode(tree_node *node, qx_walk_fn fn, int arg);
QX_API void tree_cache(void);

/* runtime */
QX_API void initIface(int port, char *name);
QX_API int initTables(void);
QX_API int initContext(packetContext *ctx);
/* Add what the packet threads counted on their own copies of the port
 * counters into ifaceStat now (the statistics thread does every tick). */
QX_API void foldCounters(void);
/* Drop reason number reason of port (-1: frames of no registered port),
 * summed over the packet threads: frames dropped and budgeted punts that
 * went up, into *dropped and *punted. Returns the reason's name as the
 * console's "d" prints it, or NULL past the last reason (from 0 up). */
QX_API const char *readDropReason(int port, int reason, int64_t *dropped, int64_t *punted);

/* The state of a port may have changed (carrier, admin state): the
 * statistics thread sends its "state" line with getState's value at once
 * instead of at the next second. Any thread may call it; it never blocks. */
QX_API void notifyState(int port);
QX_API int refillContext(packetContext *ctx);
QX_API int shiftContext(packetContext *child, packetContext *parent);
QX_API void unshiftContext(packetContext *child, packetContext *parent);

/* control session */
QX_API void doNegotiate(char *name);
QX_API void doSockLoop(void);
QX_API int doOneCommand(packetContext *ctx, char *line);
/* Command thread only: finish what the commands so far left for the end of
 * their burst (rule lists compiled into their lookup form once after many
 * rule changes rather than after each). doSockLoop runs it whenever no
 * further line is waiting; a host that calls doOneCommand itself calls it
 * when its commands pause. Until then every lookup answers the same, only
 * slower. */
QX_API void flushCommands(void);
QX_API void str2mac(unsigned char *mac, char *text);
QX_API int mac2str(unsigned char *mac, char *text);
QX_API int str2key(char *text, unsigned char *key);

/* packet pipeline */
QX_API void processDataPacket(packetContext *ctx, int len, int port);
/* count frames received on one port, frame i in ctx[i] (prepared as for
 * processDataPacket: stat set, the frame at offset QX_HEADROOM of its
 * packetBuf) with length len[i]. The same as processDataPacket(ctx[i],
 * len[i], port) for i = 0 .. count-1 in this order, counters and sent
 * frames included; the route lookups of the frames overlap. Call
 * refillContext on each context afterwards. */
QX_API void processDataPackets(packetContext **ctx, const int *len, int port, int count);
QX_API int hashDataPacket(unsigned char *frame);
QX_API void send2subif(packetContext *ctx, int port, int pos, int size, int ethtyp);
QX_API int macsec_apply(packetContext *ctx, int port, int *pos, int size, int *ethtyp);
QX_API port2vrf_entry *port2vrf_init(port2vrf_entry *key);
QX_API void port2vrf_deinit(port2vrf_entry *key);

/* routing */
QX_API vrf2rib_entry *vrf2rib_init(table_head *tab, vrf2rib_entry *tmpl, int routeSize,
                                   int natSize, int tunSize, int mcstSize,
                                   int natKey, int tunKey, int mcstKey);
QX_API void send2neigh(packetContext *ctx, neigh_entry *neigh, int pos, int size, int ethtyp);
QX_API void adjustMss(unsigned char *buf, int tcp, int mss);
QX_API int calcIPsum(unsigned char *buf, int pos, int len, int sum);

/* labels */
QX_API void crc16mktab(uint32_t *table, uint32_t poly);

/* multicast */
QX_API void doFlood(packetContext *ctx, table_head *flood, int pos, int size, int ethtyp, int d);

/* policy: the matchers take (packet key, rule) */
typedef int (*qx_matcher_fn)(void *key, void *rule);
QX_API void readAcl4(acl4_entry *acl, char **arg);
QX_API void readAcl6(acl6_entry *acl, char **arg);
QX_API int readAclMod(char *word);
/* Must be paired with a table of acl4_entry. Key and rule are void pointers, so the compiler
   accepts acl6_matcher as well, which would then read 152-byte rules out of 104-byte records. */
QX_API int acl4_matcher(void *key, void *rule);
QX_API int acl6_matcher(void *key, void *rule);
QX_API void *search_ace(table_head *tab, void *key, qx_matcher_fn matcher, int bytes);
QX_API int apply_acl(table_head *tab, void *key, qx_matcher_fn matcher, int bytes);
QX_API void acl4init(table_head *tab);
QX_API void acl6init(table_head *tab);
QX_API int64_t readRate(char **arg);

/* statistics loop */
QX_API void doStatLoop(void);
/* Takes a typed record, so it does not have the qx_walk_fn signature and needs a small wrapper to
   be used in a walk. The functions below that take (void *, int) can be passed as they are; their
   int receives the walk's arg. */
QX_API void doStatRound_vrf(vrf2rib_entry *vrf, int family);
QX_API void doStatRound_port(port2vrf_entry *port);
QX_API void doStatRound_rou4(void *route, int vrf);
QX_API void doStatRound_rou6(void *route, int vrf);
QX_API void doStatRound_nat4(void *nat, int vrf);
QX_API void doStatRound_nat6(void *nat, int vrf);
QX_API void doStatRound_tun4(void *tun, int vrf);
QX_API void doStatRound_tun6(void *tun, int vrf);
QX_API void doStatRound_mcst4(void *mroute, int vrf);
QX_API void doStatRound_mcst6(void *mroute, int vrf);
QX_API void doStatRound_insp4(void *session, int port);
QX_API void doStatRound_insp6(void *session, int port);
/* Called directly with a table, since its three parameters do not fit qx_walk_fn. */
QX_API void doStatRound_acl(char *name, int owner, table_head *acl);
QX_API void doStatRound_polka4(void *polka, int vrf);
QX_API void doStatRound_polka6(void *polka, int vrf);
QX_API void doStatRound_neigh(void *neigh, int arg);
QX_API void doStatRound_mpls(void *mpls, int arg);
QX_API void doStatRound_nsh(void *nsh, int arg);
QX_API void doStatRound_bundle(void *bundle, int arg);
QX_API void doStatRound_bridge(void *bridge, int arg);
QX_API void doStatRound_vlan(void *vlan, int arg);
QX_API void doStatRound_pppoe(void *pppoe, int arg);
QX_API void doStatRound_policer(void *policer, int arg);

/* console */
QX_API void doMainLoop(void);
/* Runs one console word as doMainLoop does (the same tables, "x" ends the
 * process), writing to out instead of standard output: a host serving the
 * console elsewhere (a socket) hands a stream of its own. Words run one at
 * a time, whichever thread calls. */
QX_API void doConsoleWord(const char *word, FILE *out);
QX_API void doConsoleCommand_ipv4(void *route, int vrf);
QX_API void doConsoleCommand_ipv6(void *route, int vrf);
QX_API void doConsoleCommand_neigh(void *neigh, int arg);
QX_API void doConsoleCommand_port(void *port, int arg);
QX_API void doConsoleCommand_vlan(void *vlan, int arg);
QX_API void doConsoleCommand_pppoe(void *pppoe, int arg);
QX_API void doConsoleCommand_bridge(void *bridge, int arg);
QX_API void doConsoleCommand_mpls(void *mpls, int arg);
QX_API void doConsoleCommand_policer(void *policer, int arg);

#ifdef __cplusplus
}
#endif

/* Layout checks for the records a host fills or reads itself (LP64). */
#if defined(__LP64__)
#include <stddef.h>
#ifdef __cplusplus
#define QX_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#else
#define QX_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#endif
QX_LAYOUT_CHECK(sizeof(table_head) == 24 && offsetof(table_head, data) == 8 &&
                    offsetof(table_head, count) == 16 && offsetof(table_head, capacity) == 20,
                "table_head: recSize, keyWords, data, count, capacity");
QX_LAYOUT_CHECK(sizeof(tree_node) == 24 && offsetof(tree_head, root) == 8,
                "tree_head: recSize, then the root node embedded");
QX_LAYOUT_CHECK(sizeof(ifaceStat_entry) == 22 * 8 && offsetof(ifaceStat_entry, nshPackets) == 21 * 8,
                "ifaceStat_entry: 22 counters, bytes first");
QX_LAYOUT_CHECK(offsetof(packetContext, spareBuf) == 16 && offsetof(packetContext, packetBuf) == 48 &&
                    offsetof(packetContext, headerBuf) == 56 && offsetof(packetContext, spareHandle) == 64 &&
                    offsetof(packetContext, packetHandle) == 96 &&
                    offsetof(packetContext, headerHandle) == 104 &&
                    offsetof(packetContext, hostContext) == 112 &&
                    offsetof(packetContext, gsoSize) == 120 && sizeof(packetContext) == 128,
                "packetContext: fields in their documented order");
#undef QX_LAYOUT_CHECK
#endif

#endif /* QUARX_H */
