/*
 * Moves a whole file in one streamed call: the Start stub sends the arguments, the data follows on
 * the call's stream, the End stub takes the results, and rx_EndCall finishes the call with the
 * code reached.
 */
#include "tests/cell/cell_client.h"

#include <arpa/inet.h>

int32_t cell_FetchData(RxConnection *conn, const YEXFid *fid, std::string *data)
{
    const uint32_t max = 1u << 24;
    RxCall *call = rx_NewCall(conn);
    int32_t code = StartRXYEX_FetchData(call, fid, 0, (int32_t)max);
    uint32_t n = 0;
    data->clear();
    if (code == 0 && rx_Read(call, (char *)&n, 4) != 4)
        code = -1;
    // Checked before the string is sized, so a length word of 0xffffffff allocates nothing.
    if (code == 0 && (n = ntohl(n)) > max)
        code = -1;
    if (code == 0) {
        data->assign(n, 0);
        if (n > 0 && rx_Read(call, &(*data)[0], (int)n) != (int)n)
            code = -1;
    }
    // The results follow the n data bytes, so they can be read only once those are consumed.
    if (code == 0) {
        YEXFetchStatus s;
        YEXCallBack cb;
        YEXVolSync v;
        code = EndRXYEX_FetchData(call, &s, &cb, &v);
    }
    return rx_EndCall(call, code);
}

int32_t cell_StoreData(RxConnection *conn, const YEXFid *fid, const std::string &data)
{
    RxCall *call = rx_NewCall(conn);
    YEXStoreStatus ss = {};
    int32_t code = StartRXYEX_StoreData(call, fid, &ss, 0, (uint32_t)data.size(),
                                        (uint32_t)data.size());
    if (code == 0 && rx_Write(call, (char *)data.data(), (int)data.size()) != (int)data.size())
        code = -1;
    if (code == 0) {
        YEXFetchStatus s;
        YEXVolSync v;
        code = EndRXYEX_StoreData(call, &s, &v);
    }
    return rx_EndCall(call, code);
}
