/* The test cell's model: volumes of files and directories in memory, the
 * promises it made, the faults it was told to answer with. */
#include "tests/cell/cell.h"

#include <string.h>

#include <chrono>

#include "rx/rx_clock.h"

// Holds the whole cell in one global object and gives the servers the operations on it. Volumes
// are reached by ID or name, and their files by vnode number, with cell_File checking a FID on the
// way. Changes go through cell_Create, cell_Remove and cell_ApplyStore; directory edits are also
// logged in dirOps. Promises are kept per file, and cell_Break moves them to a queue that
// cell_TakeBreaks empties. Nothing here takes cell.lock, so callers sharing the model between
// threads must hold it, as the volume-location server does.
Cell cell;

static uint32_t cell_Now(void)
{
    struct clock c;
    clock_GetTime(&c);
    return c.sec;
}

static uint32_t cell_HostMs(void)
{
    // The count is cut to 32 bits and wraps after about 49 days, so its values may be compared
    // only by signed difference, as cell_CheckFault does.
    return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void cell_Reset(void)
{
    // volumes owns the objects; byId and byName hold plain pointers to them and must be cleared
    // along with it. Settings not named here, such as promiseSeconds and fsHost, outlive a reset.
    for (CellVolume *v : cell.volumes)
        delete v;
    cell.volumes.clear();
    cell.byId.clear();
    cell.byName.clear();
    cell.promises.clear();
    cell.faults.clear();
    cell.known.clear();
    cell.breakQueue.clear();
    cell.calls.clear();
    cell.restartUntilMs = 0;
    cell.restartHeld = false;
    cell.restarted = false;
    cell.vlUseUuid = false;
    cell.uuidAddrs = 1;
    cell.fixedTime = 0;
    cell_dirKeepLayout = false;
    cell.lockRefusal = 35;
    for (int64_t &n : cell.bySecurity)
        n = 0;
}

CellVolume *cell_NewVolume(const std::string &name, uint32_t rwId, uint32_t roId, uint32_t bkId)
{
    CellVolume *v = new CellVolume;
    v->name = name;
    v->rwId = rwId;
    v->roId = roId;
    v->bkId = bkId;
    // The root is vnode 1, unique 1, and its own parent. cell_Walk starts from that number.
    CellFile &root = v->files[1];
    root.vnode = 1;
    root.unique = 1;
    root.type = YEX_DIRECTORY;
    root.mode = 0755;
    root.linkCount = 2;
    root.parentVnode = 1;
    root.parentUnique = 1;
    root.serverModTime = root.clientModTime = cell_Now();
    cell.volumes.push_back(v);
    cell.byName[name] = v;
    // All the IDs lead to one CellVolume, so the read-only and backup IDs show the live files and
    // not a snapshot. An ID of 0 means there is no such copy.
    for (uint32_t id : {rwId, roId, bkId})
        if (id != 0)
            cell.byId[id] = v;
    return v;
}

CellVolume *cell_Volume(uint32_t id)
{
    auto it = cell.byId.find(id);
    return it == cell.byId.end() ? nullptr : it->second;
}

CellFile *cell_File(const YEXFid *fid, int32_t *code)
{
    CellVolume *v = cell_Volume(fid->Volume);
    if (v == nullptr) {
        *code = CELL_VNOVOL;
        return nullptr;
    }
    if (v->gone) {
        *code = CELL_VNOVOL;
        return nullptr;
    }
    if (v->offline) {
        *code = CELL_VOFFLINE;
        return nullptr;
    }
    auto it = v->files.find(fid->Vnode);
    // The unique number tells a stale FID from a live one when the vnode number is the same.
    if (it == v->files.end() || it->second.unique != fid->Unique) {
        *code = CELL_VNOVNODE;
        return nullptr;
    }
    *code = 0;
    return &it->second;
}

CellFile *cell_Walk(CellVolume *v, const std::string &path)
{
    CellFile *f = &v->files[1];
    size_t pos = 0;
    while (pos < path.size()) {
        size_t slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos
                                                                        : slash - pos);
        // For "a/b" the first round takes "a" and moves pos to 2, the second takes "b" and moves
        // it to 3, the end. Empty parts are skipped, so "a//b/" gives the same file, and "" or "/"
        // gives the root.
        pos = slash == std::string::npos ? path.size() : slash + 1;
        if (part.empty())
            continue;
        if (f->type != YEX_DIRECTORY)
            return nullptr;
        auto e = f->entries.find(part);
        if (e == f->entries.end())
            return nullptr;
        f = &v->files[e->second.Vnode];
    }
    return f;
}

void cell_Touch(CellFile *f)
{
    f->dataVersion++;
    f->serverModTime = cell_Now();
}

