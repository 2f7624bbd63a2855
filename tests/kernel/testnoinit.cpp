// A shared object without init_module: the loader must not fall back on
// the C library's function of that name.
#include <linux24/linux24.h>

extern "C" int testnoinit_marker(void) { return 1; }
