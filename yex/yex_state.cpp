// The module's two life words: how far start-up got and which stage the
// shutdown is in. Every writer wakes the word's address. They live here,
// beneath the Rx layer and the cache manager, because both move them.
#include "yex_osi.h"

int32_t yex_initState;
int32_t yex_termState;
