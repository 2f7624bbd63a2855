/* A UUID through XDR, built by clang with -fsanitize=function: every
 * element procedure reached through a variadic xdrproc_t must have that
 * type (gcc cannot check it).  Exits non-zero on any difference. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rx/rx_kernel.h"
#include "yex/yex_random.h"
#include "yex/yex_uuid.h"

/* what the three files need of the rest of the module */
struct interfaceAddr yex_cb_interface;
int32_t osi_CurrentPid(void) { return 1; }
void yex_GetClock(struct clock *now) { now->sec = 1, now->usec = 0; }
void *yex_osi_Alloc(size_t size) { return malloc(size ? size : 1); }
void yex_osi_Free(void *p, size_t) { free(p); }

int main()
{
    struct yexUUID u = {0x01020304, 0x0506, 0x1708, 0x89, 0x0a, {0x7f, 0, 0, 1, 0xaa, 0x77}}, back;
    char wire[44];
    XdrMem m;
    xdrmem_create(&m, wire, sizeof wire, XDR_ENCODE);
    if (!xdr_yexUUID(&m.xdrs, &u) || xdrmem_getpos(&m.xdrs) != 44) {
        fputs("encode failed\n", stderr);
        return 1;
    }
    static const unsigned char aa[4] = {0xff, 0xff, 0xff, 0xaa};
    if (memcmp(wire + 36, aa, 4) != 0) {
        fputs("node byte 0xAA is not FF FF FF AA\n", stderr);
        return 1;
    }
    memset(&back, 0, sizeof back);
    xdrmem_create(&m, wire, sizeof wire, XDR_DECODE);
    if (!xdr_yexUUID(&m.xdrs, &back) || !yex_uuid_equal(&u, &back)) {
        fputs("decode gave another UUID\n", stderr);
        return 1;
    }
    return 0;
}
