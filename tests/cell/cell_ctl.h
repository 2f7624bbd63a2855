/* The test cell's control commands:
 *   volume NAME RWID [ROID [BKID]]       a volume with an empty root
 *   mkdir VOL PATH | mkfile VOL PATH [HEX] | symlink VOL PATH TARGET
 *                                        -> ok VNODE UNIQUE
 *   rm VOL PATH | write VOL PATH HEX     changes made by "another client" (a
 *                                        directory is served as HEX from then on)
 *   stat VOL PATH                        -> ok VNODE UNIQUE DATAVERSION LENGTH
 *   read VOL PATH                        -> ok HEX (a directory in its format)
 *   break VOL PATH                       breaks every promise on the file
 *   offline VOL 0|1                      the volume answers 106 while offline
 *   fault OPCODE CODE COUNT [DELAYMS]    OPCODE -1: every call; COUNT -1: for ever
 *   nofaults | restart MS | uuid 0|1 | uuidaddrs N (VL_GetAddrsU lists N addresses)
 *   restart hold | restart release       a restart that lasts until released (every
 *                                        call answers -100 meanwhile)
 *   silent 0|1                           every datagram the cell sends is dropped
 *   clock SECONDS                        GetTime answers these seconds (0: the clock)
 *   sites VOL ADDR...                    the VL entries list these sites (dotted)
 *   move VOL ADDR                        the volume now lives there: its VL entries
 *                                        name that site, this file server answers 103
 *   calls OPCODE | promises VOLUME VNODE | breaks (-> ok SENT FAILED QUEUED)
 *   security                             -> ok CALLS: unauthenticated, ticket class
 *                                           at levels 0, 1, 2
 *   fill VOL PATH LENGTH SEED            the file holds cell_Pattern (LENGTH, SEED),
 *                                        made when absent, else changed by "another
 *                                        client" -> ok VNODE UNIQUE
 *   sum VOL PATH                         -> ok LENGTH FNV1A64-HEX of its data
 *   fetchcut COUNT BYTES                 the next COUNT fetch-data calls send BYTES
 *                                        of their data and then fail
 *   fetchlie COUNT LENGTH                the next COUNT fetch-data calls announce
 *                                        LENGTH bytes (then send what they have)
 *   fetchblocks COUNT                    the next COUNT fetch-data calls send their data
 *                                        in two blocks, as to a foreign cell's client
 *   lastfetch | laststore                -> ok POS LEN [FILELEN] of the last request
 *   breakon OPCODE VOL PATH              the next call of OPCODE first breaks every
 *                                        promise on the file and waits for the breaks
 *   giveups                              -> ok N... the fids of each GiveUpCallBacks call
 *   promise SECONDS                      the length of the promises given (0: none)
 *   setdv VOL PATH N                     the file's data version becomes N (a volume
 *                                        restored), every promise on it broken
 *   rights VOL PATH ANY [UID=RIGHTS...]  the rights of anyone (-1: all) and of the
 *                                        users named (their tickets' ids)
 *   chmod VOL PATH MODE | chown VOL PATH OWNER   changes by another client
 *   lock VOL PATH 0|1|2                  another client takes a read (0) or write (1)
 *                                        lock, or lets go of one (2)
 *   lockstate VOL PATH                   -> ok COUNT (-1 write-locked, n readers)
 *   lockrefuse CODE                      what a refused SetLock answers (35 at start)
 *   holdbreaks 0|1                       breaks stay queued (in flight) until 0; "wait"
 *                                        does not wait for held breaks
 *   layout 0|1                           directories keep the layout the changes
 *                                        that made them gave (as a client's edited
 *                                        copy does) instead of name order
 *   mount VOL PATH TEXT                  a mount point: a link of mode 0644 holding TEXT
 *   bulks                                -> ok N FIRSTVNODE:COUNT... of the bulk status
 *                                        calls since the last "bulks"
 *   bulkextra COUNT N                    the next COUNT bulk status replies carry N
 *                                        statuses (and callbacks) more than were asked
 *   storefail COUNT CODE                 the next COUNT store-data calls take all their
 *                                        data and then answer CODE
 *   voltexts VOL NAMEHEX OFFHEX MOTDHEX  the texts GetVolumeStatus answers with
 *   lastacl                              -> ok VOLUME VNODE UNIQUE of the last FetchACL
 *   ticket UID EXPIRES SESSIONHEX        -> ok HEX: a 64-byte ticket of the cell's key for
 *                                           the user, as its authentication server would give
 * HEX is the bytes in hexadecimal, "-" for none. */
#ifndef YEX_TESTS_CELL_CELL_CTL_H
#define YEX_TESTS_CELL_CELL_CTL_H

#include <stdint.h>

#include <string>

std::string cell_Control(const std::string &line);

/* bytes as the commands' HEX */
inline std::string cell_HexOf(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

/* LENGTH bytes of a pattern that differs at every offset of a file and
 * between seeds (the files of the data tests and benchmarks) */
inline std::string cell_Pattern(size_t n, uint32_t seed)
{
    std::string s(n, 0);
    uint32_t x = seed * 2654435761u + 0x9e3779b9u;
    for (size_t i = 0; i < n; i++) {
        if ((i & 3) == 0) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            x += (uint32_t)(i >> 2);
        }
        s[i] = (char)(x >> ((i & 3) * 8));
    }
    return s;
}

/* FNV-1a (64 bits) of the bytes, as "sum" answers it */
inline uint64_t cell_Sum(const std::string &s)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

#endif
