/* yexcell: the test cell in a process of its own (its own stand-in kernel
 * and loopback address).
 *   yexcell [--fs-port N] [--vl-port N] [--key HEX16] [--min-level 0|1|2]
 *           [--challenge new|old] [--threads N] [--volume NAME:RW[:RO[:BK]]]...
 * It prints "READY <host> <fs port> <vl port> <address>" (host in hex,
 * network order; ports in decimal; the address dotted) and then reads control commands (tests/cell/cell_ctl.h)
 * from its standard input, one answer line each, until "quit" or the end of
 * its input.  The server key of the ticket class comes from --key or the
 * setting YEXCELL_KEY (16 hex digits); without either a fixed test key is
 * used. */
#define LINUX24_NO_CURRENT 1
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "rxkad/rx_null.h"
#include "tests/cell/cell.h"
#include "tests/cell/cell_ctl.h"
#include "tests/cell/cell_rx.h"
#include "tests/cell/cell_rxkad.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_net.h"
#include "yex/yex_uuid.h"

/* the callback-service queries (cell_cbquery.cpp) */
std::string cell_CBQuery(const std::string &line);

namespace {

const uint8_t kTestKey[8] = {0x91, 0x13, 0x5e, 0x77, 0x20, 0xab, 0x4c, 0xf1};

bool parseKey(const char *hex, uint8_t key[8])
{
    if (strlen(hex) != 16)
        return false;
    for (int i = 0; i < 8; i++) {
        char b[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char *end;
        key[i] = (uint8_t)strtoul(b, &end, 16);
        if (*end)
            return false;
    }
    return true;
}

int usage(void)
{
    fprintf(stderr, "usage: yexcell [--fs-port N] [--vl-port N] [--key HEX16] [--min-level 0|1|2]\n"
                    "               [--challenge new|old] [--threads N] [--volume NAME:RW[:RO[:BK]]]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    int fsPort = YEX_FILESERVER_PORT, vlPort = YEX_VLSERVER_PORT, minLevel = rxkad_clear;
    int form = CELL_CHALLENGE_NEW, threads = 4;
    uint8_t key[8];
    std::vector<std::string> volumes;

    memcpy(key, kTestKey, 8);
    if (getenv("YEXCELL_KEY") && !parseKey(getenv("YEXCELL_KEY"), key)) {
        fprintf(stderr, "yexcell: YEXCELL_KEY must be 16 hex digits\n");
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (v == NULL)
            return usage();
        if (a == "--fs-port")
            fsPort = atoi(v);
        else if (a == "--vl-port")
            vlPort = atoi(v);
        else if (a == "--key" && parseKey(v, key))
            ;
        else if (a == "--min-level")
            minLevel = atoi(v);
        else if (a == "--challenge")
            form = strcmp(v, "old") == 0 ? CELL_CHALLENGE_OLD : CELL_CHALLENGE_NEW;
        else if (a == "--threads")
            threads = atoi(v);
        else if (a == "--volume")
            volumes.push_back(v);
        else
            return usage();
        i++;
    }

    rxtest_Enter();
    RxSecurityObject *objs[3] = {rxnull_NewServerSecurityObject(), NULL,
                                 cell_rxkad_NewServerSecurityObject(minLevel, key, form)};
    CellRx rx;
    if (cell_StartServers(&rx, htons((uint16_t)fsPort), htons((uint16_t)vlPort), objs, 3,
                          threads) != 0) {
        fprintf(stderr, "yexcell: cannot open its ports %d and %d\n", fsPort, vlPort);
        return 1;
    }
    {
        RxHostLock g(cell.lock);
        cell.fsHost = ntohl(rxtest_SocketHost(rx_socket));
        memcpy(cell.ticketKey, key, sizeof cell.ticketKey);
        yex_cb_interface.addr_in[0] = (int32_t)rxtest_SocketHost(rx_socket);
        yex_uuid_create(&cell.fsUuid);
    }
    for (const std::string &v : volumes) {
        std::string cmd = "volume " + v;
        for (char &c : cmd)
            if (c == ':')
                c = ' ';
        std::string answer = cell_Control(cmd);
        if (answer != "ok") {
            fprintf(stderr, "yexcell: --volume %s: %s\n", v.c_str(), answer.c_str());
            return 2;
        }
    }
    char dotted[INET_ADDRSTRLEN];
    uint32_t host = rxtest_SocketHost(rx_socket);
    inet_ntop(AF_INET, &host, dotted, sizeof dotted);
    printf("READY %x %d %d %s\n", (unsigned)host, fsPort, vlPort, dotted);
    fflush(stdout);

    rxtest_Leave();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        std::string answer;
        if (line == "wait") {
            cell_WaitBreaks();
            RxHostLock g(cell.lock);
            answer = "ok " + std::to_string(cell.breaksSent) + " " +
                     std::to_string(cell.breaksFailed);
        } else if (line.rfind("cb ", 0) == 0) {
            answer = cell_CBQuery(line);
        } else {
            answer = cell_Control(line);
        }
        printf("%s\n", answer.c_str());
        fflush(stdout);
    }
    fflush(stdout);
    _exit(0);
}
