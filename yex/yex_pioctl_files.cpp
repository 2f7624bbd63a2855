// Control operations on one file or directory: its fid, its ACL (fetched
// and stored at the server), access rights, its cached state (the extended
// status, store-behind, flushes, giving its callback back), mount points in
// a directory (read, flushed, removed), and the two residency operations.
#include "yex_pioctl.h"

#include "VNOPS/yex_vnodeops.h"
#include "dir/dir.h"

namespace {

// Trace points of the residency operations.
#define CM_TRACE_PREFETCHFROMTAPE (CM_TRACE_BASE + 0x75)
#define CM_TRACE_RESIDENCYCMD (CM_TRACE_BASE + 0x76)

// The longest ACL text a caller may store, its NUL included.
#define YEX_MAXACLTEXT 1000

int isDir(const struct VCache *avc)
{
    return yex_IsDirVC(avc);
}

// The entry's promise and valid status go (the caller holds its lock or
// none); a directory's names in the name cache go too.
void dropCallback(struct VCache *avc, int site)
{
    // The callback pointer, the queue entry and the status bits change together under yex_xcbhash.
    // PRemoveCallBack comes here with the entry's own lock held and PSetAcl without it, so this
    // helper must not take avc->lock itself.
    ObtainWriteLock(&yex_xcbhash, site);
    avc->callback = nullptr;
    yex_DequeueCallback(avc);
    avc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH);
    ReleaseWriteLock(&yex_xcbhash);
    if (isDir(avc))
        osi_dnlc_purgedp(avc);
}

// Everything cached of one entry goes but the data not yet stored: its
// status, pages, chunks, names and link text.
void flushEntry(struct VCache *avc, struct Cred *acred)
{
    // The entry's lock comes before yex_xcbhash, the same order as in PRemoveCallBack when it
    // calls dropCallback. The hash lock covers just the queue and state change, while the entry's
    // lock is kept until chunks, names and link text are gone.
    ObtainWriteLock(&avc->lock, 1210);
    ObtainWriteLock(&yex_xcbhash, 1211);
    yex_DequeueCallback(avc);
    avc->states &= ~(YEX_VSTATD | YEX_VDIRTY);
    ReleaseWriteLock(&yex_xcbhash);
    yex_TryToSmush(avc, acred, 1);
    // The first purge takes the names cached below this entry as a directory, the second the
    // cached names that lead to it.
    osi_dnlc_purgedp(avc);
    osi_dnlc_purgevp(avc);
    yex_FreeLinkData(avc);
    ReleaseWriteLock(&avc->lock);
}

