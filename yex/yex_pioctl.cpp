// Control operations: the entry of system call 137 code 20 (path lookup,
// then dispatch on the command's group and index), the ioctl on an open
// file, the two dispatch tables, and the handlers of tokens, cells, cell
// aliases, system names, activity notices, warnings and start-up
// parameters; the exporter registry.
#include "yex_pioctl.h"

#include "yex_daemon.h"
#include "yex_syscall.h"

// Serves control commands that arrive with an optional path or on an open file. For the path form,
// yex_syscall_pioctl copies in the request block, resolves the path to a status entry and lets
// yex_HandlePioctl pick a handler by group letter and index. The handler reads one kernel buffer,
// fills another, sets the output size and returns 0 or a positive error; the dispatcher does the
// user copies around it. The open-file form goes from yex_xioctl to HandleIoctl, which bypasses
// the tables and copies its answers straight out. Handlers share the global user and cell lists,
// so they hold yex_xuser or yex_xcell while walking them.
struct Exporter *root_exported;
// Guards the chain that starts at root_exported; exporter_find takes it for reading during its
// walk.
struct Lock yex_xexp;

namespace {

// Appends a string with its NUL to the output; E2BIG when the handler's
// buffer cannot hold it.
int putString(char *aout, int32_t *aoutSize, const char *s)
{
    size_t n = strlen(s) + 1;
    // The count includes the NUL and the test comes before the copy, so a refused string leaves
    // both buffer and size unchanged. With 4090 bytes used, "hello" needs 6 and just fits in 4096;
    // with 4091 used it is refused.
    if ((size_t)*aoutSize + n > YEX_LRALLOCSIZ)
        return E2BIG;
    memcpy(aout + *aoutSize, s, n);
    *aoutSize += (int32_t)n;
    return 0;
}

// A string of the input: at most what the handler's buffer holds (its
// tail past in_size is zeros, so every string ends inside it).
size_t inLen(const char *ain, const char *s)
{
    // The limit is the distance from s to the end of the buffer, so s must point into the buffer
    // that starts at ain. For s at ain + 4 the result is at most 4092.
    return strnlen(s, (size_t)(ain + YEX_LRALLOCSIZ - s));
}

// User copies are blocking steps: the global lock is given up around them.
unsigned long copyFromUser(void *to, const void *from, unsigned long n)
{
    // The guard lives until the function returns, so the global lock is released for the whole
    // copy. State protected only by that lock can change meanwhile, and a caller must not rely on
    // what it read before the call.
    osi_GlockDropped g;
    return copy_from_user(to, from, n);
}

unsigned long copyToUser(void *to, const void *from, unsigned long n)
{
    osi_GlockDropped g;
    return copy_to_user(to, from, n);
}

int isYexInode(const struct inode *ip)
{
    // The operations table identifies the owner of an inode. This test has to come before
    // YEX_ITOV, which makes sense only for an inode of this file system. A null inode gives 0.
    return ip && (ip->i_op == &yex_file_iops || ip->i_op == &yex_dir_iops || ip->i_op == &yex_symlink_iops);
}

inline struct Cell *QTOC(struct yex_q *q)
{
    // The cast does no offset arithmetic, so it holds only while the queue link is the first
    // member of struct Cell.
    return reinterpret_cast<struct Cell *>(q);
}

// The n-th cell in LRU order that is (alias 1) or is not (alias 0) an
// alias; the caller holds yex_xcell.
struct Cell *nthCell(uint32_t n, int alias)
{
    for (struct yex_q *q = CellLRU.next; q != &CellLRU; q = q->next) {
        struct Cell *tc = QTOC(q);
        if (((tc->states & CAlias) != 0) != (alias != 0))
            continue;
        // Only cells of the wanted kind count down n, so n = 2 passes over two matches and returns
        // the third. Running off the list gives null, which the listing handlers turn into EDOM,
        // the caller's sign to stop counting up.
        if (n-- == 0)
            return tc;
    }
    return nullptr;
}

} // namespace

// ---- tokens ----

