/* The test cell on Rx: its two services (the file server on the layer's
 * port, the VL server on a socket of its own with a listener of its own),
 * the server threads, and the breaker that delivers promise breaks and
 * restart notices to the clients' callback service. */
#ifndef YEX_TESTS_CELL_CELL_RX_H
#define YEX_TESTS_CELL_CELL_RX_H

#include <stdint.h>

#include "rx/rx.h"

struct CellRx {
    RxService *fs = nullptr, *vl = nullptr;
};

/* Starts the layer on fsPort (network order) with its threads and both
 * services; 0 or an error. */
int cell_StartServers(CellRx *rx, uint16_t fsPort, uint16_t vlPort, RxSecurityObject **objs,
                      int nobjs, int threads);
/* waits (outside the kernel) until every queued break has been tried */
void cell_WaitBreaks(void);

#endif
