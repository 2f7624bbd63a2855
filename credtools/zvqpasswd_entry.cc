/*
 * Program entry that passes its arguments to zvqpasswd_main and returns its result.
 */
#include "zvqpasswd.h"

int main(int argc, char **argv)
{
    return zvqpasswd_main(argc, argv);
}
