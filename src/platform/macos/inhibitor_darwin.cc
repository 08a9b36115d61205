// macOS: keeps the machine awake through the system's `caffeinate` utility,
// run as a child tied to our process id ("-is": no idle or system sleep;
// "-w {pid}": end when we end).

#include "platform/power.h"
#include "platform/posix/child_inhibitor.h"

namespace tovra {
namespace {

class DarwinInhibitor final : public ChildInhibitor {
 public:
  DarwinInhibitor() : ChildInhibitor("caffeinate") {}
};

}  // namespace

std::unique_ptr<SleepInhibitor> create_inhibitor() { return std::make_unique<DarwinInhibitor>(); }

}  // namespace tovra
