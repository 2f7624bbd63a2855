/* A directory's contents as the client reads them: 2048-byte pages of
 * 32-byte blobs, a header with an allocation map and a 128-chain hash
 * table on page 0, entries ".", ".." and one per name.  And the reverse: a
 * strict reader of such pages, which checks everything a sound directory
 * holds to. */
#include <string.h>

#include <algorithm>
#include <vector>

#include "tests/cell/cell.h"
#include "tests/cell/cell_dir.h"

namespace {

// The sizes depend on each other: 64 blobs of 32 bytes fill a page, and page 0's 13 header blobs
// are 416 bytes, made of 32 for the page header, 128 for the map and 256 for 128 two-byte chain
// heads. With 1023 pages the highest entry number is 1022 * 64 + 63 = 65471, which still fits the
// 16-bit links.
const int kPage = 2048, kBlob = 32, kBlobs = 64, kDirHeaderBlobs = 13, kMaxPages = 1023,
          kMapPages = 128, kMaxName = 256;

// Builds pages by first fit: add takes the lowest run of free blobs and links the entry into its
// chain, del undoes both, and bytes fills in page count and map at the end. The bitmap in each
// page is the truth; freeBlobs, low and open only shorten the search and must follow each change
// to it.
struct DirWriter {
    std::vector<std::vector<uint8_t>> pages;
    /* per page: its free blobs (a page with fewer than a name needs is
     * passed over) and the lowest blob that may be free; pages before
     * open have none free */
    std::vector<int> freeBlobs, low;
    size_t open = 0;
    bool track = true;      /* placed is kept (a history's deletions need it) */

    static void put16(uint8_t *b, uint32_t v)
    {
        b[0] = (uint8_t)(v >> 8);
        b[1] = (uint8_t)v;
    }
    static void put32(uint8_t *b, uint32_t v)
    {
        put16(b, v >> 16);
        put16(b + 2, v);
    }
    // The bitmap starts at byte 5 of a page, lowest bit first: blob 10 is bit 2 of byte 6.
    static int used(const std::vector<uint8_t> &pg, int blob)
    {
        return pg[5 + blob / 8] & (1 << (blob % 8));
    }
    static void use(std::vector<uint8_t> &pg, int blob)
    {
        pg[5 + blob / 8] |= (uint8_t)(1 << (blob % 8));
    }
    // The hash wraps at 32 bits and its low 7 bits choose the chain, mirrored when the top bit is
    // set: 5 becomes 123. Chain 0 is left alone because 128 would lie outside the table. "." is on
    // chain 46 and ".." on 68. The strict reader calls this too, so a change here alters both
    // sides.
    static int chain(const std::string &name)
    {
        uint32_t h = 0;
        for (unsigned char c : name)
            h = h * 173u + c;
        int32_t s = (int32_t)h;
        int i = (int)(h & 127);
        if (i != 0 && s < 0)
            i = 128 - i;
        return i;
    }
    void newPage()
    {
        std::vector<uint8_t> pg(kPage, 0);
        put16(&pg[2], 1234);
        pg[4] = kBlobs - 1;
        // Blob 0 holds the page's own header, so 63 are left and no entry ever gets a number that
        // is a multiple of 64.
        use(pg, 0);
        pages.push_back(pg);
        freeBlobs.push_back(kBlobs - 1);
        low.push_back(1);
    }
    DirWriter()
    {
        newPage();
        // Page 0 also gives up blobs 1 to 12 for the map and hash table, which leaves 51 for
        // names.
        for (int b = 1; b < kDirHeaderBlobs; b++)
            use(pages[0], b);
        pages[0][4] = kBlobs - kDirHeaderBlobs;
        freeBlobs[0] = kBlobs - kDirHeaderBlobs;
        low[0] = kDirHeaderBlobs;
        for (int i = 0; i < 128; i++)
            pages[0][32 + i] = kBlobs;     /* pages that do not exist yet */
    }
    /* where each name was placed: its entry number and blobs */
    std::map<std::string, std::pair<int, int>> placed;

