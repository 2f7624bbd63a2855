/* The null security class.  One shared object serves every connection,
 * client and server alike; it has no private data and nothing to free. */
#include "rxkad/rx_null.h"

#include <stddef.h>

RxSecurityOps null_ops = {NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                          NULL, NULL, NULL, NULL, NULL, NULL, NULL};
RxSecurityObject null_object = {&null_ops, NULL, 0};

RxSecurityObject *rxnull_NewClientSecurityObject(void)
{
    return &null_object;
}

RxSecurityObject *rxnull_NewServerSecurityObject(void)
{
    return &null_object;
}