int32_t cell_Create(CellVolume *v, CellFile *dir, const std::string &name, uint32_t type,
                    uint32_t mode, const std::string &contents, CellFile **made)
{
    if (dir->type != YEX_DIRECTORY)
        return CELL_ENOTDIR;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return CELL_EINVAL;
    if (dir->entries.count(name))
        return CELL_EEXIST;
    uint32_t vnode;
    // Directories and other files draw on separate counters. Steps of 2 keep each on the parity it
    // started with, so the two cannot meet if they start on different ones.
    if (type == YEX_DIRECTORY) {
        vnode = v->nextDir;
        v->nextDir += 2;
    } else {
        vnode = v->nextFile;
        v->nextFile += 2;
    }
    // dir may point into this same map, so the container has to leave its elements in place when
    // one is added.
    CellFile &f = v->files[vnode];
    f.vnode = vnode;
    f.unique = v->nextUnique++;
    f.type = type;
    f.mode = mode;
    f.linkCount = type == YEX_DIRECTORY ? 2 : 1;
    f.parentVnode = dir->vnode;
    f.parentUnique = dir->unique;
    f.data = contents;
    f.serverModTime = f.clientModTime = cell_Now();
    cell_DirEnter(dir, name, YEXFid{v->rwId, f.vnode, f.unique});
    // The new directory's link to its parent counts there: a root with 2 links has 3 after one
    // mkdir, and cell_Remove takes it back to 2.
    if (type == YEX_DIRECTORY)
        dir->linkCount++;
    cell_Touch(dir);
    if (made)
        *made = &f;
    return 0;
}

int32_t cell_Remove(CellVolume *v, CellFile *dir, const std::string &name, int wantDir)
{
    if (dir->type != YEX_DIRECTORY)
        return CELL_ENOTDIR;
    auto e = dir->entries.find(name);
    if (e == dir->entries.end())
        return CELL_ENOENT;
    CellFile &f = v->files[e->second.Vnode];
    if (wantDir && f.type != YEX_DIRECTORY)
        return CELL_ENOTDIR;
    if (!wantDir && f.type == YEX_DIRECTORY)
        return CELL_EISDIR;
    if (wantDir && !f.entries.empty())
        return CELL_ENOTEMPTY;
    // A copy, because cell_DirForget erases the entry that e points to, while the FID is still
    // needed for the erase and the break.
    YEXFid gone = e->second;
    cell_DirForget(dir, name);
    if (f.type == YEX_DIRECTORY)
        dir->linkCount--;
    cell_Touch(dir);
    if (f.linkCount > 0)
        f.linkCount--;
    // A file with a second name goes from 2 links to 1 and stays. A directory goes at once,
    // whatever its count. f is dangling after the erase.
    if (f.linkCount == 0 || f.type == YEX_DIRECTORY)
        v->files.erase(gone.Vnode);
    cell_Break(&gone, nullptr);
    return 0;
}

void cell_FillStatus(const CellFile *f, struct YEXFetchStatus *st)
{
    memset(st, 0, sizeof *st);
    st->StatusVersion = 1;
    st->FileType = f->type;
    st->LinkCount = f->linkCount;
    // A directory's length is that of its encoded form from cell_DirBytes, not the number of its
    // entries.
    st->Length = f->type == YEX_DIRECTORY ? (uint32_t)cell_DirBytes(f).size()
                                          : (uint32_t)f->data.size();
    // The 64-bit version goes out in two halves: 0x100000002 becomes DataVersion 2 and
    // DataVersionHigh 1.
    st->DataVersion = (uint32_t)f->dataVersion;
    st->DataVersionHigh = (uint32_t)(f->dataVersion >> 32);
    st->Creator = f->owner;
    st->Owner = f->owner;
    st->CallerAccess = cell_CallerRights(f);
    st->AnonymousAccess = f->anyRights < 0 ? CELL_ALL_RIGHTS : (uint32_t)f->anyRights;
    st->UnixModeBits = f->mode;
    st->ParentVnode = f->parentVnode;
    st->ParentUnique = f->parentUnique;
    st->ClientModTime = f->clientModTime;
    st->ServerModTime = f->serverModTime;
    st->Group = f->group;
    st->LockCount = (uint32_t)f->lockCount;
}

// The user ID of the caller this thread is serving, negative for none. It has to be set on the
// same thread that then calls cell_FillStatus or cell_CallerRights.
thread_local int64_t cell_caller = -1;

uint32_t cell_CallerRights(const CellFile *f)
{
    if (cell_caller >= 0) {
        auto it = f->userRights.find((uint32_t)cell_caller);
        // A user's own entry replaces anyRights and is not added to it, so an entry of 0 denies
        // everything even where others have all rights.
        if (it != f->userRights.end())
            return it->second;
    }
    return f->anyRights < 0 ? CELL_ALL_RIGHTS : (uint32_t)f->anyRights;
}

