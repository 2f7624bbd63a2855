/* UUID creation, comparison, hashing and XDR.  The timestamp is the
 * kernel clock as (seconds, microseconds x 10); nothing reads the time back
 * out of a UUID, it only has to differ from one UUID to the next. */
#include "yex/yex_uuid.h"

#include <string.h>

#include "rx/rx_clock.h"
#include "rx/rx_kernel.h"
#include "yex/yex_random.h"

// Builds UUIDs from the clock, a clock sequence and a node made from the client's address, and
// compares, hashes and transfers them. yex_uuid_create seeds the generator on its first call, then
// keeps the last clock reading, the sequence and a repeat count in module-wide variables. It takes
// no lock of its own around that state.
const struct yexUUID yex_uuid_g_nil_uuid = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0}};

int uuid_init_done;
uint32_t rand_m, rand_ia, rand_ib, rand_irand;
struct uuid_time_t time_last;
uint16_t clock_seq;
uint16_t uuid_time_adjust;

/* A node byte as an element procedure: called through xdrproc_t, so it
 * must have that type itself. */
static int xdr_uuid_node_byte(XdrStream *xdrs, void *elem, ...)
{
    return xdr_char(xdrs, (char *)elem);
}

// Transfers the fields in declaration order and returns 0 at the first failure, which can leave a
// decoded UUID partly filled.
int xdr_yexUUID(XdrStream *xdrs, struct yexUUID *u)
{
    if (!xdr_u_int(xdrs, &u->time_low))
        return 0;
    if (!xdr_u_short(xdrs, &u->time_mid))
        return 0;
    if (!xdr_u_short(xdrs, &u->time_hi_and_version))
        return 0;
    if (!xdr_char(xdrs, (char *)&u->clock_seq_hi_and_reserved))
        return 0;
    if (!xdr_char(xdrs, (char *)&u->clock_seq_low))
        return 0;
    if (!xdr_vector(xdrs, (char *)u->node, 6, 1, xdr_uuid_node_byte))
        return 0;
    return 1;
}

// Comparing raw memory works because the fields, 4+2+2+1+1+6 bytes, fill the structure without
// padding.
int yex_uuid_equal(const struct yexUUID *a, const struct yexUUID *b)
{
    return memcmp(a, b, sizeof *a) == 0;
}

// Steps three counters with wraparound and mixes them into rand_irand; equal seeds give equal
// sequences. For example, rand_m goes from 971 to 978, but from 9966 it wraps to 102, since 9973
// exceeds 9972.
uint16_t true_random(void)
{
    rand_m = rand_m + 7 > 9972 ? rand_m - 9864 : rand_m + 7;
    rand_ia = rand_ia + 1907 > 99990 ? rand_ia - 88082 : rand_ia + 1907;
    rand_ib = rand_ib + 73939 > 224728 ? rand_ib - 22294 : rand_ib + 73939;
    rand_irand = rand_irand * rand_m + rand_ia + rand_ib;
    return (uint16_t)((rand_irand >> 16) ^ (rand_irand & 0x3fff));
}

int time_cmp(const struct uuid_time_t *a, const struct uuid_time_t *b)
{
    if (a->hi < b->hi)
        return -1;
    if (a->hi > b->hi)
        return 1;
    if (a->lo < b->lo)
        return -1;
    if (a->lo > b->lo)
        return 1;
    return 0;
}

void uuid__get_os_time(struct uuid_time_t *t)
{
    struct clock now;

    yex_GetClock(&now);
    t->hi = now.sec;
    t->lo = now.usec * 10;
}

int uuid_get_address(uint8_t node[6])
{
    memcpy(node, &yex_cb_interface.addr_in[0], 4);
    node[4] = 0xaa;
    node[5] = 0x77;
    return 0;
}

// Fills in a new UUID and returns 0. It can spin briefly when one clock reading has used up its
// 0x7fff repeats.
int yex_uuid_create(struct yexUUID *u)
{
    struct uuid_time_t now;

    if (!uuid_init_done) {
        rand_m = 971;
        rand_ia = 11113;
        rand_ib = 104322;
        rand_irand = 4181;
        uuid__get_os_time(&now);
        rand_irand += (((now.lo >> 16) ^ now.lo ^ now.hi ^ (now.hi >> 16)) & 0xffff) +
                      (uint32_t)osi_CurrentPid();
        uuid__get_os_time(&time_last);
        clock_seq = true_random();
        uuid_init_done = 1;
    }
    uuid_get_address(u->node);

    for (;;) {
        uuid__get_os_time(&now);
        int c = time_cmp(&now, &time_last);
        if (c < 0) {
            /* the clock went back */
            if (clock_seq == 0)
                clock_seq = true_random();
            // The sequence stays within 14 bits and skips 0, which stands for unset: 0x3fff steps
            // to 0 and then becomes 1.
            clock_seq = (uint16_t)((clock_seq + 1) & 0x3fff);
            if (clock_seq == 0)
                clock_seq = 1;
            uuid_time_adjust = 0;
            break;
        }
        if (c > 0) {
            uuid_time_adjust = 0;
            break;
        }
        if (uuid_time_adjust < 0x7fff) {
            uuid_time_adjust++;
            break;
        }
        /* every count of this reading is used: wait for the clock */
    }

    // The reading is stored before the adjustment, so the next call at the same clock value
    // compares equal and raises the count.
    time_last = now;
    if (uuid_time_adjust != 0) {
        uint32_t lo = now.lo + uuid_time_adjust;
        if (lo < now.lo)
            now.hi++;
        now.lo = lo;
    }

    u->time_low = now.lo;
    u->time_mid = (uint16_t)(now.hi & 0xffff);
    // The top four bits of the seconds give way to version 1: hi 0x65432101 yields time_mid 0x2101
    // and 0x1543 here.
    u->time_hi_and_version = (uint16_t)(((now.hi >> 16) & 0x0fff) | 0x1000);
    // true_random can return 16 bits, so the mask makes room for the variant bits; 0x1234 gives
    // 0x92 and 0x34.
    u->clock_seq_hi_and_reserved = (uint8_t)(((clock_seq >> 8) & 0x3f) | 0x80);
    u->clock_seq_low = (uint8_t)(clock_seq & 0xff);
    return 0;
}

// Hashes the 16 bytes as they lie in memory, so the value depends on the host's byte order. Two
// running sums are reduced to 0..254 each; the nil UUID gives 0, and a lone final byte of 1 gives
// 254.
uint16_t yex_uuid_hash(const struct yexUUID *u)
{
    const signed char *b = (const signed char *)u;
    int16_t c0 = 0, c1 = 0;
    int x, y, i;

    for (i = 0; i < 16; i++) {
        c0 = (int16_t)(c0 + b[i]);
        c1 = (int16_t)(c1 + c0);
    }
    x = -c1 % 255;
    // The remainder of a negative number is negative in C, so it is shifted back into range.
    if (x < 0)
        x += 255;
    y = (c1 - c0) % 255;
    if (y < 0)
        y += 255;
    return (uint16_t)((y * 256 + x) & 0xffff);
}
