// Terminal modes carried by the pseudo-terminal request.
#ifndef KERWIN_TTYMODES_H
#define KERWIN_TTYMODES_H

#define TTY_OP_END 0
#define TTY_OP_ISPEED 192
#define TTY_OP_OSPEED 193

void tty_make_modes(int fd);
void tty_parse_modes(int fd);

#endif