YEX_PIOCTL_HANDLER(PSetTokens)
{
    (void)avc, (void)afun, (void)aout, (void)aoutSize;
    if (!yex_resourcesReady)
        return EIO;
    uint32_t stLen = pioctl_GetU32(ain);
    // The input is a 4-byte ticket length, the ticket, a 4-byte token size and the 24-byte clear
    // token, hence stLen + 32 as the minimum. Bounding stLen first keeps a huge unsigned length
    // out of the signed sum.
    if (stLen > YEX_MAXTICKETLEN || ainSize < (int32_t)stLen + 32)
        return EINVAL;
    const char *stp = ain + 4;
    const char *tp = stp + stLen;
    if (pioctl_GetU32(tp) != sizeof(struct ClearToken))
        return EINVAL;
    struct ClearToken clear;
    memcpy(&clear, tp + 4, sizeof clear);
    if (clear.AuthHandle == -1)
        clear.AuthHandle = 999;

    struct Cell *tcell;
    int primary;
    uint32_t flags = 0;
    // An input of exactly the minimum length is the short form: it carries no flags or cell name
    // and means cell 1, as primary. With a 100-byte ticket that is 132 bytes; anything longer must
    // have the flags word at offset 132 and the name at 136.
    if (ainSize == (int32_t)stLen + 32) {
        tcell = yex_GetCell(1, READ_LOCK);
        primary = 1;
    } else {
        // the flags word, then a cell name that ends inside the input
        const char *name = tp + 4 + sizeof clear + 4;
        int32_t room = ainSize - (int32_t)(name - ain);
        // The NUL must lie within the caller's own input, not in the zero fill behind it, so a
        // name without its terminator is refused.
        if (room <= 0 || memchr(name, 0, (size_t)room) == nullptr)
            return EINVAL;
        flags = pioctl_GetU32(tp + 4 + sizeof clear);
        tcell = yex_GetCellByName(name, READ_LOCK);
        // Any flag bit other than the new-PAG request marks the token as primary.
        primary = (flags & ~(uint32_t)YEX_TOKEN_NEWPAG) ? 1 : 0;
    }
    if (tcell == nullptr)
        return yex_initState <= 100 ? EIO : ESRCH;

    int code;
    if (flags & YEX_TOKEN_NEWPAG) {
        // The same pace as code 21: the flag is no way around it.
        yex_WaitForPag();
        uint32_t pag;
        code = setpag(acred, NOPAG, &pag, 1);
        // areq was set up from the old credentials. After setpag it has to be rebuilt, or the
        // token would be stored under the identity the caller had before the new PAG.
        if (code == 0)
            code = yex_InitReq(areq, *acred);
        if (code) {
            memset(&clear, 0, sizeof clear);
            return code;
        }
    }
    struct User *tu = yex_GetUser(areq->uid, tcell->cellNum, WRITE_LOCK);
    code = yex_SetUserToken(tu, &clear, stp, (int32_t)stLen, primary);
    if (code == 0) {
        yex_stats_cmfullperf[YEX_FULLPERF_TOKENS_SET]++;
        yex_ComputePAGStats();
    }
    yex_PutUser(tu, WRITE_LOCK);
    // The user entry has the token by now, so the copy on the stack is cleared, as on the failure
    // path after setpag.
    memset(&clear, 0, sizeof clear);
    return code;
}

YEX_PIOCTL_HANDLER(PGetTokens)
{
    (void)avc, (void)afun, (void)acred;
    if (!yex_resourcesReady)
        return EIO;
    // Any input selects the indexed form, whose answer also carries the primary flag and the cell
    // name. Without input the caller gets the token of cell 1 alone.
    int indexed = ainSize > 0;
    struct User *tu = nullptr;
    if (!indexed) {
        tu = yex_FindUser(areq->uid, 1, READ_LOCK);
    } else {
        uint32_t n = pioctl_GetU32(ain);
        ObtainWriteLock(&yex_xuser, 690);
        for (tu = yex_users[UHash(areq->uid)]; tu; tu = tu->next) {
            // The n-- sits last in the condition, so entries of other users and entries without
            // tokens do not use up the index. Counting up from 0 until EDOM lists the caller's
            // tokens.
            if (tu->uid == areq->uid && (tu->states & UHasTokens) && n-- == 0)
                break;
        }
        if (tu)
            tu->refCount++;
        ReleaseWriteLock(&yex_xuser);
    }
    if (tu == nullptr)
        return EDOM;
    // An expired token is not returned. The entry is marked bad and in need of a reset, which
    // PCheckAuth later looks at, and the caller gets ENOTCONN rather than the EDOM of a missing
    // entry.
    if (!(tu->states & UHasTokens) || tu->ct.EndTimestamp < osi_Time()) {
        ObtainWriteLock(&yex_xuser, 691);
        tu->states |= UTokensBad | UNeedsReset;
        ReleaseWriteLock(&yex_xuser);
        yex_PutUser(tu, READ_LOCK);
        return ENOTCONN;
    }
    int32_t stLen = tu->stLen;
    // Short tickets are padded to the minimum, and the length word states the padded length, so a
    // reader finds the clear token right behind it without knowing the real ticket size.
    int32_t padded = stLen > YEX_TOKEN_MINTICKET ? stLen : YEX_TOKEN_MINTICKET;
    if (stLen < 0 || 4 + padded + 4 + (int32_t)sizeof(struct ClearToken) > YEX_LRALLOCSIZ) {
        yex_PutUser(tu, READ_LOCK);
        return E2BIG;
    }
    // the buffer starts zero-filled: the padding past the ticket is zeros
    char *cp = aout;
    pioctl_PutU32(cp, (uint32_t)padded);
    if (stLen > 0)
        memcpy(cp + 4, tu->stp, (size_t)stLen);
    cp += 4 + padded;
    pioctl_PutU32(cp, sizeof(struct ClearToken));
    memcpy(cp + 4, &tu->ct, sizeof(struct ClearToken));
    cp += 4 + sizeof(struct ClearToken);
    // What the indexed answer still needs is copied out before the hold on the entry is dropped.
    int isPrimary = (tu->states & UPrimary) != 0;
    int32_t cellNum = tu->cell;
    yex_PutUser(tu, READ_LOCK);
    *aoutSize = (int32_t)(cp - aout);
    if (indexed) {
        pioctl_PutU32(cp, isPrimary ? 1 : 0);
        *aoutSize += 4;
        struct Cell *tcell = cellNum == -1 ? nullptr : yex_GetCell(cellNum, READ_LOCK);
        return putString(aout, aoutSize, tcell ? tcell->cellName : "");
    }
    return 0;
}

