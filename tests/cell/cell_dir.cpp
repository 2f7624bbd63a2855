/* A directory's contents as the client reads them: 2048-byte pages of
 * 32-byte blobs, a header with an allocation map and a 128-chain hash
 * table on page 0, entries ".", ".." and one per name. */
#include <string.h>

#include <vector>

#include "tests/cell/cell.h"

namespace {

const int kPage = 2048, kBlob = 32, kBlobs = 64, kDirHeaderBlobs = 13, kMaxPages = 1023;

struct DirWriter {
    std::vector<std::vector<uint8_t>> pages;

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
    static int used(const std::vector<uint8_t> &pg, int blob)
    {
        return pg[5 + blob / 8] & (1 << (blob % 8));
    }
    static void use(std::vector<uint8_t> &pg, int blob)
    {
        pg[5 + blob / 8] |= (uint8_t)(1 << (blob % 8));
    }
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
        use(pg, 0);
        pages.push_back(pg);
    }
    DirWriter()
    {
        newPage();
        for (int b = 1; b < kDirHeaderBlobs; b++)
            use(pages[0], b);
        for (int i = 0; i < 128; i++)
            pages[0][32 + i] = kBlobs;     /* pages that do not exist yet */
    }
    int add(const std::string &name, uint32_t vnode, uint32_t unique)
    {
        int need = 1 + ((int)name.size() + 16) / kBlob;
        for (size_t p = 0;; p++) {
            if (p == pages.size()) {
                if ((int)p == kMaxPages)
                    return CELL_EFBIG;
                newPage();
            }
            std::vector<uint8_t> &pg = pages[p];
            for (int b = 1; b + need <= kBlobs; b++) {
                int free = 1;
                for (int k = 0; k < need && free; k++)
                    free = !used(pg, b + k);
                if (!free)
                    continue;
                for (int k = 0; k < need; k++)
                    use(pg, b + k);
                uint8_t *e = &pg[b * kBlob];
                int entry = (int)p * kBlobs + b;
                int h = chain(name);
                uint8_t *head = &pages[0][160 + 2 * h];
                e[0] = 1;
                e[2] = head[0];
                e[3] = head[1];
                put32(e + 4, vnode);
                put32(e + 8, unique);
                memcpy(e + 12, name.c_str(), name.size() + 1);
                put16(head, (uint32_t)entry);
                return 0;
            }
        }
    }
    std::string bytes()
    {
        put16(&pages[0][0], (uint32_t)pages.size());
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

std::string cell_DirBytes(const CellFile *dir)
{
    DirWriter w;
    w.add(".", dir->vnode, dir->unique);
    w.add("..", dir->parentVnode, dir->parentUnique);
    for (auto &e : dir->entries)
        w.add(e.first, e.second.Vnode, e.second.Unique);
    return w.bytes();
}
