// Memory for what route lookups touch on every packet: the lookup tries'
// blocks and the trees' value records. Objects of one size sit together in
// 64 KiB runs carved from regions backed by transparent huge pages, so a
// lookup over a million routes neither walks a heap of mixed 4 KiB pages
// nor pays a TLB miss per step. Writer (command thread) only; freed memory
// is reused only through retire.h, after its grace period.
#pragma once

// Uninitialised memory of at least size bytes, aligned to 16 when size is
// a multiple of 16, else to 8.
void *slab_alloc(long size);
// Free memory that slab_alloc returned (or that malloc returned: memory the
// slab does not own goes back to free()).
void slab_free(void *p);
// Bytes in runs handed out to size classes so far.
long slab_bytes();
