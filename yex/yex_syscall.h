// The module's entry: load, unload and system call 137.
#pragma once
#include "LINUX/osi.h"

// Numbers the operations yex_syscall accepts as its first argument; a value outside this list,
// such as 24 or 25, gets -EINVAL.
#define YEXCALL_PIOCTL 20
#define YEXCALL_SETPAG 21
#define YEXCALL_IOPEN 22
#define YEXCALL_ICREATE 23
#define YEXCALL_IDEC 26
#define YEXCALL_IINC 27
#define YEXCALL_CALL 28
#define YEXCALL_ICL 30

extern "C" int init_module(void);
extern "C" void cleanup_module(void);
uint32_t get_page_offset(void);
long yex_syscall(long syscall, long parm1, long parm2, long parm3, long parm4);
// Handlers of codes 20 and 28.
int yex_syscall_pioctl(char *path, unsigned int com, char *cmarg, int follow);
// Gets only the first three words of the caller's block, as a4 to a6.
int yex_syscall_call(long opcode, long a2, long a3, long a4, long a5, long a6);
extern struct file_system_type yex_file_system;
