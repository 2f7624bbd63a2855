/* The test cell's control commands, one line each, answered by one line:
 * "ok ..." or "err ...".  A test (or a person at the terminal) builds the
 * cell's volumes and files with them and switches faults on and off. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <linux24/harness.h>

#include "tests/cell/cell.h"
#include "tests/cell/cell_ctl.h"
#include "tests/cell/cell_rxkad.h"
#include "tests/rx/rxtest.h"

namespace {

// Pairs of digits become bytes ("4f4b" gives "OK") and "-" gives none. On a bad digit out may
// already hold the bytes before it, so callers use it only after a true answer.
bool unhex(const std::string &h, std::string *out)
{
    if (h == "-") {
        out->clear();
        return true;
    }
    if (h.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        // Each pair gets its own terminated buffer; strtol stops at a character that is no hex
        // digit, and end then points at it instead of at the terminator.
        char b[3] = {h[i], h[i + 1], 0};
        char *end;
        long v = strtol(b, &end, 16);
        if (*end)
            return false;
        out->push_back((char)v);
    }
    return true;
}

// Base 0 lets the text choose: 0x10 is 16 and 0644 is octal, but 644 is decimal, which is 01204 as
// a mode. "-1" wraps to 0xffffffff, so a cast to int32_t gives -1 back. Text that is no number
// counts as 0.
uint32_t num(const std::string &s)
{
    return (uint32_t)strtoul(s.c_str(), NULL, 0);
}

/* the directory holding a path's last name, and that name */
CellFile *parentOf(CellVolume *v, const std::string &path, std::string *name)
{
    // "a/b/c" walks "a/b" and names "c"; a path without a slash walks the empty path. The name
    // itself need not exist, so this serves both creation and removal. Null when the walk finds no
    // directory.
    size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    return cell_Walk(v, slash == std::string::npos ? "" : path.substr(0, slash));
}

std::string err(int32_t code)
{
    return "err " + std::to_string(code);
}

// The answer 1 tells the network layer to drop the datagram, whatever it holds and wherever it
// goes.
int dropAll(const void *, int, const struct sockaddr_in *, void *)
{
    return 1;
}

/* dotted addresses into host-order words */
bool parseSites(const std::vector<std::string> &a, size_t from, std::vector<uint32_t> *out)
{
    // Words before from are the command's own. A bad address ends the parse with the earlier ones
    // already in out, so the caller parses into a local list first.
    out->clear();
    for (size_t i = from; i < a.size(); i++) {
        struct in_addr in;
        if (inet_pton(AF_INET, a[i].c_str(), &in) != 1)
            return false;
        out->push_back(ntohl(in.s_addr));
    }
    return true;
}

}  // namespace

