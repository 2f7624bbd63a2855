/* What the fuzz targets share: a check that stops the run with the failed
 * condition, so that the fuzzer records the input. */
#ifndef YEX_TESTS_FUZZ_FUZZ_H
#define YEX_TESTS_FUZZ_FUZZ_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FUZZ_CHECK(cond)                                                                \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
            abort();                                                                    \
        }                                                                               \
    } while (0)

/* equal bytes (an empty run has no pointer to compare) */
static inline bool fuzz_same(const void *a, const void *b, size_t n)
{
    return n == 0 || memcmp(a, b, n) == 0;
}

#endif
