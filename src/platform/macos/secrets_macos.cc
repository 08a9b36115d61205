#include "platform/secrets.h"

namespace tovra {

// See the header: macOS has no per-process switch like Linux's dumpable
// flag, and PT_DENY_ATTACH is not one (it ends debugging and crash reports
// alike). Its environment and arguments are scrubbed like Linux's.
bool protect_process_memory() { return true; }

InspectionWindow::InspectionWindow() = default;
InspectionWindow::~InspectionWindow() = default;

}  // namespace tovra
