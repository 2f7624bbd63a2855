/*
 * Program entry that passes its arguments to vellum_main and returns its result.
 */
#include "vellum.h"

int main(int argc, char **argv)
{
    return vellum_main(argc, argv);
}
