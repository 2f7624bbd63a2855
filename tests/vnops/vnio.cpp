/*
 * Runs lookups, reads, writes and sums against the cache manager's vnode operations and hands back
 * their codes, so a test can expect a failure as easily as a success. References follow one rule:
 * a successful lookup gives the caller a held entry. The walk passes that reference from name to
 * name, and the rewrite releases it itself. Writing goes through two steps, the write operation
 * and then the partial-write check.
 */
#include "tests/vnops/vnio.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/cell/cell_ctl.h"

int vnio_Lookup(struct VCache *dir, const std::string &name, struct VCache **out, struct Cred *cred)
{
    *out = reinterpret_cast<struct VCache *>(1);
    // *out holds 1 going in, so a failing lookup that leaves it untouched is caught below.
    int code = yex_lookup(dir, name.c_str(), out, cred);
    if (code) {
        EXPECT_EQ(nullptr, *out) << name;
    } else {
        EXPECT_NE(nullptr, *out) << name;
    }
    return code;
}

struct VCache *vnio_Walk(struct VCache *dir, const std::string &path, struct Cred *cred)
{
    struct VCache *at = dir;
    std::istringstream in(path);
    for (std::string part; at && std::getline(in, part, '/');) {
        if (part.empty())
            continue;
        struct VCache *next = nullptr;
        EXPECT_EQ(0, vnio_Lookup(at, part, &next, cred)) << path << " at " << part;
        // The directory is released only after the lookup in it; a failed lookup leaves next NULL,
        // which ends the loop.
        yex_PutVCache(at);
        at = next;
    }
    return at;
}

int vnio_ReadAt(struct VCache *avc, uint32_t pos, int32_t len, std::string *out, struct Cred *cred)
{
    std::string buf((size_t)len, '\xee');
    struct uio uio;
    struct iovec iov;
    setup_uio(&uio, &iov, buf.data(), pos, len, UIO_READ, YEX_UIOSYS);
    int code = (*yex_cacheType->vread)(avc, &uio, cred, 0, nullptr, 0);
    // uio_resid is what was not read: 10 asked with 7 left over gives 3 bytes.
    buf.resize((size_t)(len - uio.uio_resid));
    *out = buf;
    return code;
}

int vnio_WriteAt(struct VCache *avc, uint32_t pos, const std::string &data, int flags, struct Cred *cred)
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

int vnio_Rewrite(struct VCache *dir, const std::string &name, const std::string &data, struct Cred *cred)
{
    struct VCache *avc = nullptr;
    int code = yex_lookup(dir, name.c_str(), &avc, cred);
    if (code)
        return code;
    // yex_open takes the pointer's address, so it gets a copy and avc stays the entry closed and
    // released.
    struct VCache *v = avc;
    code = yex_open(&v, YEX_FRDWR, cred);
    if (code == 0) {
        code = vnio_WriteAt(avc, 0, data, YEX_FRDWR, cred);
        // A failed write is still closed, and its code wins over the close's.
        int closed = yex_close(avc, YEX_FRDWR, cred);
        if (code == 0)
            code = closed;
    }
    yex_PutVCache(avc);
    return code;
}

std::string vnio_SumOf(const std::string &data)
{
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)cell_Sum(data));
    return "ok " + std::to_string(data.size()) + " " + hex;
}