// A named entry of the target directory, with "@sys" expanded: the held
// entry, and (keepChunk) the directory's first chunk, held. The name that
// was found stays in *state until atSysDone.
int findMountEntry(struct VCache *avc, const char *aname, struct Req *areq, struct AtSysState *state,
                   struct VCache **tvcp, struct DCache **tdcp)
{
    *tvcp = nullptr;
    // The outputs and the allocated flag are set before the first return, so a caller can run
    // atSysDone after any failure and finds no stale entry or chunk.
    if (tdcp)
        *tdcp = nullptr;
    state->allocated = 0;
    if (avc == nullptr)
        return EINVAL;
    int code = yex_VerifyVCache(avc, areq);
    if (code)
        return code;
    if (vType(avc) != YEX_IFDIR)
        return ENOTDIR;
    int32_t offset, len;
    // The search runs on the directory's first chunk. It is held from here on, so each later
    // failure has to put it back before returning.
    struct DCache *tdc = yex_GetDCache(avc, 0, areq, &offset, &len, YEX_GDC_SETLOCKS);
    if (tdc == nullptr)
        return ENOENT;
    Check_AtSys(avc, aname, state, areq);
    struct CellFid tfid;
    memset(&tfid, 0, sizeof tfid);
    // The read lock keeps writers off the directory while the expansions are tried one after
    // another.
    ObtainReadLock(&avc->lock);
    code = yex_dir_Lookup(&tdc->f.inode, state->name, &tfid.Fid);
    // Only ENOENT moves on to the next expansion; any other error ends the search. If the first
    // expansion is missing and the second is there, code ends as 0 and state->name holds the
    // second, which is the name PRemoveMount later removes.
    while (code == ENOENT && Next_AtSys(avc, areq, state))
        code = yex_dir_Lookup(&tdc->f.inode, state->name, &tfid.Fid);
    ReleaseReadLock(&avc->lock);
    if (code) {
        yex_PutDCache(tdc);
        return code;
    }
    // The lookup fills only the Fid part, and the volume is then set from the directory, as is the
    // cell. The result is therefore the mount point's own link in the directory's volume, not the
    // root of the volume it leads to.
    tfid.Cell = avc->fid.Cell;
    tfid.Fid.Volume = avc->fid.Fid.Volume;
    // With tdcp given, the hold on the chunk passes to the caller, who must put it or hand it on;
    // otherwise it ends here.
    if (tdcp)
        *tdcp = tdc;
    else
        yex_PutDCache(tdc);
    int32_t cached;
    struct VCache *tvc;
    // In a foreign directory the entry may carry no uniquifier. A fid with 0 there does not
    // identify the file fully, so the entry is looked up by name through the directory instead.
    if (tfid.Fid.Unique == 0 && (avc->states & YEX_VFOREIGN))
        tvc = yex_LookupVCache(&tfid, areq, &cached, avc, state->name);
    else
        tvc = yex_GetVCache(&tfid, areq, &cached);
    if (tvc == nullptr) {
        // A failing return leaves no chunk with the caller. Without tdcp it was already put above,
        // so putting it again here would drop one hold too many.
        if (tdcp && *tdcp) {
            yex_PutDCache(*tdcp);
            *tdcp = nullptr;
        }
        return ENOENT;
    }
    *tvcp = tvc;
    return 0;
}

// Frees the buffer of an expanded name. Clearing the flag makes a second call do nothing, and
// state->name must not be used afterwards.
void atSysDone(struct AtSysState *state)
{
    if (state->allocated) {
        osi_FreeLargeSpace(state->name);
        state->allocated = 0;
    }
}

// A mount point's text, read under the entry's lock: 0 (a text that
// begins with '#' or '%', into out when given), EINVAL for any other text
// or no symbolic link, EIO without text, or the reading's error.
int mountText(struct VCache *tvc, struct Req *areq, char *aout, int32_t *aoutSize)
{
    if (vType(tvc) != YEX_IFLNK)
        return EINVAL;
    // HandleLink may fill in linkData, so the write lock is needed; it is held until the text has
    // been checked and copied.
    ObtainWriteLock(&tvc->lock, 1212);
    int code = (*yex_cacheType->HandleLink)(tvc, areq);
    if (code == 0) {
        if (tvc->linkData == nullptr) {
            code = EIO;
        } else if (tvc->linkData[0] != '#' && tvc->linkData[0] != '%') {
            code = EINVAL;
        } else if (aout) {
            // The size counts the NUL: "#root.cell." has 11 characters and gives 12. PRemoveMount
            // passes null outputs and gets only the verdict, without this size check.
            size_t n = strlen(tvc->linkData) + 1;
            if (n > YEX_LRALLOCSIZ) {
                code = E2BIG;
            } else {
                memcpy(aout, tvc->linkData, n);
                *aoutSize = (int32_t)n;
            }
        }
    }
    ReleaseWriteLock(&tvc->lock);
    return code;
}

// The fid a residency operation names: the target's cell, and volume,
// vnode and uniquifier from the caller when it gives them.
struct CellFid residencyFid(struct VCache *avc, const struct YEXFid *given)
{
    // The cell is the target's even when the caller names another fid, so a residency operation
    // stays within that cell.
    struct CellFid tfid = avc->fid;
    if (given)
        tfid.Fid = *given;
    return tfid;
}