YEX_PIOCTL_HANDLER(PUnlog)
{
    (void)avc, (void)afun, (void)ain, (void)aout, (void)ainSize, (void)aoutSize, (void)acred;
    if (!yex_resourcesReady)
        return EIO;
    ObtainWriteLock(&yex_xuser, 692);
    for (struct User *tu = yex_users[UHash(areq->uid)]; tu; tu = tu->next) {
        // One user can have an entry for each of several cells, and other users share the hash
        // chain, so the walk goes on to the end and skips foreign entries.
        if (tu->uid != areq->uid)
            continue;
        tu->vid = -1;
        tu->states &= ~UHasTokens;
        memset(&tu->ct, 0, sizeof tu->ct);
        // held, so it stays in the chain while the lock is given up
        tu->refCount++;
        ReleaseWriteLock(&yex_xuser);
        yex_ResetUserConns(tu);
        ObtainWriteLock(&yex_xuser, 693);
        // The hold is dropped only once yex_xuser is held again; the loop then reads tu->next
        // under the lock.
        tu->refCount--;
    }
    ReleaseWriteLock(&yex_xuser);
    return 0;
}

YEX_PIOCTL_HANDLER(PCheckAuth)
{
    (void)avc, (void)afun, (void)ain, (void)ainSize, (void)acred;
    if (!yex_resourcesReady)
        return EIO;
    struct User *tu = yex_GetUser(areq->uid, 1, READ_LOCK);
    // The verdict travels as the 4-byte answer, not as the return code: a caller without tokens
    // sees the call succeed and reads EACCES from the output.
    int32_t result = (tu->states & UHasTokens) ? 0 : EACCES;
    if (tu->states & UTokensBad) {
        // a connection made with the bad token is still around
        ObtainReadLock(&yex_xsrvAddr);
        ObtainReadLock(&yex_xconn);
        for (int i = 0; i < NSERVERS; i++) {
            for (struct srvAddr *sa = yex_srvAddrs[i]; sa; sa = sa->next_bkt) {
                for (struct Conn *tc = sa->conns; tc; tc = tc->next) {
                    // A bad token alone does not change the verdict; it takes a connection that
                    // still belongs to this user. The walk covers the connections of every server
                    // address, under both locks.
                    if (tc->user == tu)
                        result = EACCES;
                }
            }
        }
        ReleaseReadLock(&yex_xconn);
        ReleaseReadLock(&yex_xsrvAddr);
    }
    yex_PutUser(tu, READ_LOCK);
    pioctl_PutU32(aout, (uint32_t)result);
    *aoutSize = 4;
    return 0;
}

// ---- cells ----

YEX_PIOCTL_HANDLER(PGetFileCell)
{
    (void)afun, (void)areq, (void)ain, (void)ainSize, (void)acred;
    // The caller may have passed no path, and then there is no file whose cell could be named.
    if (avc == nullptr)
        return EINVAL;
    struct Cell *tcell = yex_GetCell(avc->fid.Cell, READ_LOCK);
    if (tcell == nullptr)
        return ESRCH;
    return putString(aout, aoutSize, tcell->cellName);
}

YEX_PIOCTL_HANDLER(PGetWSCell)
{
    (void)avc, (void)afun, (void)areq, (void)ain, (void)ainSize, (void)acred;
    if (!yex_resourcesReady)
        return EIO;
    int code = ESRCH;
    ObtainReadLock(&yex_xcell);
    struct Cell *found = nullptr;
    for (struct yex_q *q = CellLRU.next; q != &CellLRU && !found; q = q->next) {
        if (QTOC(q)->states & CPrimary)
            found = QTOC(q);
    }
    // When no cell is marked primary, cell 1 stands in. The variant without locking is used
    // because yex_xcell is already held here.
    if (found == nullptr)
        found = yex_GetCellNoLock(1, READ_LOCK);
    if (found)
        code = putString(aout, aoutSize, found->cellName);
    ReleaseReadLock(&yex_xcell);
    return code;
}

