// A tiny loadable module for the loader's tests.
#include <linux24/linux24.h>

extern "C" int init_module(void)
{
    printk(KERN_INFO "testmod: init as uid %d\n", (int)current->euid);
    return 0;
}

extern "C" void cleanup_module(void) { printk("testmod: cleanup\n"); }