// The entry's status fetched again, under its lock.
int refreshStatus(struct VCache *tvc, struct CellFid *afid, struct Req *areq, struct YEXFetchStatus *ast)
{
    // The lock is taken here, so callers must not hold it; both residency handlers call this after
    // their server call is over.
    ObtainWriteLock(&tvc->lock, 1213);
    int code = yex_FetchStatus(tvc, afid, areq, ast);
    ReleaseWriteLock(&tvc->lock);
    return code;
}

} // namespace

// ---- files and access ----

YEX_PIOCTL_HANDLER(PGetFID)
{
    (void)afun, (void)areq, (void)ain, (void)ainSize, (void)acred;
    YEX_STATCNT(PGetFID);
    if (avc == nullptr)
        return EINVAL;
    memcpy(aout, &avc->fid, sizeof avc->fid);
    *aoutSize = sizeof avc->fid;
    return 0;
}

// Fetches the ACL text from the file server straight into the output buffer. The fid sent is a
// local copy, because a foreign cell's request changes its vnode number while avc->fid must stay
// as it is.
YEX_PIOCTL_HANDLER(PGetAcl)
{
    (void)afun, (void)ain, (void)acred;
    YEX_STATCNT(PGetAcl);
    if (avc == nullptr)
        return EINVAL;
    struct YEXFid fid = avc->fid.Fid;
    if (avc->states & YEX_VFOREIGN) {
        // The input's size says which kind of ACL, in the two top bits.
        if (fid.Vnode & 0xc0000000u)
            return ERANGE;
        // The low two bits of the input size move to bits 30 and 31: size 1 adds 0x40000000, size
        // 2 adds 0x80000000, and size 4 adds nothing. A vnode number already using those bits was
        // refused above, since the two could not be told apart.
        fid.Vnode |= ((uint32_t)ainSize & 3) << 30;
    }
    struct YEXOpaque acl;
    struct YEXFetchStatus st;
    struct YEXVolSync vs;
    int32_t code = yexi_FSCall(&avc->fid, areq, YEX_STATS_FS_RPCIDX_FETCHACL, 1, [&](struct Conn *tc) {
        // These are set inside the call, not before it, so each retry starts with an empty buffer
        // and not with what a failed attempt left behind.
        aout[0] = 0;
        acl.YEXOpaque_len = 0;
        acl.YEXOpaque_val = aout; // the decoder takes at most 1024 bytes
        return RXYEX_FetchACL(tc->id, &fid, &acl, &st, &vs);
    });
    // An empty ACL is returned as one byte, the NUL set before the call, so the caller still gets
    // a string.
    if (code == 0)
        *aoutSize = acl.YEXOpaque_len ? (int32_t)acl.YEXOpaque_len : 1;
    return code;
}

// Stores the caller's ACL text at the server, then drops the callback and valid status even if the
// call failed.
YEX_PIOCTL_HANDLER(PSetAcl)
{
    (void)afun, (void)aout, (void)ainSize, (void)aoutSize, (void)acred;
    YEX_STATCNT(PSetAcl);
    if (avc == nullptr)
        return EINVAL;
    // The scan is bounded, so a text without a NUL cannot run past the limit. The NUL counts: 999
    // characters give 1000 and pass, 1000 give 1001 and are refused.
    size_t n = strnlen(ain, YEX_LRALLOCSIZ) + 1;
    if (n > YEX_MAXACLTEXT)
        return EINVAL;
    struct YEXOpaque acl = {(uint32_t)n, ain};
    struct YEXFetchStatus st;
    struct YEXVolSync vs;
    int32_t code = yexi_FSCall(&avc->fid, areq, YEX_STATS_FS_RPCIDX_STOREACL, 1, [&](struct Conn *tc) {
        return RXYEX_StoreACL(tc->id, &avc->fid.Fid, &acl, &st, &vs);
    });
    // The rights seen before may no longer hold, whatever the answer.
    dropCallback(avc, 1214);
    return code;
}