YEX_PIOCTL_HANDLER(PGetUserCell)
{
    (void)avc, (void)afun, (void)ain, (void)ainSize, (void)acred;
    if (!yex_resourcesReady)
        return EIO;
    int found = 0;
    int32_t cellNum = 0;
    ObtainReadLock(&yex_xuser);
    for (struct User *tu = yex_users[UHash(areq->uid)]; tu; tu = tu->next) {
        if (tu->uid == areq->uid && (tu->states & UPrimary)) {
            found = 1;
            cellNum = tu->cell;
            break;
        }
    }
    ReleaseReadLock(&yex_xuser);
    if (!found) {
        *aoutSize = 1; // an empty name
        return 0;
    }
    struct Cell *tcell = yex_GetCell(cellNum, READ_LOCK);
    if (tcell == nullptr)
        return ESRCH;
    return putString(aout, aoutSize, tcell->cellName);
}

YEX_PIOCTL_HANDLER(PNewCell)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)ainSize, (void)aoutSize;
    if (!yex_resourcesReady)
        return EIO;
    if (!yex_osi_suser(*acred))
        return EACCES;
    if (pioctl_GetU32(ain) != 0x12345678)
        return EINVAL;
    uint32_t cellHosts[YEX_MAXCELLHOSTS];
    for (int i = 0; i < YEX_MAXCELLHOSTS; i++)
        cellHosts[i] = pioctl_GetU32(ain + 4 + 4 * i);
    // The 8-address form puts the cell name at offset 48, where the
    // 13-address form has the twelfth address (0 in practice).
    const char *tp = ain[48] ? ain + 4 + 4 * 8 : ain + 4 + 4 * 13;
    // After the 4-byte marker and the addresses come two ports, a flags word and the name. With 8
    // addresses these start at offsets 36, 40, 44 and 48; with 13 addresses at 56, 60, 64 and 68.
    int32_t fsport = (int32_t)pioctl_GetU32(tp), vlport = (int32_t)pioctl_GetU32(tp + 4);
    uint32_t cflags = pioctl_GetU32(tp + 8);
    if (fsport > 65535 || vlport > 65535)
        return EINVAL;
    // Values below 1024, including words that turn negative in the signed conversion, select the
    // default port, while values above 65535 were refused above.
    if (fsport < 1024)
        fsport = 0; // the default
    if (vlport < 1024)
        vlport = 0;
    const char *newcell = tp + 12;
    size_t len = inLen(ain, newcell);
    if (len == 0)
        return EINVAL;
    const char *linked = nullptr;
    int ls = CNoSUID;
    // Flag bit 1 says that a second name follows the NUL of the first: the cell this one is linked
    // to.
    if (cflags & 1) {
        linked = newcell + len + 1;
        ls |= CLinkedCell;
    }
    return yex_NewCell(newcell, cellHosts, ls, linked, fsport, vlport, 0, nullptr);
}

YEX_PIOCTL_HANDLER(PListCells)
{
    (void)avc, (void)afun, (void)areq, (void)ainSize, (void)acred;
    if (!yex_resourcesReady)
        return EIO;
    struct server *hosts[YEX_MAXCELLHOSTS];
    int code = EDOM;
    ObtainReadLock(&yex_xcell);
    struct Cell *tcell = nthCell(pioctl_GetU32(ain), 0);
    if (tcell) {
        // The host pointers are copied under yex_xcell and their addresses read later under
        // yex_xserver, so the two locks are not held together. The name goes behind the address
        // array, whose bytes are filled in last.
        memcpy(hosts, tcell->cellHosts, sizeof hosts);
        *aoutSize = 4 * YEX_MAXCELLHOSTS;
        code = putString(aout, aoutSize, tcell->cellName);
    }
    ReleaseReadLock(&yex_xcell);
    if (tcell == nullptr)
        return code;
    ObtainReadLock(&yex_xserver);
    for (int i = 0; i < YEX_MAXCELLHOSTS; i++) {
        // An unused slot, or a server without an address, is reported as 0, so the array keeps its
        // fixed length and the name its fixed offset.
        uint32_t ip = hosts[i] && hosts[i]->addr ? hosts[i]->addr->sa_ip : 0;
        memcpy(aout + 4 * i, &ip, sizeof ip); // network order, as kept
    }
    ReleaseReadLock(&yex_xserver);
    return code;
}

YEX_PIOCTL_HANDLER(PGetCellStatus)
{
    (void)avc, (void)afun, (void)areq, (void)ainSize, (void)acred;
    if (!yex_resourcesReady)
        return EIO;
    struct Cell *tcell = yex_GetCellByName(ain, READ_LOCK);
    if (tcell == nullptr)
        return ENOENT;
    pioctl_PutU32(aout, tcell->states);
    *aoutSize = 4;
    return 0;
}

