// Fatal conditions end the process at once with a short message on stderr.
#pragma once

[[noreturn]] void qx_fatal(const char *msg);

// malloc/calloc that end the process with "error allocating memory".
void *qx_malloc(long size);
void *qx_calloc(long size);