// Answers whether the caller holds the rights in the first input word: 0 if so, EACCES if not. The
// status is verified first so that the check does not rest on an outdated entry.
YEX_PIOCTL_HANDLER(PTarnAccess)
{
    (void)afun, (void)aout, (void)ainSize, (void)aoutSize, (void)acred;
    YEX_STATCNT(PTarnAccess);
    if (avc == nullptr)
        return EINVAL;
    int code = yex_VerifyVCache(avc, areq);
    if (code)
        return code;
    // The input buffer is zero-filled, so bytes the caller did not supply read as no rights asked.
    int32_t rights = (int32_t)pioctl_GetU32(ain);
    return yex_AccessOK(avc, rights, areq, CHECK_MODE_BITS) ? 0 : EACCES;
}

// Reports the cached entry as 30 words in a fixed order. Tools read them by position, so a word
// must not move; the caller needs lookup rights on a directory or read rights on anything else.
YEX_PIOCTL_HANDLER(PGetVnodeXStatus)
{
    (void)afun, (void)ain, (void)ainSize, (void)acred;
    YEX_STATCNT(PGetVnodeXStatus);
    if (avc == nullptr)
        return EINVAL;
    int code = yex_VerifyVCache(avc, areq);
    if (code)
        return code;
    if (!yex_AccessOK(avc, isDir(avc) ? PRSFS_LOOKUP : PRSFS_READ, areq, CHECK_MODE_BITS))
        return EACCES;
    // Cleared first, because word 4 is not set below and the access and callback words stay 0 when
    // there is nothing to report.
    uint32_t w[30];
    memset(w, 0, sizeof w);
    w[0] = (uint32_t)avc->fid.Cell;
    w[1] = avc->fid.Fid.Volume;
    w[2] = avc->fid.Fid.Vnode;
    w[3] = avc->fid.Fid.Unique;
    w[5] = avc->m.DataVersion.low;
    // the lock as it stands, its padding zero
    static_assert(sizeof(struct Lock) == 28, "7 words");
    struct Lock lk;
    memset(&lk, 0, sizeof lk);
    lk.wait_states = avc->lock.wait_states;
    lk.excl_locked = avc->lock.excl_locked;
    lk.readers_reading = avc->lock.readers_reading;
    lk.num_waiting = avc->lock.num_waiting;
    lk.time_waiting_sec = avc->lock.time_waiting_sec;
    lk.time_waiting_usec = avc->lock.time_waiting_usec;
    lk.last_reader = avc->lock.last_reader;
    lk.pid_writer = avc->lock.pid_writer;
    lk.src_indicator = avc->lock.src_indicator;
    // The 28 bytes of the lock fill words 6 to 12, which is why the parent's vnode follows at word
    // 13.
    memcpy(&w[6], &lk, sizeof lk);
    w[13] = avc->parentVnode;
    w[14] = avc->parentUnique;
    w[15] = avc->textFlushDV.high;
    w[16] = avc->textFlushDV.low;
    w[17] = avc->pageFlushDV.high;
    w[18] = avc->pageFlushDV.low;
    w[19] = (uint32_t)avc->truncPos;
    // Only the first two entries of the access list fit: user ids in words 20 and 21, their rights
    // in 24 and 25.
    if (avc->Access) {
        w[20] = (uint32_t)avc->Access->uid;
        w[24] = avc->Access->axess;
        if (avc->Access->next) {
            w[21] = (uint32_t)avc->Access->next->uid;
            w[25] = avc->Access->next->axess;
        }
    }
    if (avc->callback) {
        // the server by its first address, never by the record's address
        ObtainReadLock(&yex_xserver);
        w[22] = avc->callback->addr && avc->callback->addr->sa_ip ? avc->callback->addr->sa_ip : 0xffffffffu;
        ReleaseReadLock(&yex_xserver);
    }
    w[23] = (uint32_t)avc->cbExpires;
    w[26] = avc->anyAccess;
    // Two 16-bit counts share a word: 3 opens and 1 writer give 0x00010003. The casts to uint16_t
    // keep a negative count from spreading its sign into the upper half.
    w[27] = ((uint32_t)(uint16_t)avc->opens) | ((uint32_t)(uint16_t)avc->writers << 16);
    w[28] = ((uint32_t)(uint16_t)avc->flockCount) | ((uint32_t)avc->mountKind << 16);
    w[29] = avc->states;
    memcpy(aout, w, sizeof w);
    *aoutSize = sizeof w;
    return 0;
}