YEX_PIOCTL_HANDLER(PSetCellStatus)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)ainSize, (void)aoutSize;
    if (!yex_osi_suser(*acred))
        return EACCES;
    if (!yex_resourcesReady)
        return EIO;
    uint32_t flags = pioctl_GetU32(ain);
    // The name starts at offset 8; the word at offset 4 is not read.
    struct Cell *tcell = yex_GetCellByName(ain + 8, WRITE_LOCK);
    if (tcell == nullptr)
        return ENOENT;
    ObtainWriteLock(&yex_xcell, 694);
    // CNoSUID is the one state bit a caller can change; other bits in the flags word are ignored.
    if (flags & CNoSUID)
        tcell->states |= CNoSUID;
    else
        tcell->states &= ~CNoSUID;
    ReleaseWriteLock(&yex_xcell);
    return 0;
}

YEX_PIOCTL_HANDLER(PNewAlias)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)ainSize;
    if (!yex_resourcesReady)
        return EIO;
    if (!yex_osi_suser(*acred))
        return EACCES;
    const char *aliasName = ain;
    size_t len = inLen(ain, aliasName);
    // The input is two strings back to back, the alias and then the real cell name; neither may be
    // empty.
    const char *cellName = aliasName + len + 1;
    if (len == 0 || *cellName == 0)
        return EINVAL;
    int taken = 0;
    ObtainReadLock(&yex_xcell);
    for (struct yex_q *q = CellLRU.next; q != &CellLRU; q = q->next) {
        struct Cell *tc = QTOC(q);
        // Only a real cell's name blocks the alias here. An existing alias of the same name passes
        // this test and is left to yex_NewCell.
        if (!(tc->states & CAlias) && yex_strcasecmp(tc->cellName, aliasName) == 0)
            taken = 1;
    }
    ReleaseReadLock(&yex_xcell);
    if (taken)
        return EEXIST;
    *aoutSize = 0;
    return yex_NewCell(aliasName, nullptr, CAlias, nullptr, 0, 0, 0, cellName);
}

YEX_PIOCTL_HANDLER(PListAliases)
{
    (void)avc, (void)afun, (void)areq, (void)acred;
    if (!yex_resourcesReady)
        return EIO;
    if (ainSize < 4)
        return EINVAL;
    int code = EDOM;
    ObtainReadLock(&yex_xcell);
    struct Cell *tcell = nthCell(pioctl_GetU32(ain), 1);
    if (tcell) {
        // The answer is the alias followed by the name it stands for, each with its NUL; an alias
        // without a real name gives an empty second string.
        code = putString(aout, aoutSize, tcell->cellName);
        if (code == 0)
            code = putString(aout, aoutSize, tcell->realName ? tcell->realName : "");
    }
    ReleaseReadLock(&yex_xcell);
    return code;
}

// ---- settings ----

YEX_PIOCTL_HANDLER(PSetSysName)
{
    (void)avc, (void)afun, (void)areq, (void)ainSize;
    if (yex_globalVFS == nullptr)
        return EINVAL;
    uint32_t setsys = pioctl_GetU32(ain);
    if (setsys > YEX_MAXSYSNAMES)
        return EINVAL;
    const char *cp = ain + 4;
    // This pass checks the names before anything is stored, so one bad name leaves the current
    // list untouched. A length of YEX_SYSNAMELEN means no NUL was found in range, and the accepted
    // lengths fit the copy below with their NUL.
    for (uint32_t i = 0; i < setsys; i++) {
        size_t t = strnlen(cp, YEX_SYSNAMELEN);
        if (t == 0 || t >= YEX_SYSNAMELEN || strcmp(cp, ".") == 0 || strcmp(cp, "..") == 0)
            return EINVAL;
        cp += t + 1;
    }
    if ((*acred)->cr_gid == YEX_EXPORTER_GID) {
        // An exporter's client: its names are the exporter's business,
        // through the exporter of the caller's PAG. No exporter offers it.
        uint32_t pag = PagInCred(*acred);
        if (pag == NOPAG)
            return EINVAL;
        struct User *au = yex_FindUser((int32_t)pag, -1, READ_LOCK);
        if (au == nullptr)
            return EINVAL;
        yex_PutUser(au, READ_LOCK);
        return EINVAL;
    }
    // A count of 0 is a query and is answered before the superuser test, so any user can read the
    // list: the count first, then the names.
    if (setsys == 0) {
        int32_t count = yex_sysnamecount;
        pioctl_PutU32(aout, (uint32_t)count);
        *aoutSize = 4;
        for (int32_t i = 0; i < count && i < YEX_MAXSYSNAMES; i++) {
            int code = putString(aout, aoutSize, yex_sysnamelist[i] ? yex_sysnamelist[i] : "");
            if (code)
                return code;
        }
        return 0;
    }
    if (!yex_osi_suser(*acred))
        return EACCES;
    // The buffers are checked before the first copy, so a missing one cannot leave the list half
    // replaced.
    for (uint32_t i = 0; i < setsys; i++) {
        if (yex_sysnamelist[i] == nullptr)
            return EIO; // the resource set-up has not made the buffers
    }
    cp = ain + 4;
    for (uint32_t i = 0; i < setsys; i++) {
        size_t t = strlen(cp);
        memcpy(yex_sysnamelist[i], cp, t + 1);
        cp += t + 1;
    }
    // The count changes after the names are in place, so it does not cover an entry that is still
    // to be filled.
    yex_sysnamecount = (int32_t)setsys;
    return 0;
}

