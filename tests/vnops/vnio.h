/* The vnode operations called as the Linux binding calls them, with the
 * caller's credential; shared by the fixtures that start the cache
 * manager in different ways. Called inside the kernel. */
#ifndef YEX_TESTS_VNOPS_VNIO_H
#define YEX_TESTS_VNOPS_VNIO_H

#include <string>

#include "yex/VNOPS/yex_vnops.h"

/* yex_lookup: the code, *out held on success (NULL otherwise) */
int vnio_Lookup(struct VCache *dir, const std::string &name, struct VCache **out, struct Cred *cred);
/* each name of a path from the held dir (the reference is passed on): the
 * held entry at its end, or NULL with a test failure */
struct VCache *vnio_Walk(struct VCache *dir, const std::string &path, struct Cred *cred);
/* read and write through the cache's vnode operations at pos; a write is
 * followed, as the binding does, by the partial-write check with the
 * entry write-locked */
int vnio_ReadAt(struct VCache *avc, uint32_t pos, int32_t len, std::string *out, struct Cred *cred);
int vnio_WriteAt(struct VCache *avc, uint32_t pos, const std::string &data, int flags, struct Cred *cred);
/* as a program writing data over the start of dir's file name: lookup,
 * open to write, write, close; 0 or the first failure */
int vnio_Rewrite(struct VCache *dir, const std::string &name, const std::string &data, struct Cred *cred);
/* the cell's answer to "sum" for a file holding data */
std::string vnio_SumOf(const std::string &data);

#endif
