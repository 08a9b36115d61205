#pragma once

// The exit status of a `tovra connect` session that ended without a
// settings error. At a terminal every such end is a normal one, status 0.
// A service manager that is to start the runner again after the server has
// ended its session must see that end apart from the others: it asks for
// this through TOVRA_SERVICE_MANAGER, set in the unit or agent that ships
// with tovra (dist/systemd, dist/launchd). Pure code.

#include <optional>
#include <string>
#include <string_view>

#include "net/session_end.h"

namespace tovra {

// Whose conventions the statuses follow.
enum class ExitConvention {
  kTerminal,  // 0 for every end
  kSystemd,   // Restart=on-failure; RestartPreventExitStatus lists kExitReplaced
  kLaunchd,   // KeepAlive SuccessfulExit=false: restarted after any status but 0
};

// "Start me again": the server ended the session (EX_TEMPFAIL).
inline constexpr int kExitServerClosed = 75;
// "Do not": another runner has taken this one's place, and starting again
// would push that one out in turn (systemd only; launchd gets 0).
inline constexpr int kExitReplaced = 10;

int session_exit_status(SessionEnd end, ExitConvention convention);

struct ExitConventionChoice {
  ExitConvention convention = ExitConvention::kTerminal;
  std::string warning;  // for a value that names no convention; else empty
};

// Reads TOVRA_SERVICE_MANAGER's value: "systemd", "launchd", or unset or
// empty for a terminal. Anything else keeps a terminal's statuses, with a
// warning that says so.
ExitConventionChoice exit_convention(const std::optional<std::string>& value);

}  // namespace tovra
