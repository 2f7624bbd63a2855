/* The test cell's control commands:
 *   volume NAME RWID [ROID [BKID]]       a volume with an empty root
 *   mkdir VOL PATH | mkfile VOL PATH [HEX] | symlink VOL PATH TARGET
 *                                        -> ok VNODE UNIQUE
 *   rm VOL PATH | write VOL PATH HEX     changes made by "another client"
 *   stat VOL PATH                        -> ok VNODE UNIQUE DATAVERSION LENGTH
 *   read VOL PATH                        -> ok HEX (a directory in its format)
 *   break VOL PATH                       breaks every promise on the file
 *   offline VOL 0|1                      the volume answers 106 while offline
 *   fault OPCODE CODE COUNT [DELAYMS]    OPCODE -1: every call; COUNT -1: for ever
 *   nofaults | restart MS | uuid 0|1 | uuidaddrs N (VL_GetAddrsU lists N addresses)
 *   silent 0|1                           every datagram the cell sends is dropped
 *   clock SECONDS                        GetTime answers these seconds (0: the clock)
 *   sites VOL ADDR...                    the VL entries list these sites (dotted)
 *   move VOL ADDR                        the volume now lives there: its VL entries
 *                                        name that site, this file server answers 103
 *   calls OPCODE | promises VOLUME VNODE | breaks (-> ok SENT FAILED QUEUED)
 *   security                             -> ok CALLS: unauthenticated, ticket class
 *                                           at levels 0, 1, 2
 *   breakon OPCODE VOL PATH              the next call of OPCODE first breaks every
 *                                        promise on the file and waits for the breaks
 *   giveups                              -> ok N... the fids of each GiveUpCallBacks call
 *   promise SECONDS                      the length of the promises given (0: none)
 *   setdv VOL PATH N                     the file's data version becomes N (a volume
 *                                        restored), every promise on it broken
 * HEX is the bytes in hexadecimal, "-" for none. */
#ifndef YEX_TESTS_CELL_CELL_CTL_H
#define YEX_TESTS_CELL_CELL_CTL_H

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

#endif