// Takes two words, the file's store-behind amount and the default for all files, where -1 leaves a
// value alone. The default needs the superuser, the file's value write and administer rights.
YEX_PIOCTL_HANDLER(PStoreBehind)
{
    (void)afun, (void)ainSize;
    YEX_STATCNT(PStoreBehind);
    int32_t fileSize = (int32_t)pioctl_GetU32(ain), defSize = (int32_t)pioctl_GetU32(ain + 4);
    int code = 0;
    if (defSize != -1) {
        if (yex_osi_suser(*acred))
            yex_defaultAsynchrony = defSize;
        else
            code = EPERM;
    }
    // A refused default does not stop the file's part; if both are refused, EACCES replaces EPERM.
    if (avc && fileSize != -1) {
        if (yex_AccessOK(avc, PRSFS_WRITE | PRSFS_ADMINISTER, areq, 0)) {
            ObtainWriteLock(&avc->lock, 1215);
            avc->storeBehind = fileSize;
            ReleaseWriteLock(&avc->lock);
        } else {
            code = EACCES;
        }
    }
    // The values reported are those in force after any change, so passing -1 twice just reads
    // them; without a target the first is 0.
    pioctl_PutU32(aout, (uint32_t)(avc ? avc->storeBehind : 0));
    pioctl_PutU32(aout + 4, (uint32_t)yex_defaultAsynchrony);
    *aoutSize = 8;
    return code;
}

// ---- cached state ----

YEX_PIOCTL_HANDLER(PFlush)
{
    (void)afun, (void)areq, (void)ain, (void)aout, (void)ainSize, (void)aoutSize;
    YEX_STATCNT(PFlush);
    if (avc == nullptr)
        return EINVAL;
    flushEntry(avc, *acred);
    return 0;
}

// Gives the file's callback back to the server and forgets it here. Entries with YEX_VRO set are
// left alone and count as success, as does an entry without a callback.
YEX_PIOCTL_HANDLER(PRemoveCallBack)
{
    (void)afun, (void)ain, (void)aout, (void)ainSize, (void)aoutSize, (void)acred;
    YEX_STATCNT(PRemoveCallBack);
    if (avc == nullptr)
        return EINVAL;
    if (avc->states & YEX_VRO)
        return 0;
    ObtainWriteLock(&avc->lock, 1216);
    if (avc->callback) {
        // Both arrays hold one element and live on this stack, which lasts through every retry.
        // The result is ignored: the local promise is dropped even when the server could not be
        // told.
        struct YEXFid fid = avc->fid.Fid;
        struct YEXCallBack cb = {0, 0, 3};
        struct YEXCBFids fids = {1, &fid};
        struct YEXCBs cbs = {1, &cb};
        (void)yexi_FSCall(&avc->fid, areq, YEX_STATS_FS_RPCIDX_GIVEUPCALLBACKS, 1,
                          [&](struct Conn *tc) { return RXYEX_GiveUpCallBacks(tc->id, &fids, &cbs); });
        dropCallback(avc, 1217);
    }
    ReleaseWriteLock(&avc->lock);
    return 0;
}

// ---- mount points ----

YEX_PIOCTL_HANDLER(PNewStatMount)
{
    (void)afun, (void)ainSize, (void)acred;
    YEX_STATCNT(PNewStatMount);
    struct AtSysState state;
    struct VCache *tvc;
    int code = findMountEntry(avc, ain, areq, &state, &tvc, nullptr);
    if (code == 0) {
        code = mountText(tvc, areq, aout, aoutSize);
        yex_PutVCache(tvc);
    }
    atSysDone(&state);
    return code;
}