    uint8_t *entryAt(int entry)
    {
        // An entry number is page * 64 + blob: 141 is page 2, blob 13, at byte 416.
        return &pages[(size_t)entry / kBlobs][(size_t)(entry % kBlobs) * kBlob];
    }
    /* a name taken out as a client's edit takes it: unlinked from its
     * chain, its blobs free again, its bytes left as they were */
    void del(const std::string &name)
    {
        auto it = placed.find(name);
        if (it == placed.end())
            return;
        int entry = it->second.first, need = it->second.second;
        // link points at the two bytes that hold an entry number, first the chain head and then
        // the next field of each entry passed. Unlinking is thus the same copy for the first entry
        // and a later one.
        uint8_t *link = &pages[0][160 + 2 * chain(name)];
        for (int e = link[0] << 8 | link[1]; e != 0; e = link[0] << 8 | link[1]) {
            if (e == entry) {
                uint8_t *ep = entryAt(e);
                link[0] = ep[2];
                link[1] = ep[3];
                break;
            }
            link = entryAt(e) + 2;
        }
        std::vector<uint8_t> &pg = pages[(size_t)entry / kBlobs];
        for (int k = 0; k < need; k++) {
            int b = entry % kBlobs + k;
            pg[5 + b / 8] &= (uint8_t) ~(1 << (b % 8));
        }
        size_t page = (size_t)entry / kBlobs;
        freeBlobs[page] += need;
        // Both hints go back to the hole if it lies lower; otherwise add would start its search
        // beyond it and not reuse it.
        low[page] = std::min(low[page], entry % kBlobs);
        open = std::min(open, page);
        placed.erase(it);
    }
    int add(const std::string &name, uint32_t vnode, uint32_t unique)
    {
        // Twelve bytes and a terminator go with the name, and the format rounds up early: 15
        // characters take one blob, 16 take two, the longest name of 256 takes nine.
        int need = 1 + ((int)name.size() + 16) / kBlob;
        if (name.empty() || name.size() > (size_t)kMaxName)
            return CELL_EINVAL;     /* no page could hold it */
        // Needs no end condition: a fresh page has 63 free blobs in a row, enough for the nine of
        // the longest name, so the loop ends in a placement or at the page limit.
        for (size_t p = open;; p++) {
            if (p == pages.size()) {
                if ((int)p == kMaxPages)
                    return CELL_EFBIG;
                newPage();
            }
            // Enough free blobs in total need not be adjacent; a page that passes this test may
            // still have no run long enough, and the search then goes on to the next page.
            if (freeBlobs[p] < need)
                continue;
            // Taken after newPage, whose push_back may move the vectors in pages and leave an
            // earlier reference dangling.
            std::vector<uint8_t> &pg = pages[p];
            for (int b = low[p]; b + need <= kBlobs; b++) {
                int free = 1;
                for (int k = 0; k < need && free; k++)
                    free = !used(pg, b + k);
                if (!free)
                    continue;
                for (int k = 0; k < need; k++)
                    use(pg, b + k);
                freeBlobs[p] -= need;
                // low stops at 64 on a full page. open may run up to pages.size(), which makes the
                // next add begin with a new page.
                while (low[p] < kBlobs && used(pg, low[p]))
                    low[p]++;
                while (open < pages.size() && freeBlobs[open] == 0)
                    open++;
                uint8_t *e = &pg[b * kBlob];
                int entry = (int)p * kBlobs + b;
                int h = chain(name);
                uint8_t *head = &pages[0][160 + 2 * h];
                e[0] = 1;
                // The new entry points at the old head and becomes the head itself, so the name
                // added last comes first on its chain. The order of additions therefore shows in
                // the bytes.
                e[2] = head[0];
                e[3] = head[1];
                put32(e + 4, vnode);
                put32(e + 8, unique);
                memcpy(e + 12, name.c_str(), name.size() + 1);
                put16(head, (uint32_t)entry);
                if (track)
                    placed[name] = {entry, need};
                return 0;
            }
        }
    }
    std::string bytes()
    {
        put16(&pages[0][0], (uint32_t)pages.size());
        // The map has room for 128 pages; those beyond it are found through the page count alone.
        for (size_t p = 0; p < pages.size() && p < 128; p++) {
            int free = 0;
            for (int b = 0; b < kBlobs; b++)
                free += !used(pages[p], b);
            pages[0][32 + p] = (uint8_t)free;
        }
        std::string s;
        for (auto &pg : pages)
            s.append((const char *)pg.data(), pg.size());
        return s;
    }
};

}  // namespace

