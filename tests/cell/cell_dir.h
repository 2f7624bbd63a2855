/* The test cell's own reader of the directory format (its writer is
 * cell_DirBytes in cell.h). */
#ifndef YEX_TESTS_CELL_CELL_DIR_H
#define YEX_TESTS_CELL_CELL_DIR_H

#include <map>
#include <string>

#include "fsint/yexint.h"

/* Every name of a directory's pages, "." and ".." among them, with its
 * vnode and uniquifier (volume 0): 0, or CELL_EINVAL when the pages are not
 * a sound directory (the reason in *why, when given): a page count, tag,
 * bitmap or allocation map that disagrees, an entry out of range, reached
 * twice, not in use, on the wrong chain or with a name that runs past its
 * page or past 256 bytes, a blob in use by no entry. */
int32_t cell_DirRead(const std::string &bytes, std::map<std::string, YEXFid> *names,
                     std::string *why = nullptr);

#endif