// The line is split at white space and the first word picks the command. Most tests include the
// word count, so a known verb with the wrong number of words is not matched here and drops to the
// path commands below: "uuid" alone answers "err usage", while "uuid 1 2" is first looked up as
// volume 1.
std::string cell_Control(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> a;
    for (std::string w; in >> w;)
        a.push_back(w);
    if (a.empty())
        return "err empty";
    const std::string &c = a[0];
    // Held until the answer is built, so a command's lookup, change and promise break are one step
    // to anyone else who takes this lock.
    RxHostLock g(cell.lock);

    if (c == "volume" && a.size() >= 3) {
        // Both the name and the read-write id must be new. The optional ids that are left out are
        // passed as 0.
        if (cell.byName.count(a[1]) || cell_Volume(num(a[2])))
            return "err exists";
        cell_NewVolume(a[1], num(a[2]), a.size() > 3 ? num(a[3]) : 0, a.size() > 4 ? num(a[4]) : 0);
        return "ok";
    }
    if (c == "uuid" && a.size() == 2) {
        cell.vlUseUuid = num(a[1]) != 0;
        return "ok";
    }
    if (c == "fault" && a.size() >= 4) {
        cell_AddFault(CellFault{(int32_t)strtol(a[1].c_str(), NULL, 0),
                                (int32_t)strtol(a[2].c_str(), NULL, 0),
                                (int32_t)strtol(a[3].c_str(), NULL, 0),
                                a.size() > 4 ? (int32_t)num(a[4]) : 0});
        return "ok";
    }
    if (c == "uuidaddrs" && a.size() == 2) {
        cell.uuidAddrs = num(a[1]);
        return "ok";
    }
    if (c == "silent" && a.size() == 2) {
        struct lx_net_faults f = {};
        f.filter = dropAll;
        lx_net_set_faults(num(a[1]) ? &f : NULL);
        return "ok";
    }
    if (c == "clock" && a.size() == 2) {
        cell.fixedTime = num(a[1]);
        return "ok";
    }
    if (c == "security")
        return "ok " + std::to_string(cell.bySecurity[0]) + " " + std::to_string(cell.bySecurity[1]) +
               " " + std::to_string(cell.bySecurity[2]) + " " + std::to_string(cell.bySecurity[3]);
    // Both commands replace the site list, and move also marks the volume as gone from this
    // server. The list is assigned only after the parse succeeds, so a mistyped address leaves the
    // old sites in place.
    if ((c == "sites" && a.size() >= 3) || (c == "move" && a.size() == 3)) {
        CellVolume *v = cell_Volume(num(a[1]));
        std::vector<uint32_t> sites;
        if (v == nullptr)
            return err(CELL_VNOVOL);
        if (!parseSites(a, 2, &sites))
            return "err usage";
        v->sites = sites;
        if (c == "move")
            v->gone = true;
        return "ok";
    }
    if (c == "voltexts" && a.size() == 5) {
        CellVolume *v = cell_Volume(num(a[1]));
        if (v == nullptr)
            return err(CELL_VNOVOL);
        // The flag below is set only after the three texts have parsed.
        if (!unhex(a[2], &v->statusName) || !unhex(a[3], &v->offlineMsg) || !unhex(a[4], &v->motd))
            return "err usage";
        v->statusTexts = true;
        return "ok";
    }
    if (c == "ticket" && a.size() == 4) {
        std::string session;
        // The session key must be exactly 8 bytes, that is 16 hex digits.
        if (!unhex(a[3], &session) || session.size() != 8)
            return "err session key";
        char t[64];
        cell_MakeTicket(cell.ticketKey, reinterpret_cast<const uint8_t *>(session.data()), num(a[1]), num(a[2]), 1,
                        t, sizeof t);
        // Built with an explicit size because a ticket may contain zero bytes; the answer is 128
        // digits long whatever the ticket holds.
        return "ok " + cell_HexOf(std::string(t, sizeof t));
    }
    if (c == "lastacl")
        return "ok " + std::to_string(cell.lastAclFid.Volume) + " " + std::to_string(cell.lastAclFid.Vnode) + " " +
               std::to_string(cell.lastAclFid.Unique);
    if (c == "nofaults") {
        cell.faults.clear();
        return "ok";
    }
    // The words hold and release must be tested before the general restart, where num would read
    // either of them as 0 milliseconds.
    if (c == "restart" && a.size() == 2 && a[1] == "hold") {
        cell_HoldRestart();
        return "ok";
    }
    if (c == "restart" && a.size() == 2 && a[1] == "release") {
        cell_EndRestart();
        return "ok";
    }
    if (c == "restart" && a.size() == 2) {
        cell_Restart(num(a[1]));
        return "ok";
    }
    if (c == "calls" && a.size() == 2) {
        // An opcode with no entry in the table answers 0, and find does not add one.
        auto it = cell.calls.find((int32_t)num(a[1]));
        return "ok " + std::to_string(it == cell.calls.end() ? 0 : it->second);
    }
    if (c == "promises" && a.size() == 3) {
        // The key is the volume in the high 32 bits and the vnode in the low ones: volume 5, vnode
        // 2 is 0x500000002. The volume is widened before the shift, since a 32-bit value cannot be
        // shifted by 32. The unique is no part of the key.
        auto it = cell.promises.find(((uint64_t)num(a[1]) << 32) | num(a[2]));
        return "ok " + std::to_string(it == cell.promises.end() ? 0 : it->second.size());
    }
    if (c == "fetchcut" && a.size() == 3) {
        cell.fetchCutCount = (int32_t)num(a[1]);
        cell.fetchCutBytes = (int32_t)num(a[2]);
        return "ok";
    }
    if (c == "fetchlie" && a.size() == 3) {
        cell.fetchLieCount = (int32_t)num(a[1]);
        // Read as signed, so a negative length can be announced too.
        cell.fetchLieLength = (int32_t)strtol(a[2].c_str(), NULL, 0);
        return "ok";
    }
    if (c == "fetchblocks" && a.size() == 2) {
        cell.fetchBlocksCount = (int32_t)num(a[1]);
        return "ok";
    }
    if (c == "lastfetch")
        return "ok " + std::to_string(cell.lastFetchPos) + " " + std::to_string(cell.lastFetchLen);
    if (c == "laststore")
        return "ok " + std::to_string(cell.lastStorePos) + " " + std::to_string(cell.lastStoreLen) + " " +
               std::to_string(cell.lastStoreFileLen);
    if (c == "promise" && a.size() == 2) {
        cell.promiseSeconds = num(a[1]);
        return "ok";
    }
    if (c == "giveups") {
        std::string r = "ok";
        for (uint32_t n : cell.giveUps)
            r += " " + std::to_string(n);
        return r;
    }
    if (c == "bulks") {
        std::string r = "ok " + std::to_string(cell.bulkCalls.size());
        for (auto &b : cell.bulkCalls)
            r += " " + std::to_string(b.first) + ":" + std::to_string(b.second);
        // Cleared after answering, so the next "bulks" starts from nothing; "giveups" leaves its
        // list as it is.
        cell.bulkCalls.clear();
        return r;
    }
    if (c == "storefail" && a.size() == 3) {
        cell.storeFailCount = (int32_t)num(a[1]);
        cell.storeFailCode = (int32_t)strtol(a[2].c_str(), NULL, 0);
        return "ok";
    }
    if (c == "bulkextra" && a.size() == 3) {
        cell.bulkExtraCount = (int32_t)num(a[1]);
        cell.bulkExtra = (int32_t)num(a[2]);
        return "ok";
    }
    if (c == "breaks")
        return "ok " + std::to_string(cell.breaksSent) + " " + std::to_string(cell.breaksFailed) +
               " " + std::to_string(cell.breakQueue.size());

    if (c == "holdbreaks" && a.size() == 2) {
        cell.holdBreaks = num(a[1]) != 0;
        return "ok";
    }
    if (c == "layout" && a.size() == 2) {
        // This setting is a global outside cell. Cached directory pages remember the value they
        // were made under, so cell_DirBytes rebuilds them at the next read after a change.
        cell_dirKeepLayout = num(a[1]) != 0;
        return "ok";
    }
    if (c == "lockrefuse" && a.size() == 2) {
        cell.lockRefusal = (int32_t)strtol(a[1].c_str(), NULL, 0);
        return "ok";
    }

    if (c == "breakon" && a.size() == 4) {
        // The path is resolved now and the fid kept, so what the path names later does not matter.
        // An unknown volume answers like a missing file here.
        CellVolume *bv = cell_Volume(num(a[2]));
        CellFile *f = bv ? cell_Walk(bv, a[3]) : nullptr;
        if (f == nullptr)
            return err(CELL_ENOENT);
        cell.breakOn.push_back({(int32_t)num(a[1]), YEXFid{bv->rwId, f->vnode, f->unique}});
        return "ok";
    }

    /* the rest work on a path of a volume: VERB VOLUME PATH ... */
    if (a.size() < 3)
        return "err usage";
    // The volume is looked up before the verb is known, so a misspelt verb on an unknown volume
    // answers the volume error; on a known one it reaches the "err usage" at the end, provided the
    // path's directory exists.
    CellVolume *v = cell_Volume(num(a[1]));
    if (v == nullptr)
        return err(CELL_VNOVOL);
    const std::string &path = a[2];
    if (c == "offline") {
        // The third word is a number here, not a path.
        v->offline = num(a[2]) != 0;
        return "ok";
    }
    if (c == "sum") {
        CellFile *f = cell_Walk(v, path);
        if (f == nullptr)
            return err(CELL_ENOENT);
        // Room for 16 digits and the terminator; the format pads with zeros, so answers compare as
        // text.
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", (unsigned long long)cell_Sum(f->data));
        return "ok " + std::to_string(f->data.size()) + " " + hex;
    }
    if (c == "fill" && a.size() == 5) {
        std::string data = cell_Pattern(num(a[3]), num(a[4]));
        CellFile *f = cell_Walk(v, path);
        // An existing file keeps its vnode and unique and has its data replaced, so the break goes
        // to the file. A new one changes its directory's names, so further down the break goes to
        // the directory.
        if (f != nullptr) {
            if (f->type == YEX_DIRECTORY)
                return err(CELL_EISDIR);
            YEXFid fid = {v->rwId, f->vnode, f->unique};
            f->data = data;
            cell_Touch(f);
            cell_Break(&fid, nullptr);
            return "ok " + std::to_string(f->vnode) + " " + std::to_string(f->unique);
        }
        std::string name;
        CellFile *dir = parentOf(v, path, &name);
        if (dir == nullptr)
            return err(CELL_ENOENT);
        int32_t code = cell_Create(v, dir, name, YEX_FILE, 0644, data, &f);
        if (code != 0)
            return err(code);
        YEXFid dfid = {v->rwId, dir->vnode, dir->unique};
        cell_Break(&dfid, nullptr);
        return "ok " + std::to_string(f->vnode) + " " + std::to_string(f->unique);
    }
    if (c == "rights" || c == "chmod" || c == "chown" || c == "lock" || c == "lockstate") {
        CellFile *f = cell_Walk(v, path);
        if (f == nullptr)
            return err(CELL_ENOENT);
        YEXFid fid = {v->rwId, f->vnode, f->unique};
        // Answered before the word count is checked, as it takes nothing after the path.
        if (c == "lockstate")
            return "ok " + std::to_string(f->lockCount);
        if (a.size() < 4)
            return "err usage";
        if (c == "rights") {
            /* changed by another client: every promise goes */
            f->anyRights = (int32_t)strtol(a[3].c_str(), NULL, 0);
            // The list is replaced, not merged: a user left out loses the entry held before.
            // "rights 5 a 0 7=9" gives anyone 0 and user 7 the value 9.
            f->userRights.clear();
            for (size_t i = 4; i < a.size(); i++) {
                size_t eq = a[i].find('=');
                if (eq == std::string::npos)
                    return "err usage";
                f->userRights[num(a[i].substr(0, eq))] = num(a[i].substr(eq + 1));
            }
        } else if (c == "chmod") {
            // Keeps the permission, set-id and sticky bits and drops a file type: 0100644 is
            // stored as 0644.
            f->mode = num(a[3]) & 07777;
        } else if (c == "chown") {
            f->owner = num(a[3]);
        } else {
            /* another client takes (0 read, 1 write) or lets go of (2) a lock */
            int t = (int)num(a[3]);
            // lockCount is -1 for one writer, 0 for none and n for n readers. Letting go takes -1
            // to 0 and 3 to 2, and fails at 0.
            if (t == 2) {
                if (f->lockCount == 0)
                    return err(CELL_EINVAL);
                f->lockCount = f->lockCount < 0 ? 0 : f->lockCount - 1;
            } else if (f->lockCount < 0 || (t == 1 && f->lockCount > 0)) {
                return err(cell.lockRefusal);
            } else {
                f->lockCount = t == 1 ? -1 : f->lockCount + 1;
            }
            // Lock changes leave here without a break, so the file's promises stay; rights, chmod
            // and chown go on to break them.
            return "ok";
        }
        cell_Break(&fid, nullptr);
        return "ok";
    }
    // "stat" and "read" return from inside; "write" and "setdv" make their change first and then
    // share the break at the end with "break".
    if (c == "stat" || c == "read" || c == "break" || c == "write" || c == "setdv") {
        CellFile *f = cell_Walk(v, path);
        if (f == nullptr)
            return err(CELL_ENOENT);
        YEXFid fid = {v->rwId, f->vnode, f->unique};
        if (c == "stat") {
            YEXFetchStatus st;
            cell_FillStatus(f, &st);
            return "ok " + std::to_string(f->vnode) + " " + std::to_string(f->unique) + " " +
                   std::to_string(f->dataVersion) + " " + std::to_string(st.Length);
        }
        if (c == "read")
            return "ok " + cell_HexOf(f->type == YEX_DIRECTORY ? cell_DirBytes(f) : f->data);
        if (c == "write") {
            /* a change made by some other client: every promise goes; a
             * directory is served as the bytes given from now on */
            std::string data;
            if (a.size() != 4 || !unhex(a[3], &data))
                return "err usage";
            // cell_DirBytes prefers a non-empty image to the pages it would build, so writing "-"
            // to a directory brings the built pages back.
            if (f->type == YEX_DIRECTORY)
                f->dirImage = data;
            else
                f->data = data;
            cell_Touch(f);
        }
        if (c == "setdv") {
            if (a.size() != 4)
                return "err usage";
            // Parsed by itself because num would keep just the low 32 bits of the version.
            f->dataVersion = strtoull(a[3].c_str(), NULL, 0);
        }
        cell_Break(&fid, nullptr);
        return "ok";
    }
    // What follows adds or removes a name, so it works on the directory that holds it rather than
    // on the file the path leads to.
    std::string name;
    CellFile *dir = parentOf(v, path, &name);
    if (dir == nullptr)
        return err(CELL_ENOENT);
    if (c == "rm") {
        auto e = dir->entries.find(name);
        if (e == dir->entries.end())
            return err(CELL_ENOENT);
        // Taken from the entry's own file record, so "rm" serves directories and other files with
        // one verb.
        int isDir = v->files[e->second.Vnode].type == YEX_DIRECTORY;
        YEXFid dfid = {v->rwId, dir->vnode, dir->unique};
        int32_t code = cell_Remove(v, dir, name, isDir);
        if (code != 0)
            return err(code);
        cell_Break(&dfid, nullptr);
        return "ok";
    }
    // contents stays empty for "mkdir" and for "mkfile" without HEX. A link's text is the word
    // itself, not hex, so it cannot contain white space.
    uint32_t type;
    std::string contents;
    if (c == "mkdir") {
        type = YEX_DIRECTORY;
    } else if (c == "mkfile") {
        type = YEX_FILE;
        if (a.size() > 3 && !unhex(a[3], &contents))
            return "err usage";
    } else if ((c == "symlink" || c == "mount") && a.size() == 4) {
        type = YEX_SYMLINK;
        contents = a[3];
    } else {
        return "err usage";
    }
    CellFile *f;
    /* a mount point is a link without execute bits */
    uint32_t mode = type == YEX_FILE || c == "mount" ? 0644 : 0755;
    int32_t code = cell_Create(v, dir, name, type, mode, contents, &f);
    if (code != 0)
        return err(code);
    // The new name changed the directory, so it is the directory's promises that go.
    YEXFid dfid = {v->rwId, dir->vnode, dir->unique};
    cell_Break(&dfid, nullptr);
    return "ok " + std::to_string(f->vnode) + " " + std::to_string(f->unique);
}
