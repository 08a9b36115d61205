// macOS: the system allocator already maps large blocks on their own and
// returns them when freed; nothing to set. Freed small blocks go back on
// request, zone by zone.

#include <malloc/malloc.h>

#include "platform/memory.h"

namespace tovra {

void tune_allocator() {}

void release_free_memory() { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace tovra