bool cell_dirKeepLayout;

namespace {
std::string dirBytes(const CellFile *dir);
}

/* Every change of the names goes through cell_DirEnter or cell_DirForget,
 * which add to the history: pages made for the same history, parent and
 * layout rule are the directory's still. */
const std::string &cell_DirBytes(const CellFile *dir)
{
    // An image set by hand is served as it is, without a look at names or cache.
    if (!dir->dirImage.empty())
        return dir->dirImage;
    CellFile::DirCache &c = dir->dirCache;
    // The history's length serves as the cache's version. An empty history cannot show a change,
    // so such a directory is rebuilt at each call. The result refers to storage inside dir, which
    // a later call may rewrite.
    if (dir->dirOps.empty() || c.ops != dir->dirOps.size() || c.parentVnode != dir->parentVnode ||
        c.parentUnique != dir->parentUnique || c.keepLayout != cell_dirKeepLayout || c.bytes.empty()) {
        c.bytes = dirBytes(dir);
        c.ops = dir->dirOps.size();
        c.parentVnode = dir->parentVnode;
        c.parentUnique = dir->parentUnique;
        c.keepLayout = cell_dirKeepLayout;
    }
    return c.bytes;
}

namespace {

std::string dirBytes(const CellFile *dir)
{
    if (cell_dirKeepLayout && !dir->dirOps.empty()) {
        /* the changes replayed in their order; a history that does not end
         * in the names the directory holds is not used */
        DirWriter w;
        // These two come first and so take blobs 13 and 14 of page 0.
        w.add(".", dir->vnode, dir->unique);
        w.add("..", dir->parentVnode, dir->parentUnique);
        std::map<std::string, YEXFid> now;
        for (const CellDirOp &op : dir->dirOps) {
            if (op.add) {
                w.add(op.name, op.vnode, op.unique);
                now[op.name] = YEXFid{0, op.vnode, op.unique};
            } else {
                w.del(op.name);
                now.erase(op.name);
            }
        }
        // Equal sizes plus a match for each held name, with vnode and unique, mean that the two
        // sets are the same.
        bool same = now.size() == dir->entries.size();
        for (auto &e : dir->entries) {
            auto n = now.find(e.first);
            same = same && n != now.end() && n->second.Vnode == e.second.Vnode &&
                   n->second.Unique == e.second.Unique;
        }
        if (same)
            return w.bytes();
    }
    // Without a usable history the names are added in the order entries yields them. Nothing is
    // deleted, so placed need not be kept.
    DirWriter w;
    w.track = false;
    w.add(".", dir->vnode, dir->unique);
    w.add("..", dir->parentVnode, dir->parentUnique);
    for (auto &e : dir->entries)
        w.add(e.first, e.second.Vnode, e.second.Unique);
    return w.bytes();
}

}  // namespace

namespace {

uint32_t get16(const std::string &s, size_t at)
{
    // The bytes are made unsigned first, or one of 0x80 and above would spread its sign: 0x80 0x01
    // must give 32769.
    return (uint32_t)(uint8_t)s[at] << 8 | (uint8_t)s[at + 1];
}

uint32_t get32(const std::string &s, size_t at)
{
    return get16(s, at) << 16 | get16(s, at + 2);
}

// Lets a check report and fail in one statement; why may be null.
int32_t bad(std::string *why, const std::string &what)
{
    if (why)
        *why = what;
    return CELL_EINVAL;
}

}  // namespace

