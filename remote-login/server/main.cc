/*
 * Hands the command line to kerwind_main and exits with its result.
 */
#include "kerwind.h"

int main(int ac, char **av)
{
  return kerwind_main(ac, av);
}
