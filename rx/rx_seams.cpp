/* Entry points of later parts of the module that the Rx layer calls.  Each
 * is the smallest stand-in that lets the layer run on its own; the part
 * named in its comment replaces it (and this file goes). */
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

/* The shutdown stage word belongs to the start-up and shutdown calls. */
int32_t yex_termState;