int32_t cell_DirRead(const std::string &bytes, std::map<std::string, YEXFid> *names,
                     std::string *why)
{
    // Checks run from the outside in: size, page headers and map, chains, then blobs no chain
    // reached. Later steps index by what earlier ones proved. After a failure names may hold the
    // entries read so far.
    names->clear();
    size_t npages = bytes.size() / kPage;
    if (bytes.empty() || bytes.size() % kPage || npages > (size_t)kMaxPages)
        return bad(why, "size " + std::to_string(bytes.size()));
    auto page = [&](size_t p) { return p * kPage; };
    auto used = [&](size_t p, int blob) {
        return (uint8_t)bytes[page(p) + 5 + blob / 8] & (1 << (blob % 8));
    };
    uint32_t count = get16(bytes, 0);
    // A count of 0 means that it must be taken from the map: a byte other than 64 is a page that
    // exists, since its header uses at least one blob. Map bytes 40, 12, 64, 64 and so on give 2.
    if (count == 0) {
        for (int p = 0; p < kMapPages; p++)
            count += (uint8_t)bytes[32 + p] != kBlobs;
    }
    if (count != npages)
        return bad(why, "page count " + std::to_string(count));
    /* which entry owns each blob: 0 none, else the entry number + 1 */
    std::vector<int> owner(npages * kBlobs, 0);
    for (size_t p = 0; p < npages; p++) {
        if (get16(bytes, page(p) + 2) != 1234)
            return bad(why, "tag of page " + std::to_string(p));
        if (p > 0 && get16(bytes, page(p)) != 0)
            return bad(why, "page count in page " + std::to_string(p));
        int header = p == 0 ? kDirHeaderBlobs : 1, free = 0;
        for (int b = 0; b < kBlobs; b++) {
            if (b < header && !used(p, b))
                return bad(why, "header blob free in page " + std::to_string(p));
            free += !used(p, b);
        }
        if (p < (size_t)kMapPages && (uint8_t)bytes[32 + p] != free)
            return bad(why, "map of page " + std::to_string(p));
    }
    for (size_t p = npages; p < (size_t)kMapPages; p++) {
        if ((uint8_t)bytes[32 + p] != kBlobs)
            return bad(why, "map of absent page " + std::to_string(p));
    }
    for (int chain = 0; chain < 128; chain++) {
        // Entry 0 ends a chain, which is unambiguous because blob 0 of page 0 is header.
        for (uint32_t e = get16(bytes, 160 + 2 * chain); e != 0;) {
            size_t p = e / kBlobs;
            int b = (int)(e % kBlobs);
            if (p >= npages || b < (p == 0 ? kDirHeaderBlobs : 1))
                return bad(why, "entry " + std::to_string(e) + " out of range");
            // Also what ends the walk on a chain that loops back on itself.
            if (owner[e])
                return bad(why, "entry " + std::to_string(e) + " reached twice");
            size_t at = page(p) + (size_t)b * kBlob;
            if (bytes[at] != 1)
                return bad(why, "entry " + std::to_string(e) + " not in use");
            // The search may run on into later pages, so the terminator must also lie before the
            // end of this one.
            size_t end = bytes.find('\0', at + 12);
            if (end == std::string::npos || end >= page(p + 1) || end - (at + 12) > (size_t)kMaxName)
                return bad(why, "name of entry " + std::to_string(e));
            std::string name = bytes.substr(at + 12, end - (at + 12));
            int need = 1 + ((int)name.size() + 16) / kBlob;
            if (b + need > kBlobs)
                return bad(why, "entry " + std::to_string(e) + " past its page");
            // Two entries may not share a blob. The check above keeps e + k inside the page, and
            // storing e + 1 keeps 0 free to mean unowned.
            for (int k = 0; k < need; k++) {
                if (!used(p, b + k) || owner[e + k])
                    return bad(why, "blobs of entry " + std::to_string(e));
                owner[e + k] = (int)e + 1;
            }
            // A lookup by name searches one chain only, so an entry on another would be listed but
            // never found.
            if (DirWriter::chain(name) != chain)
                return bad(why, "entry " + std::to_string(e) + " on chain " + std::to_string(chain));
            if (names->count(name))
                return bad(why, "name " + name + " twice");
            (*names)[name] = YEXFid{0, get32(bytes, at + 4), get32(bytes, at + 8)};
            e = get16(bytes, at + 2);
        }
    }
    // The other direction: entries were shown to use marked blobs, and here each marked blob must
    // belong to an entry, so bitmap and chains agree.
    for (size_t p = 0; p < npages; p++) {
        for (int b = p == 0 ? kDirHeaderBlobs : 1; b < kBlobs; b++) {
            if (used(p, b) && !owner[p * kBlobs + b])
                return bad(why, "blob " + std::to_string(p * kBlobs + b) + " in use by no entry");
        }
    }
    if (!names->count(".") || !names->count(".."))
        return bad(why, "no . or ..");
    return 0;
}
