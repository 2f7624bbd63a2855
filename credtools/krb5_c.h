// The Kerberos 5 and com_err headers for C++: com_err's own header declares
// nothing with C linkage, so it is included here, first, inside a C block.
#ifndef CREDTOOLS_KRB5_C_H
#define CREDTOOLS_KRB5_C_H

extern "C" {
#include <com_err.h>
}
#include <krb5.h>

#endif
