/* What the packet tests see of the datagrams the layer sent. */
#ifndef YEX_TESTS_RXTEST_NET_H
#define YEX_TESTS_RXTEST_NET_H

#include <vector>

const std::vector<std::vector<unsigned char>> &rxtest_Sent(void);
void rxtest_ClearSent(void);
void rxtest_SetSendResult(int code);

#endif
