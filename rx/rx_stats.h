/* The layer's counters (rx_stats): 71 i32, in the order the debug
 * interface sends them. */
#ifndef YEX_RX_STATS_H
#define YEX_RX_STATS_H

#include <stdint.h>

#define RX_N_PACKET_TYPES 13

struct rx_statistics {
    int32_t packetRequests;             /* 0 */
    int32_t receivePktAllocFailures;    /* 1 */
    int32_t sendPktAllocFailures;       /* 2 */
    int32_t specialPktAllocFailures;    /* 3 */
    int32_t spare4;                     /* 4 */
    int32_t bogusPacketOnRead;          /* 5: datagrams too short or too long */
    int32_t bogusHost;                  /* 6: sender of the last of them (a counter in host
                                         * order, so the debug answer's big-endian unit
                                         * holds the address in network order) */
    int32_t spare7;                     /* 7 */
    int32_t noPacketOnRead;             /* 8: data dropped for want of packets */
    int32_t spare9, spare10;            /* 9, 10 */
    int32_t packetsRead[RX_N_PACKET_TYPES]; /* 11-23, type 1 first */
    int32_t dataPacketsRead;            /* 24 */
    int32_t ackPacketsRead;             /* 25 */
    int32_t dupPacketsRead;             /* 26 */
    int32_t spuriousPacketsRead;        /* 27 */
    int32_t packetsSent[RX_N_PACKET_TYPES]; /* 28-40 */
    int32_t ackPacketsSent;             /* 41 */
    int32_t spare42, spare43, spare44;  /* 42-44 */
    int32_t dataPacketsSent;            /* 45 */
    int32_t dataPacketsReSent;          /* 46 */
    int32_t spare47;                    /* 47 */
    int32_t ignorePacketDally;          /* 48: acked packets passed over */
    int32_t totalRtt_sec, totalRtt_usec; /* 49, 50 */
    int32_t minRtt_sec, minRtt_usec;    /* 51, 52 */
    int32_t maxRtt_sec, maxRtt_usec;    /* 53, 54 */
    int32_t nRttSamples;                /* 55 */
    int32_t nServerConns;               /* 56 */
    int32_t nClientConns;               /* 57 */
    int32_t nPeerStructs;               /* 58 */
    int32_t nCallStructs;               /* 59 */
    int32_t nFreeCallStructs;           /* 60 */
    int32_t netSendFailures;            /* 61 */
    int32_t fatalErrors;                /* 62 */
    int32_t ignoreAckedPacket;          /* 63 */
    int32_t receiveCbufPktAllocFailures; /* 64 */
    int32_t sendCbufPktAllocFailures;   /* 65 */
    int32_t spares[5];                  /* 66-70 */
};
static_assert(sizeof(struct rx_statistics) == 71 * 4, "rx_stats is 71 counters");
static_assert(__builtin_offsetof(struct rx_statistics, packetsRead) == 11 * 4, "slot 11");
static_assert(__builtin_offsetof(struct rx_statistics, packetsSent) == 28 * 4, "slot 28");
static_assert(__builtin_offsetof(struct rx_statistics, netSendFailures) == 61 * 4, "slot 61");
static_assert(__builtin_offsetof(struct rx_statistics, sendCbufPktAllocFailures) == 65 * 4,
              "slot 65");

extern struct rx_statistics rx_stats;

#endif