YEX_PIOCTL_HANDLER(PMariner)
{
    (void)avc, (void)afun, (void)areq, (void)ainSize;
    uint32_t newHost = pioctl_GetU32(ain);
    // The old setting is read before any change and returned in each successful case. All ones
    // means that notices are off, in the answer as well as in the request, so a caller can save
    // the value and pass it back later.
    uint32_t oldHost = yex_mariner ? yex_marinerHost : 0xffffffffu;
    // Notices carry the names of the files every user fetches: where they
    // go is the superuser's to say. Anyone may ask where they go (0).
    if (newHost != 0 && !yex_osi_suser(*acred))
        return EACCES;
    if (newHost == 0xffffffffu) {
        yex_mariner = 0;
    } else if (newHost != 0) {
        yex_mariner = 1;
        yex_marinerHost = newHost;
    }
    pioctl_PutU32(aout, oldHost);
    *aoutSize = 4;
    return 0;
}

YEX_PIOCTL_HANDLER(PGag)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)ainSize, (void)aoutSize;
    if (!yex_osi_suser(*acred))
        return EACCES;
    // The word replaces the whole mask: 1 shows user warnings only, 3 shows both kinds and 0
    // neither.
    yex_showflags = (int32_t)pioctl_GetU32(ain);
    return 0;
}

YEX_PIOCTL_HANDLER(PGCPAGs)
{
    (void)avc, (void)afun, (void)areq, (void)ain, (void)aout, (void)ainSize, (void)aoutSize;
    if (!yex_osi_suser(*acred))
        return EACCES;
    // The input is not looked at; this command can only switch the setting off.
    yex_gcpags = YEX_GCPAGS_OFF;
    return 0;
}

YEX_PIOCTL_HANDLER(PGetInitParams)
{
    (void)avc, (void)afun, (void)areq, (void)ain, (void)ainSize, (void)acred;
    memcpy(aout, &cm_initParams, sizeof cm_initParams);
    *aoutSize = sizeof cm_initParams;
    return 0;
}

YEX_PIOCTL_HANDLER(PExportYex)
{
    (void)avc, (void)afun, (void)areq, (void)ainSize, (void)acred;
    // The exporter type is the top byte of the word, so 0x02000000 asks for type 2. The lower bits
    // are ignored, and the call reports the exporter's states without changing them.
    int type = (int)(pioctl_GetU32(ain) >> 24);
    if (type == YEX_EXP_TYPE1_NAMED)
        type = YEX_EXP_TYPE1;
    struct Exporter *exp = exporter_find(type);
    if (exp == nullptr)
        return ENODEV;
    pioctl_PutU32(aout, (uint32_t)exp->exp_states);
    *aoutSize = 4;
    return 0;
}

YEX_PIOCTL_HANDLER(PNoop)
{
    (void)avc, (void)afun, (void)areq, (void)ain, (void)aout, (void)ainSize, (void)aoutSize, (void)acred;
    // Success with no output, for command numbers that are accepted but do nothing; PBogus is the
    // counterpart that refuses a number.
    return 0;
}

YEX_PIOCTL_HANDLER(PBogus)
{
    (void)avc, (void)afun, (void)areq, (void)ain, (void)aout, (void)ainSize, (void)aoutSize, (void)acred;
    return EINVAL;
}

YEX_PIOCTL_HANDLER(PLumoLogging)
{
    (void)avc, (void)afun, (void)areq, (void)ain, (void)aout, (void)ainSize, (void)aoutSize, (void)acred;
    return EINVAL;
}

struct Exporter *exporter_find(int type)
{
    struct Exporter *exp;
    ObtainReadLock(&yex_xexp);
    // A walk that finds nothing ends with exp null, which is the not-found result. The lock covers
    // the walk, not the caller's later use of the entry.
    for (exp = root_exported; exp; exp = exp->exp_next) {
        if (exp->exp_type == type)
            break;
    }
    ReleaseReadLock(&yex_xexp);
    return exp;
}

// ---- dispatch ----

