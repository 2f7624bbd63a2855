/*
 * Starts ktrealm and returns ktrealm_main's result as the exit status.
 */
#include "ktrealm.h"

int main(int argc, char **argv)
{
    return ktrealm_main(argc, argv);
}
