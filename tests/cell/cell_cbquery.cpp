/* The test cell as a caller of a client's callback service: the queries a
 * monitoring tool makes, the restart notices and breaks a file server
 * sends, each one control command answered by one line:
 *   cb ADDR OP [ARGS]    ADDR the client (dotted, callback port 7001)
 *     probe | probeuuid HEX32 | whoareyou | getlock I | getce I |
 *     xstatsversion | xstats COLL | serverprefs I | cellservdb I |
 *     localcell | cacheconfig | initstate | initstate2 | initstate3 |
 *     callback VOL VNODE UNIQUE [VOL VNODE UNIQUE]...
 *   -> ok CODE [results]   (the call's code first, then its results) */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fsint/yexcbint.h"
#include "rxkad/rx_null.h"
#include "rxstat/rx_rpcstats.h"
#include "tests/cell/cell.h"
#include "tests/rx/rxtest.h"
#include "yex/yex_uuid.h"

// Turns one text command into a call to a client's callback service, and the outcome into one line
// of text. cell_CBQuery splits the line into words, checks the address, gets that host's
// connection from connTo and lets run choose the call by its operation word. run keeps the
// arguments and results in local variables, makes the call through cbCall or CELLCB_CallBack, and
// puts the results after the call's code. Connections stay in a table, so later commands to the
// same host reuse the first one.
std::string cell_CBQuery(const std::string &line);

