/* A client's whole-file reads and writes through the file server's two
 * streamed calls. */
#ifndef YEX_TESTS_CELL_CELL_CLIENT_H
#define YEX_TESTS_CELL_CELL_CLIENT_H

#include <stdint.h>

#include <string>

#include "fsint/yexint.h"
#include "rx/rx.h"

/* 0 or the call's error; a file above 16 MB is refused with -1 */
int32_t cell_FetchData(RxConnection *conn, const YEXFid *fid, std::string *data);
int32_t cell_StoreData(RxConnection *conn, const YEXFid *fid, const std::string &data);

#endif
