// Kerberos 4 stand-in: the DES part's types.
#ifndef KRB4_DES_H
#define KRB4_DES_H

typedef unsigned char des_cblock[8];

#endif