namespace {

// The position in the table is the command number, so an entry must not be inserted or removed in
// the middle: later commands would reach the wrong handler. A retired number keeps its place with
// PNoop or PBogus.
yex_pioctl_handler_t VpioctlSw[] = {
    PBogus,            // 0
    PSetAcl,           // 1
    PGetAcl,           // 2
    PSetTokens,        // 3
    PGetVolumeStatus,  // 4
    PSetVolumeStatus,  // 5
    PFlush,            // 6
    PBogus,            // 7
    PGetTokens,        // 8
    PUnlog,            // 9
    PCheckServers,     // 10
    PCheckVolNames,    // 11
    PCheckAuth,        // 12
    PBogus,            // 13
    PFindVolume,       // 14
    PBogus,            // 15 (the path prefetch, taken before the table)
    PBogus,            // 16
    PNoop,             // 17
    PNoop,             // 18
    PBogus,            // 19
    PTarnAccess,       // 20
    PUnlog,            // 21
    PGetFID,           // 22
    PBogus,            // 23
    PSetCacheSize,     // 24
    PRemoveCallBack,   // 25
    PNewCell,          // 26
    PListCells,        // 27
    PRemoveMount,      // 28
    PNewStatMount,     // 29
    PGetFileCell,      // 30
    PGetWSCell,        // 31
    PMariner,          // 32
    PGetUserCell,      // 33
    PLumoLogging,      // 34
    PGetCellStatus,    // 35
    PSetCellStatus,    // 36
    PFlushVolumeData,  // 37
    PSetSysName,       // 38
    PExportYex,        // 39
    PGetCacheSize,     // 40
    PGetVnodeXStatus,  // 41
    PSetSPrefs33,      // 42
    PGetSPrefs,        // 43
    PGag,              // 44
    PTwiddleRx,        // 45
    PSetSPrefs,        // 46
    PStoreBehind,      // 47
    PGCPAGs,           // 48
    PGetInitParams,    // 49
    PGetCPrefs,        // 50
    PSetCPrefs,        // 51
    PFlushMount,       // 52
    PRxStatProc,       // 53
    PRxStatPeer,       // 54
    PGetRxkcrypt,      // 55
    PSetRxkcrypt,      // 56
    PNoop,             // 57
    PNoop,             // 58
    PNoop,             // 59
    PNoop,             // 60
    PNoop,             // 61
    PNoop,             // 62
    PNoop,             // 63
    PNoop,             // 64
    PNoop,             // 65
    PPrefetchFromTape, // 66
    PResidencyCmd,     // 67
    PNoop,             // 68
};
// Catches an entry lost or added by mistake, but not two entries that changed places.
static_assert(sizeof VpioctlSw / sizeof VpioctlSw[0] == 69, "69 'V' commands");

yex_pioctl_handler_t CpioctlSw[] = {
    PBogus,       // 0
    PNewAlias,    // 1
    PListAliases, // 2
};
static_assert(sizeof CpioctlSw / sizeof CpioctlSw[0] == 3, "3 'C' commands");

} // namespace

int yex_HandlePioctl(struct VCache *avc, unsigned int acom, struct yex_ioctl *ablob, int afollow,
                     struct Cred **acred)
{
    struct Req treq;
    int function = YEX_PIOCTL_INDEX(acom);
    yex_icl_Event3(yex_iclSetp, CM_TRACE_CONTROLOP, ICL_CM_TYPE(ICL_TYPE_INT32, ICL_TYPE_POINTER, ICL_TYPE_INT32, 0),
                   (long)function, (long)avc, (long)afollow);
    int code = yex_InitReq(&treq, *acred);
    if (code)
        return code;
    yex_pioctl_handler_t handler;
    switch (YEX_PIOCTL_GROUP(acom)) {
    case 'V':
        // The index comes from the caller's command word, so it is checked against the table size
        // before it selects a function pointer.
        if (function >= (int)(sizeof VpioctlSw / sizeof VpioctlSw[0]))
            return EINVAL;
        handler = VpioctlSw[function];
        break;
    case 'C':
        if (function >= (int)(sizeof CpioctlSw / sizeof CpioctlSw[0]))
            return EINVAL;
        handler = CpioctlSw[function];
        break;
    default:
        return EINVAL;
    }
    int32_t inSize = ablob->in_size;
    // This and the earlier refusals return before a buffer is taken from the pool, so there is
    // nothing to give back.
    if (inSize > PIOCTL_MAX_SIZE)
        return E2BIG;
    // Both buffers start zero-filled: input past in_size reads as zeros,
    // and output bytes a handler leaves alone reach the caller as zeros.
    char *inData = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    memset(inData, 0, YEX_LRALLOCSIZ);
    // With a size of 0 or less nothing is copied and the handler sees zeros. A failed copy is not
    // reported either: copy_from_user zeroes the part it could not read.
    if (inSize > 0)
        copyFromUser(inData, reinterpret_cast<const void *>((uintptr_t)ablob->in), (unsigned long)inSize);
    char *outData = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    memset(outData, 0, YEX_LRALLOCSIZ);
    int32_t outSize = 0;
    // acred is passed on as a pointer to the caller's pointer, because a handler such as
    // PSetTokens may give the process new credentials.
    code = (*handler)(avc, function, &treq, inData, outData, inSize, &outSize, acred);
    // tokens pass through these buffers: nothing of them stays in the pool
    memset(inData, 0, YEX_LRALLOCSIZ);
    osi_FreeLargeSpace(inData);
    // Output is copied on success only. A caller that offers no output space still gets the
    // handler's result, without the data; a 4-byte answer for a 2-byte buffer fails with EFAULT.
    if (code == 0 && ablob->out_size > 0) {
        // An answer that does not fit the caller's buffer is refused, never
        // cut short.
        if (outSize > PIOCTL_MAX_SIZE)
            code = E2BIG;
        else if (outSize > ablob->out_size)
            code = EFAULT;
        else if (outSize > 0)
            copyToUser(reinterpret_cast<void *>((uintptr_t)ablob->out), outData, (unsigned long)outSize);
    }
    // Clearing the bytes the handler counted is enough when the count is plausible; when it is 0
    // or out of range the whole buffer is cleared.
    memset(outData, 0, outSize > 0 && outSize <= YEX_LRALLOCSIZ ? (size_t)outSize : YEX_LRALLOCSIZ);
    osi_FreeLargeSpace(outData);
    return yex_CheckCode(code, &treq, 41);
}