// Flushes the cached state of the link itself. The type is checked but the text is not read, so
// any symbolic link is accepted.
YEX_PIOCTL_HANDLER(PFlushMount)
{
    (void)afun, (void)aout, (void)ainSize, (void)aoutSize;
    YEX_STATCNT(PFlushMount);
    struct AtSysState state;
    struct VCache *tvc;
    int code = findMountEntry(avc, ain, areq, &state, &tvc, nullptr);
    if (code == 0) {
        if (vType(tvc) != YEX_IFLNK)
            code = EINVAL;
        else
            flushEntry(tvc, *acred);
        yex_PutVCache(tvc);
    }
    atSysDone(&state);
    return code;
}

// Removes a mount point from its directory. It holds the entry, the directory's chunk and perhaps
// the name buffer, and each way out must release what is still held.
YEX_PIOCTL_HANDLER(PRemoveMount)
{
    (void)afun, (void)aout, (void)ainSize, (void)aoutSize;
    YEX_STATCNT(PRemoveMount);
    struct AtSysState state;
    struct VCache *tvc;
    struct DCache *tdc;
    int code = findMountEntry(avc, ain, areq, &state, &tvc, &tdc);
    if (code) {
        atSysDone(&state);
        return code;
    }
    // Checks the text before anything is removed, so an ordinary file or a plain symbolic link is
    // refused with EINVAL and stays in place.
    code = mountText(tvc, areq, nullptr, nullptr);
    if (code == 0)
        osi_dnlc_purgevp(tvc);
    yex_PutVCache(tvc);
    // yexremove is not reached on this path, so the chunk it would have released is put here.
    if (code) {
        yex_PutDCache(tdc);
        atSysDone(&state);
        return code;
    }
    // The name removed is the one found (with "@sys" expanded): the remove
    // releases the chunk and the directory's lock.
    ObtainWriteLock(&avc->lock, 1218);
    // The name leaves the name cache under the directory's write lock, before the entry itself is
    // removed, so a lookup cannot keep finding it there.
    osi_dnlc_remove(avc, state.name, nullptr);
    code = yexremove(avc, tdc, nullptr, state.name, *acred, areq);
    // Only now may the name buffer go, since yexremove has been using state.name.
    atSysDone(&state);
    if (code)
        return code;
    // The lock is taken anew because yexremove gave it up.
    ObtainWriteLock(&avc->lock, 1219);
    avc->states &= ~YEX_VUNIQAUTH;
    ReleaseWriteLock(&avc->lock);
    return 0;
}

// ---- residency ----

YEX_PIOCTL_HANDLER(PPrefetchFromTape)
{
    (void)afun, (void)acred;
    YEX_STATCNT(PPrefetchFromTape);
    if (avc == nullptr)
        return EINVAL;
    struct YEXFid given;
    // The copy is made whatever the input size; the buffer is larger and zero-filled. The fid
    // counts only when the size matches exactly, otherwise the target's own is used.
    memcpy(&given, ain, sizeof given);
    struct CellFid tfid = residencyFid(avc, ainSize == (int32_t)sizeof given ? &given : nullptr);
    int32_t cached;
    struct VCache *tvc = yex_GetVCache(&tfid, areq, &cached);
    yex_icl_Event3(yex_iclSetp, CM_TRACE_PREFETCHFROMTAPE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_FID, ICL_TYPE_FID, 0),
                   (long)tvc, (long)&avc->fid, (long)&tfid);
    if (tvc == nullptr)
        return ENOENT;
    struct YEXFetchStatus st;
    struct YEXCallBack cb;
    struct YEXVolSync vs;
    struct Conn *tc;
    int32_t code;
    do {
        // The call is made in its split form, with an offset and length of 0, because just the
        // 4-byte length word is wanted and it is read by hand between start and end. The global
        // lock is given up for the whole exchange and is back before yex_Analyze runs.
        tc = yex_Conn(&tvc->fid, areq, SHARED_LOCK);
        if (tc) {
            osi_GlockDropped g;
            struct RxCall *call = rx_NewCall(tc->id);
            code = StartRXYEX_FetchData(call, &tvc->fid.Fid, 0, 0);
            if (code == 0) {
                // the length word, as it came
                if (rx_Read(call, aout, 4) != 4)
                    code = call->error ? call->error : RX_PROTOCOL_ERROR;
                else
                    code = EndRXYEX_FetchData(call, &st, &cb, &vs);
            }
            // Runs even when the start or the read failed, since the call must be ended in every
            // case; the local error goes in and the call's final result comes out.
            code = rx_EndCall(call, code);
        } else {
            code = -1;
        }
    } while (yex_Analyze(tc, code, &tvc->fid, areq, YEX_STATS_FS_RPCIDX_RESIDENCY, SHARED_LOCK, nullptr));
    (void)refreshStatus(tvc, &tfid, areq, &st);
    yex_PutVCache(tvc);
    if (code == 0)
        *aoutSize = 4;
    return code;
}

