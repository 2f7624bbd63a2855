// PAGs in a process's groups. The module keeps a PAG in groups 0 and 1;
// this machine's kernel sorts a process's groups, so here the pair is found
// by its values wherever it stands.
#include <vector>

#include "yexcall.h"

namespace {
const uint32_t PAG_GROUP_MIN = 0x3f00, PAG_GROUP_SPAN = 0xc000;
} // namespace

extern "C" uint32_t yexcall_pag_of_pair(gid_t g0, gid_t g1)
{
    uint32_t h = g0 - PAG_GROUP_MIN, l = g1 - PAG_GROUP_MIN;
    if (g0 < PAG_GROUP_MIN || g1 < PAG_GROUP_MIN || h >= PAG_GROUP_SPAN || l >= PAG_GROUP_SPAN)
        return 0;
    uint32_t pag = ((3 * (h >> 14) + (l >> 14)) << 28) | ((h & 0x3fff) << 14) | (l & 0x3fff);
    return (pag >> 24) == 0x41 ? pag : 0;
}

extern "C" int yexcall_pag_of_groups(const gid_t *groups, int n, uint32_t *pag, int *i0, int *i1)
{
    // Only ids in the PAG ranges can take part, so the pairs tried are few.
    std::vector<int> cand;
    for (int i = 0; i < n; i++)
        if (groups[i] >= PAG_GROUP_MIN && groups[i] - PAG_GROUP_MIN < PAG_GROUP_SPAN)
            cand.push_back(i);
    for (size_t a = 0; a < cand.size(); a++)
        for (size_t b = 0; b < cand.size(); b++) {
            if (a == b)
                continue;
            uint32_t v = yexcall_pag_of_pair(groups[cand[a]], groups[cand[b]]);
            if (v == 0)
                continue;
            // Both orders of a pair can be valid: the smaller id first.
            uint32_t w = yexcall_pag_of_pair(groups[cand[b]], groups[cand[a]]);
            if (w != 0 && groups[cand[b]] < groups[cand[a]])
                continue;
            *pag = v;
            if (i0)
                *i0 = cand[a];
            if (i1)
                *i1 = cand[b];
            return 1;
        }
    return 0;
}

extern "C" void yexcall_groups_of_pag(uint32_t pag, gid_t *g0, gid_t *g1)
{
    uint32_t t = (pag >> 28) & 7;
    *g0 = PAG_GROUP_MIN + (((t / 3) << 14) | ((pag >> 14) & 0x3fff));
    *g1 = PAG_GROUP_MIN + (((t % 3) << 14) | (pag & 0x3fff));
}

