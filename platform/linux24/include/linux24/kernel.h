// printk, panic and the small kernel library.
#pragma once
#include <linux24/types.h>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

extern "C" {
// Appends to the kernel log (readable by tests through lx_log_*); a leading
// "<n>" level is kept out of the text. Mirrored to stderr when the setting
// LINUX24_PRINTK=1 is in the environment.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list ap);
// Stops the kernel: the text goes to the log and to stderr as
// "Kernel panic: <text>", then the process ends.
[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
}

#define BUG() panic("kernel BUG at %s:%d!", __FILE__, __LINE__)