// Runs a residency command at the file server, or for command 0 reports the status and link text
// from the cache manager. The input must be exactly 1096 bytes, as it is read in place as a
// structure.
YEX_PIOCTL_HANDLER(PResidencyCmd)
{
    (void)afun, (void)acred;
    YEX_STATCNT(PResidencyCmd);
    static_assert(sizeof(struct ResidencyCmdInputs) == 1096, "the inputs are 1096 bytes");
    static_assert(sizeof(struct ResidencyCmdOutputs) == 1168, "the outputs are 1168 bytes");
    if (avc == nullptr || ainSize != (int32_t)sizeof(struct ResidencyCmdInputs))
        return EINVAL;
    struct ResidencyCmdInputs *inp = reinterpret_cast<struct ResidencyCmdInputs *>(ain);
    struct ResidencyCmdOutputs *outp = reinterpret_cast<struct ResidencyCmdOutputs *>(aout);
    // A volume of 0 means the caller named no fid, and the target's own is used.
    struct CellFid tfid = residencyFid(avc, inp->fid.Volume ? &inp->fid : nullptr);
    int32_t cached;
    struct VCache *tvc = yex_GetVCache(&tfid, areq, &cached);
    yex_icl_Event3(yex_iclSetp, CM_TRACE_RESIDENCYCMD, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_FID, 0),
                   (long)tvc, (long)inp->command, (long)&tfid);
    if (tvc == nullptr)
        return ENOENT;
    int32_t code = 0;
    if (inp->command != 0) {
        struct Conn *tc;
        do {
            tc = yex_Conn(&tfid, areq, SHARED_LOCK);
            if (tc) {
                osi_GlockDropped g;
                code = RXYEX_ResidencyCmd(tc->id, &tfid.Fid, inp, outp);
            } else {
                code = -1;
            }
        } while (yex_Analyze(tc, code, &tfid, areq, YEX_STATS_FS_RPCIDX_RESIDENCY, SHARED_LOCK, nullptr));
        (void)refreshStatus(tvc, &tfid, areq, &outp->status);
    } else {
        // The refresh's result goes into the output, while code stays 0, so the caller receives
        // the whole record even when the refresh failed.
        outp->code = refreshStatus(tvc, &tfid, areq, &outp->status);
        outp->text[0] = 0;
        if (vType(tvc) == YEX_IFLNK) {
            ObtainWriteLock(&tvc->lock, 1220);
            if ((*yex_cacheType->HandleLink)(tvc, areq) == 0 && tvc->linkData) {
                // the fixed field, NUL-padded; a text that fills it has no NUL
                size_t n = strnlen(tvc->linkData, sizeof outp->text);
                // Only n bytes are copied and the rest of the field is cleared, so nothing from
                // beyond the link text reaches the caller.
                memcpy(outp->text, tvc->linkData, n);
                memset(outp->text + n, 0, sizeof outp->text - n);
            }
            ReleaseWriteLock(&tvc->lock);
        }
    }
    yex_PutVCache(tvc);
    if (code == 0)
        *aoutSize = sizeof(struct ResidencyCmdOutputs);
    return code;
}
