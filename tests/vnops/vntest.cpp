#include "tests/vnops/vntest.h"

#include <sstream>

#include "tests/cell/cell_ctl.h"
#include "tests/kernel/ktest.h"

namespace {

ktest::RootEnv *const root_env =
    static_cast<ktest::RootEnv *>(::testing::AddGlobalTestEnvironment(new ktest::RootEnv));

char sysnameBufs[YEX_MAXSYSNAMES][YEX_SYSNAMELEN];

}  // namespace

void VnTest::startClient(const std::vector<std::string> &cellArgs, int statEntries, int files, int logchunk,
                         DCBackend backend)
{
    startCellAndPool(statEntries, cellArgs);
    yex_cacheStats = statEntries;
    dctest_SetRoot(root_env->dir);
    DCacheSetup s;
    s.backend = backend;
    s.files = files;
    s.logchunk = logchunk;
    ASSERT_EQ(0, dctest_StartCache(s));
    cacheUp = true;
    cred = crref();
    setSysnames({"i386_linux24"});
}

void VnTest::TearDown()
{
    if (cacheUp)
        dctest_StopCache();
    if (cred)
        crfree(cred);
    VCTest::TearDown();
}

void VnTest::setSysnames(const std::vector<std::string> &names)
{
    for (int i = 0; i < YEX_MAXSYSNAMES; i++) {
        yex_sysnamelist[i] = sysnameBufs[i];
        sysnameBufs[i][0] = 0;
    }
    for (size_t i = 0; i < names.size() && i < YEX_MAXSYSNAMES; i++)
        snprintf(sysnameBufs[i], YEX_SYSNAMELEN, "%s", names[i].c_str());
    yex_sysnamecount = (int32_t)names.size();
}

struct VCache *VnTest::volumeRoot(uint32_t volume)
{
    return get({1, {volume, 1, 1}});
}

int VnTest::lookup(struct VCache *dir, const std::string &name, struct VCache **out)
{
    *out = reinterpret_cast<struct VCache *>(1);
    int code = yex_lookup(dir, name.c_str(), out, cred);
    if (code) {
        EXPECT_EQ(nullptr, *out) << name;
    } else {
        EXPECT_NE(nullptr, *out) << name;
    }
    return code;
}

struct VCache *VnTest::walk(const std::string &path, struct VCache *dir)
{
    struct VCache *at = dir ? dir : volumeRoot();
    if (dir)
        atomic_inc(&dir->v.i_count);
    std::istringstream in(path);
    for (std::string part; at && std::getline(in, part, '/');) {
        if (part.empty())
            continue;
        struct VCache *next = nullptr;
        EXPECT_EQ(0, lookup(at, part, &next)) << path << " at " << part;
        yex_PutVCache(at);
        at = next;
    }
    return at;
}

uint32_t VnTest::made(const std::string &cmd, TestCell *c, uint32_t *unique)
{
    std::istringstream in((c ? c : cell)->cmd(cmd));
    std::string ok;
    uint32_t vnode = 0, u = 0;
    in >> ok >> vnode >> u;
    if (unique)
        *unique = u;
    EXPECT_EQ("ok", ok) << cmd;
    return vnode;
}

std::string VnTest::cellSum(const std::string &path)
{
    return cell->cmd("sum " + std::to_string(CMTEST_ROOTVOL) + " " + path);
}

std::string VnTest::sumOf(const std::string &data)
{
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)cell_Sum(data));
    return "ok " + std::to_string(data.size()) + " " + hex;
}

int VnTest::readAt(struct VCache *avc, uint32_t pos, int32_t len, std::string *out)
{
    std::string buf((size_t)len, '\xee');
    struct uio uio;
    struct iovec iov;
    setup_uio(&uio, &iov, buf.data(), pos, len, UIO_READ, YEX_UIOSYS);
    int code = (*yex_cacheType->vread)(avc, &uio, cred, 0, nullptr, 0);
    buf.resize((size_t)(len - uio.uio_resid));
    *out = buf;
    return code;
}

int VnTest::writeAt(struct VCache *avc, uint32_t pos, const std::string &data, int flags)
{
    struct uio uio;
    struct iovec iov;
    setup_uio(&uio, &iov, data.data(), pos, (int)data.size(), UIO_WRITE, YEX_UIOSYS);
    int code = (*yex_cacheType->vwrite)(avc, &uio, flags, cred, 0);
    if (code == 0) {
        struct Req treq;
        EXPECT_EQ(0, yex_InitReq(&treq, cred));
        ObtainWriteLock(&avc->lock, 900);
        code = yex_DoPartialWrite(avc, &treq);
        ReleaseWriteLock(&avc->lock);
    }
    return code;
}

std::vector<std::pair<uint32_t, uint32_t>> vntest_Bulks(TestCell *c)
{
    std::istringstream in(c->cmd("bulks"));
    std::string ok, item;
    size_t n = 0;
    in >> ok >> n;
    std::vector<std::pair<uint32_t, uint32_t>> v;
    while (in >> item) {
        size_t colon = item.find(':');
        v.push_back({(uint32_t)std::stoul(item.substr(0, colon)), (uint32_t)std::stoul(item.substr(colon + 1))});
    }
    EXPECT_EQ(n, v.size());
    return v;
}