namespace {
const rxstub_iface cbIface = {RX_STATS_IF_CALLBACK, 15};

// Derives the statistics index from the opcode: 204 gives 0 and 218 gives 14. An opcode below 204
// would wrap to a huge unsigned index, so op must stay within 204 to 218.
int32_t cbCall(RxConnection *conn, int32_t op, const rxstub_arg *in, int nin, const rxstub_arg *out, int nout)
{
    return rxstub_ClientCall(conn, op, in, nin, out, nout, &cbIface, (uint32_t)(op - 204));
}

// Writes two lowercase digits per byte in memory order, high half first, so the byte 0x3c becomes
// "3c". No multi-byte field is swapped.
std::string hexOf(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    // Unsigned, so that a byte from 0x80 up shifts to 8 through 15 and not to a negative index
    // into d.
    const unsigned char *b = static_cast<const unsigned char *>(p);
    std::string h;
    for (size_t i = 0; i < n; i++) {
        h += d[b[i] >> 4];
        h += d[b[i] & 15];
    }
    return h;
}

// The reverse of hexOf: fills the UUID's 16 bytes in memory order, so text printed by hexOf reads
// back to the same bytes. When it returns false, u may already be partly written.
bool unhexUuid(const std::string &h, yexUUID *u)
{
    if (h.size() != 32)
        return false;
    unsigned char *b = reinterpret_cast<unsigned char *>(u);
    for (size_t i = 0; i < 16; i++) {
        // The added terminator makes strtoul stop after this pair instead of running on through
        // the string.
        char t[3] = {h[2 * i], h[2 * i + 1], 0};
        char *end;
        b[i] = (unsigned char)strtoul(t, &end, 16);
        // Conversion stops at the first character that is not a hex digit: for "4g" end points at
        // the g, and the text is refused.
        if (*end)
            return false;
    }
    return true;
}

// Seven numbers in a fixed order, shared by getlock and getce so that both print a lock alike.
std::string lockText(const YEXDBLockDesc &l)
{
    return std::to_string((int)l.waitStates) + " " + std::to_string((int)l.exclLocked) + " " +
           std::to_string(l.readersReading) + " " + std::to_string(l.numWaiting) + " " +
           std::to_string(l.pid_last_reader) + " " + std::to_string(l.pid_writer) + " " +
           std::to_string(l.src_indicator);
}

// Takes the address in network order, as inet_pton leaves it, and uses it as the key as well.
RxConnection *connTo(uint32_t host)
{
    static std::map<uint32_t, RxConnection *> conns;
    // A reference into the map: a new host gets a NULL entry here, and the assignment below stores
    // its connection in the table itself.
    RxConnection *&c = conns[host];
    if (c == NULL) {
        c = rx_NewConnection(host, htons(7001), RXYEXCB_SERVICE_ID, rxnull_NewClientSecurityObject(), 0);
        // Keeps a client that does not answer from holding up the command for long.
        rx_SetConnDeadTime(c, 6);
    }
    return c;
}

// Words 0 to 2 are the command, the address and the operation, so arguments start at a[3]. The
// caller has to make sure those three exist.
std::string run(RxConnection *conn, const std::vector<std::string> &a)
{
    const std::string &op = a[2];
    // A missing argument reads as 0, as does text with no number in it. Base 0 accepts decimal, 0x
    // and leading-zero octal, so "010" is 8.
    auto num = [&](size_t i) { return i < a.size() ? (int32_t)strtol(a[i].c_str(), NULL, 0) : 0; };
    std::string r;
    int32_t code;
    if (op == "probe") {
        code = cbCall(conn, 206, NULL, 0, NULL, 0);
    } else if (op == "probeuuid") {
        yexUUID u;
        if (a.size() != 4 || !unhexUuid(a[3], &u))
            return "err usage";
        const rxstub_arg in[] = {RXSTUB_ARG(xdr_yexUUID, &u)};
        code = cbCall(conn, 214, in, 1, NULL, 0);
    } else if (op == "whoareyou" || op == "initstate2") {
        interfaceAddr ia;
        // The results are printed whatever the call's code is, so they are cleared first; a failed
        // call then shows zeros instead of leftover stack contents.
        memset(&ia, 0, sizeof ia);
        const rxstub_arg out[] = {RXSTUB_ARG(xdr_interfaceAddr, &ia)};
        // Both operations return the same record and differ just in opcode.
        code = cbCall(conn, op == "whoareyou" ? 212 : 211, NULL, 0, out, 1);
        r = " " + std::to_string(ia.numberOfInterfaces) + " " + hexOf(&ia.uuid, sizeof ia.uuid);
        // The count comes from the reply, so the loop also stops at 32. A reply that claims 40
        // prints 40, followed by 32 triples.
        for (int i = 0; i < ia.numberOfInterfaces && i < 32; i++)
            r += " " + std::to_string((uint32_t)ia.addr_in[i]) + " " + std::to_string((uint32_t)ia.subnetmask[i]) +
                 " " + std::to_string((uint32_t)ia.mtu[i]);
    } else if (op == "getlock") {
        int32_t i = num(3);
        YEXDBLock l;
        memset(&l, 0, sizeof l);
        const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &i)};
        const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXDBLock, &l)};
        code = cbCall(conn, 207, in, 1, out, 1);
        // strnlen stops at the end of the array, in case the name fills it and leaves no
        // terminator.
        r = " " + std::string(l.name, strnlen(l.name, sizeof l.name)) + " " + lockText(l.lock);
    } else if (op == "getce") {
        int32_t i = num(3);
        YEXDBCacheEntry ce;
        memset(&ce, 0, sizeof ce);
        const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &i)};
        const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXDBCacheEntry, &ce)};
        code = cbCall(conn, 208, in, 1, out, 1);
        // states goes through unsigned char, so a value with the top bit set prints as 128 or
        // more, not as a negative number.
        r = " " + std::to_string(ce.addr) + " " + std::to_string(ce.cell) + " " + std::to_string(ce.netFid.Volume) +
            " " + std::to_string(ce.netFid.Vnode) + " " + std::to_string(ce.netFid.Unique) + " " +
            std::to_string(ce.Length) + " " + std::to_string(ce.DataVersion) + " " + lockText(ce.lock) + " " +
            std::to_string(ce.callback) + " " + std::to_string(ce.cbExpires) + " " + std::to_string(ce.refCount) +
            " " + std::to_string(ce.opens) + " " + std::to_string(ce.writers) + " " +
            std::to_string((int)ce.mvstat) + " " + std::to_string((int)(unsigned char)ce.states);
    } else if (op == "xstatsversion") {
        int32_t v = 0;
        const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &v)};
        code = cbCall(conn, 209, NULL, 0, out, 1);
        r = " " + std::to_string(v);
    } else if (op == "xstats") {
        int32_t cv = 2, coll = num(3), sv = 0, t = 0;
        // Starts with no array, so a call that delivers none prints a length of 0 and skips the
        // free below.
        YEXCB_CollData d = {0, NULL};
        const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &cv), RXSTUB_ARG(xdr_int, &coll)};
        const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &sv), RXSTUB_ARG(xdr_int, &t),
                                  RXSTUB_OUTP(xdr_YEXCB_CollData, &d, &d.YEXCB_CollData_val)};
        code = cbCall(conn, 210, in, 2, out, 3);
        r = " " + std::to_string(sv) + " " + std::to_string(t) + " " + std::to_string(d.YEXCB_CollData_len);
        for (uint32_t i = 0; i < d.YEXCB_CollData_len; i++)
            r += " " + std::to_string(d.YEXCB_CollData_val[i]);
        // The decoded array belongs to this function. yex_osi_Free is given its size in bytes, so
        // 10 words are freed as 40.
        if (d.YEXCB_CollData_val)
            yex_osi_Free(d.YEXCB_CollData_val, d.YEXCB_CollData_len * sizeof(int32_t));
    } else if (op == "serverprefs") {
        int32_t i = num(3), addr = 0, rank = 0;
        const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &i)};
        const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &addr), RXSTUB_ARG(xdr_int, &rank)};
        code = cbCall(conn, 215, in, 1, out, 2);
        r = " " + std::to_string(addr) + " " + std::to_string(rank);
    } else if (op == "cellservdb" || op == "localcell") {
        // Also read for localcell, where it goes unused because that call is made without
        // arguments.
        int32_t i = num(3);
        char *name = NULL;
        // Just cellservdb fills and prints this; localcell passes one result, the name.
        int32_t hosts[8] = {};
        const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &i)};
        const rxstub_arg out[] = {RXSTUB_OUTP(xdr_rxstub_name, &name, &name), RXSTUB_ARG(xdr_serverList, hosts)};
        if (op == "cellservdb")
            code = cbCall(conn, 216, in, 1, out, 2);
        else
            code = cbCall(conn, 217, NULL, 0, out, 1);
        // The brackets keep an empty or absent name visible as "[]".
        r = " [" + std::string(name ? name : "") + "]";
        if (name)
            yex_osi_Free(name, strlen(name) + 1);
        // Prints all eight slots, zeros included, so the line has the same number of words for any
        // reply.
        if (op == "cellservdb")
            for (int32_t h : hosts)
                r += " " + std::to_string((uint32_t)h);
    } else if (op == "cacheconfig") {
        uint32_t v = 1, sv = 0, count = 0;
        cacheConfig c = {0, NULL};
        const rxstub_arg in[] = {RXSTUB_ARG(xdr_u_int, &v)};
        const rxstub_arg out[] = {RXSTUB_ARG(xdr_u_int, &sv), RXSTUB_ARG(xdr_u_int, &count),
                                  RXSTUB_OUTP(xdr_cacheConfig, &c, &c.cacheConfig_val)};
        code = cbCall(conn, 218, in, 1, out, 3);
        r = " " + std::to_string(sv) + " " + std::to_string(count) + " " + std::to_string(c.cacheConfig_len);
        for (uint32_t i = 0; i < c.cacheConfig_len; i++)
            r += " " + std::to_string(c.cacheConfig_val[i]);
        // Freed by the word count of the reply, as the xstats array is.
        if (c.cacheConfig_val)
            yex_osi_Free(c.cacheConfig_val, c.cacheConfig_len * sizeof(uint32_t));
    } else if (op == "initstate") {
        code = cbCall(conn, 205, NULL, 0, NULL, 0);
    } else if (op == "initstate3") {
        // Sends the UUID of the cell's own file server; the command cannot name another.
        const rxstub_arg in[] = {RXSTUB_ARG(xdr_yexUUID, &cell.fsUuid)};
        code = cbCall(conn, 213, in, 1, NULL, 0);
    } else if (op == "callback") {
        // Needs at least one fid and whole triples after the first three words: 6 or 9 words pass,
        // 7 or 8 do not.
        if (a.size() < 6 || (a.size() - 3) % 3 != 0)
            return "err usage";
        std::vector<YEXFid> fids;
        for (size_t i = 3; i + 2 < a.size(); i += 3)
            fids.push_back(YEXFid{(uint32_t)num(i), (uint32_t)num(i + 1), (uint32_t)num(i + 2)});
        // One identical callback record per fid, which keeps the two arrays the same length.
        std::vector<YEXCallBack> cbs(fids.size(), YEXCallBack{1, 0, 1});
        // f and c borrow the vectors' memory, so the vectors must stay unchanged until the call
        // has returned.
        YEXCBFids f = {(uint32_t)fids.size(), fids.data()};
        YEXCBs c = {(uint32_t)cbs.size(), cbs.data()};
        code = CELLCB_CallBack(conn, &f, &c);
    } else {
        return "err usage";
    }
    // "ok" means the command was understood and the call was tried. A call that fails still
    // answers "ok", with its nonzero code and then whatever its results hold.
    return "ok " + std::to_string(code) + r;
}
}  // namespace

std::string cell_CBQuery(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> a;
    for (std::string w; in >> w;)
        a.push_back(w);
    struct in_addr host;
    // The size test comes first because it guards a[1] here and a[2] in run. inet_pton returns 1
    // just for a well-formed dotted address.
    if (a.size() < 3 || inet_pton(AF_INET, a[1].c_str(), &host) != 1)
        return "err usage";
    // Lives until the return below is done, so it covers both the connection lookup and the call.
    RxInKernel k;
    return run(connTo(host.s_addr), a);
}
