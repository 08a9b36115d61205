// glibc: blocks above the mmap threshold are mapped on their own. By
// default the threshold rises after each such block is freed (up to
// 32 MiB), so that after one big message the next ones land in the heaps,
// which give memory back only from their top. A fixed threshold keeps
// every large block mapped, and returned when freed.

#include <malloc.h>

#include "platform/memory.h"

namespace tovra {
namespace {

constexpr int kMmapThreshold = 256 * 1024;

}  // namespace

void tune_allocator() { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

// Every arena, not only the main heap's top: the pool's threads have
// their own.
void release_free_memory() { ::malloc_trim(0); }

}  // namespace tovra