void cell_DirEnter(CellFile *dir, const std::string &name, const YEXFid &fid)
{
    // Replacing a name logs a removal and then an addition, so that dirOps replayed in order gives
    // the same entries.
    if (dir->entries.count(name))
        cell_DirForget(dir, name);
    dir->entries[name] = fid;
    dir->dirOps.push_back(CellDirOp{true, name, fid.Vnode, fid.Unique});
}

void cell_DirForget(CellFile *dir, const std::string &name)
{
    if (dir->entries.erase(name))
        dir->dirOps.push_back(CellDirOp{false, name, 0, 0});
}

void cell_ApplyStore(CellFile *f, const struct YEXStoreStatus *ss)
{
    if (ss->Mask & YEX_SETMODTIME)
        f->clientModTime = ss->ClientModTime;
    if (ss->Mask & YEX_SETOWNER)
        f->owner = ss->Owner;
    if (ss->Mask & YEX_SETGROUP)
        f->group = ss->Group;
    if (ss->Mask & YEX_SETMODE)
        f->mode = ss->UnixModeBits & 07777;
}

static uint64_t cell_Key(const YEXFid *fid)
{
    CellVolume *v = cell_Volume(fid->Volume);
    // Any of a volume's IDs maps to its read-write ID, so a promise made through the read-only ID
    // is found when the file is changed through the other. The unique number is not part of the
    // key.
    uint32_t vol = v != nullptr ? v->rwId : fid->Volume;
    return ((uint64_t)vol << 32) | fid->Vnode;
}

void cell_Promise(const YEXFid *fid, const CellClient &c, struct YEXCallBack *cb)
{
    cell.promises[cell_Key(fid)].insert(c);
    cb->CallBackVersion = 1;
    // This is a duration copied as it stands; the current time is not added.
    cb->ExpirationTime = cell.promiseSeconds;
    cb->CallBackType = 1;
}

void cell_Forget(const YEXFid *fid, const CellClient &c)
{
    auto it = cell.promises.find(cell_Key(fid));
    if (it != cell.promises.end())
        it->second.erase(c);
}

void cell_Break(const YEXFid *fid, const CellClient *except)
{
    auto it = cell.promises.find(cell_Key(fid));
    if (it == cell.promises.end())
        return;
    for (const CellClient &c : it->second) {
        // CellClient is compared with < alone, so two clients are equal when neither is less. The
        // excepted client gets no break and keeps its promise; the others lose theirs.
        if (except != nullptr && !(c < *except) && !(*except < c))
            continue;
        cell.breakQueue.push_back({c, {*fid}});
    }
    std::set<CellClient> keep;
    if (except != nullptr && it->second.count(*except))
        keep.insert(*except);
    it->second = keep;
}

std::vector<std::pair<CellClient, std::vector<YEXFid>>> cell_TakeBreaks(void)
{
    std::vector<std::pair<CellClient, std::vector<YEXFid>>> q;
    q.swap(cell.breakQueue);
    return q;
}

void cell_AddFault(const CellFault &f)
{
    cell.faults.push_back(f);
}

void cell_Restart(uint32_t ms)
{
    // 0 in restartUntilMs means no restart is under way, so a request for 0 ms becomes 1. The
    // promises are dropped without queueing breaks.
    cell.restartUntilMs = cell_HostMs() + (ms ? ms : 1);
    cell.promises.clear();
    cell.known.clear();
    cell.restarted = true;
}

void cell_HoldRestart(void)
{
    // The 1 ms hardly matters: restartHeld is tested before the time, and calls are refused until
    // cell_EndRestart.
    cell_Restart(1);
    cell.restartHeld = true;
}

void cell_EndRestart(void)
{
    cell.restartHeld = false;
    cell.restartUntilMs = 0;
}

int32_t cell_CheckFault(int32_t opcode, int32_t *delayMs)
{
    *delayMs = 0;
    if (cell.restartHeld)
        return CELL_VRESTARTING;
    if (cell.restartUntilMs != 0) {
        // The signed difference survives the wrap: with an end at 5 and a clock of 0xfffffff0 it
        // is -21, still before the end.
        if ((int32_t)(cell_HostMs() - cell.restartUntilMs) < 0)
            return CELL_VRESTARTING;
        cell.restartUntilMs = 0;
    }
    for (CellFault &f : cell.faults) {
        // The first fault that fits wins. Opcode -1 fits every call, a negative count never runs
        // out, and a spent fault stays in the list with count 0 and is passed over.
        if ((f.opcode != -1 && f.opcode != opcode) || f.count == 0)
            continue;
        if (f.count > 0)
            f.count--;
        *delayMs = f.delayMs;
        return f.code;
    }
    return 0;
}
