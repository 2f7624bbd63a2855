/* Layer-wide globals shared by the packet, endpoint and connection code. */
#include "rx/rx.h"

struct rx_statistics rx_stats;
osi_socket rx_socket;
uint16_t rx_port;

/* window defaults of the flow control */
int rx_initSendWindow = 8;
int rx_maxSendWindow = 32;
int rx_maxReceiveWindow = 32;

#ifdef YEX_MP
RxMutex rx_stats_mutex;
#endif

/* The layer's global locks; the Rx start calls this before anything else
 * of the layer runs. */
void rxi_InitLocks(void)
{
    static int done;

    if (done)
        return;
    done = 1;
    MUTEX_INIT(&rx_stats_mutex, "rx_stats_mutex");
    MUTEX_INIT(&rx_freePktQ_lock, "rx_freePktQ_lock");
    CV_INIT(&rx_waitingForPackets_cv, "rx_waitingForPackets_cv");
}
