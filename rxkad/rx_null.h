/* The null security class: no protection, every operation slot empty. */
#ifndef YEX_RXKAD_RX_NULL_H
#define YEX_RXKAD_RX_NULL_H

#include "rx/rx_security.h"

#define RX_NULL_SECURITY_INDEX 0

extern RxSecurityOps null_ops;
extern RxSecurityObject null_object;

RxSecurityObject *rxnull_NewClientSecurityObject(void);
RxSecurityObject *rxnull_NewServerSecurityObject(void);

#endif
