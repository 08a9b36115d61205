// macOS: the system allocator already maps large blocks on their own and
// returns them when freed; nothing to set.

#include "platform/memory.h"

namespace tovra {

void tune_allocator() {}

}  // namespace tovra