int yex_syscall_pioctl(char *path, unsigned int com, char *cmarg, int follow)
{
    struct yex_ioctl data;
    struct Cred *credp = crref();
    follow = follow ? 1 : 0;
    copyFromUser(&data, cmarg, sizeof data); // an unreadable block reads as zeros
    int function = YEX_PIOCTL_INDEX(com);
    int code = 0;
    // Indexes 99 and 15 are taken here before the group letter is looked at, so they do not reach
    // the tables.
    if (function == 99) {
        code = EINVAL;
    } else if (function == 15) {
        code = Prefetch(path, &data, follow, credp);
    } else {
        struct dentry *dp = nullptr;
        // Stays null when no path is given; handlers that work on a file have to test for that
        // themselves.
        struct VCache *vcp = nullptr;
        if (path) {
            {
                osi_GlockDropped g; // the walk may enter the file system
                code = osi_lookupname(path, YEX_UIOUSER, follow, nullptr, &dp);
            }
            if (code == 0) {
                if (isYexInode(dp->d_inode))
                    vcp = YEX_ITOV(dp->d_inode);
                else
                    code = EINVAL; // not a file of this file system
            }
        }
        if (code == 0)
            code = yex_HandlePioctl(vcp, com, &data, follow, &credp);
        // The dentry is released after the handler has run, since its reference keeps the inode
        // behind vcp in use. The test also covers a path that resolved to a foreign file.
        if (dp) {
            osi_GlockDropped g;
            dput(dp);
        }
    }
    // Must use credp as it stands now, since a handler may have replaced the credentials through
    // its address.
    crfree(credp);
    return code;
}

// ---- the ioctl on an open file ----

int HandleIoctl(struct VCache *avc, int acom, struct yex_ioctl *adata)
{
    void *out = reinterpret_cast<void *>((uintptr_t)adata->out);
    switch (acom & 0xff) {
    case 1:
        // The flag and the store-behind amount belong together, so both change under the entry's
        // write lock.
        ObtainWriteLock(&avc->lock, 695);
        avc->states |= YEX_VWAITSTORE;
        avc->storeBehind = 0;
        ReleaseWriteLock(&avc->lock);
        return 0;
    case 3: {
        struct Cell *tcell = yex_GetCell(avc->fid.Cell, READ_LOCK);
        if (tcell == nullptr)
            return ENOTTY;
        size_t n = strlen(tcell->cellName) + 1;
        // The size needed includes the NUL, so a 7-letter cell name takes 8 bytes. An output size
        // of 0 succeeds without a copy, while one that is too small is refused rather than cut.
        if (adata->out_size > 0 && (size_t)adata->out_size < n)
            return EFAULT;
        if (adata->out_size > 0)
            copyToUser(out, tcell->cellName, (unsigned long)n);
        return 0;
    }
    case 49:
        // The cast keeps the comparison signed, so a negative output size is refused instead of
        // passing as a huge one.
        if (adata->out_size < (int)sizeof cm_initParams)
            return EFAULT;
        copyToUser(out, &cm_initParams, sizeof cm_initParams);
        return 0;
    default:
        return EINVAL;
    }
}

int yex_xioctl(struct inode *ip, struct file *, unsigned int com, unsigned long arg)
{
    // A file of another file system is not an error here: the call returns 0 and does nothing.
    if (!isYexInode(ip))
        return 0;
    if (YEX_PIOCTL_GROUP(com) != 'V')
        return -EINVAL;
    struct yex_ioctl data;
    copyFromUser(&data, reinterpret_cast<const void *>(arg), sizeof data); // zeros when unreadable
    // HandleIoctl returns positive error codes; they are negated here to the form the kernel
    // expects from an ioctl.
    return -HandleIoctl(YEX_ITOV(ip), YEX_PIOCTL_INDEX(com), &data);
}
