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
