#include "base/fatal.h"

#include <err.h>
#include <cstdlib>

void qx_fatal(const char *msg) { errx(1, "%s", msg); }

void *qx_malloc(long size) {
    void *p = malloc(size);
    if (p == nullptr) qx_fatal("error allocating memory");
    return p;
}

void *qx_calloc(long size) {
    void *p = calloc(1, size);
    if (p == nullptr) qx_fatal("error allocating memory");
    return p;
}
