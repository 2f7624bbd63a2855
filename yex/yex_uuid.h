/* UUIDs: the client's own (in yex_cb_interface) and those of servers. */
#ifndef YEX_YEX_UUID_H
#define YEX_YEX_UUID_H

#include <stdint.h>

#include "rx/rx_kcommon.h"
#include "rx/xdr.h"

extern const struct yexUUID yex_uuid_g_nil_uuid;

int xdr_yexUUID(XdrStream *xdrs, struct yexUUID *u);
int yex_uuid_equal(const struct yexUUID *a, const struct yexUUID *b);
int yex_uuid_create(struct yexUUID *u);
uint16_t yex_uuid_hash(const struct yexUUID *u);

/* inner routines, open to the tests */
struct uuid_time_t {
    uint32_t hi;        /* seconds */
    uint32_t lo;        /* microseconds x 10 */
};
uint16_t true_random(void);

/* state of UUID creation, module-wide */
extern int uuid_init_done;
extern uint32_t rand_m, rand_ia, rand_ib, rand_irand;
extern struct uuid_time_t time_last;
extern uint16_t clock_seq;
extern uint16_t uuid_time_adjust;

int time_cmp(const struct uuid_time_t *a, const struct uuid_time_t *b);
void uuid__get_os_time(struct uuid_time_t *t);
int uuid_get_address(uint8_t node[6]);

#endif
