#include "app/exit_status.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tovra {

int session_exit_status(SessionEnd end, ExitConvention convention) {
  if (convention == ExitConvention::kTerminal) return 0;
  switch (end) {
    case SessionEnd::kStopped:
      return 0;
    case SessionEnd::kServerClosed:
      return kExitServerClosed;
    case SessionEnd::kReplaced:
      // launchd tells only zero from non-zero: 0 is its "do not restart".
      return convention == ExitConvention::kSystemd ? kExitReplaced : 0;
  }
  return 0;
}

ExitConventionChoice exit_convention(const std::optional<std::string>& value) {
  if (!value || value->empty()) return {};
  if (*value == "systemd") return {ExitConvention::kSystemd, {}};
  if (*value == "launchd") return {ExitConvention::kLaunchd, {}};
  return {ExitConvention::kTerminal,
          fmt::format("TOVRA_SERVICE_MANAGER is {}, neither systemd nor launchd: every end of "
                      "the session exits with status 0",
                      debug_quote(*value))};
}

}  // namespace tovra
