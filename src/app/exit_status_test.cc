#include "app/exit_status.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(SessionExitStatus, OnlyAServiceManagerSeesTheEndsApart) {
  using E = SessionEnd;
  using C = ExitConvention;
  struct Case {
    E end;
    C convention;
    int status;
  } cases[] = {
      // a person at a terminal: every end is a normal one
      {E::kStopped, C::kTerminal, 0},
      {E::kServerClosed, C::kTerminal, 0},
      {E::kReplaced, C::kTerminal, 0},
      // systemd restarts on failure, except for the statuses the unit lists
      {E::kStopped, C::kSystemd, 0},
      {E::kServerClosed, C::kSystemd, 75},
      {E::kReplaced, C::kSystemd, 10},
      // launchd restarts after any status but 0
      {E::kStopped, C::kLaunchd, 0},
      {E::kServerClosed, C::kLaunchd, 75},
      {E::kReplaced, C::kLaunchd, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.end) << " " << static_cast<int>(c.convention));
    EXPECT_EQ(session_exit_status(c.end, c.convention), c.status);
  }
}

TEST(ExitConvention, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    ExitConvention convention;
    std::string warning;
  } cases[] = {
      {std::nullopt, ExitConvention::kTerminal, ""},
      {"", ExitConvention::kTerminal, ""},
      {"systemd", ExitConvention::kSystemd, ""},
      {"launchd", ExitConvention::kLaunchd, ""},
      {"Systemd", ExitConvention::kTerminal,
       "TOVRA_SERVICE_MANAGER is \"Systemd\", neither systemd nor launchd: every end of the "
       "session exits with status 0"},
      {"x\n\x1b[2J", ExitConvention::kTerminal,
       "TOVRA_SERVICE_MANAGER is \"x\\n\\u{1b}[2J\", neither systemd nor launchd: every end of "
       "the session exits with status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    auto got = exit_convention(c.value);
    EXPECT_EQ(got.convention, c.convention);
    EXPECT_EQ(got.warning, c.warning);
  }
}

}  // namespace
}  // namespace tovra
