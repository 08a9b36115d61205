#include "app/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tovra {
namespace {

struct Parsed {
  Command command;
  std::string out, err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Parsed p{parse_command_line(args, out, err), {}, {}};
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, ConnectValues) {
  struct Case {
    std::vector<std::string> args;
    ConnectArgs want;
  };
  const Case cases[] = {
      {{"connect"}, {}},
      {{"connect", "--token", "t", "--url", "wss://h/x", "--work-dir", "w", "--keep-awake",
        "--no-update-check"},
       {"t", "wss://h/x", "w", true, true}},
      {{"connect", "--token=t", "--url=u"}, {"t", "u", std::nullopt, false, false}},
      // Given but empty stays distinguishable from absent.
      {{"connect", "--token", "", "--work-dir="}, {"", std::nullopt, "", false, false}},
      {{"connect", "--url=", "--token="}, {"", "", std::nullopt, false, false}},
      // A value may start with a dash.
      {{"connect", "--token", "-abc"}, {"-abc", std::nullopt, std::nullopt, false, false}},
      {{"connect", "--keep-awake", "--keep-awake"},
       {std::nullopt, std::nullopt, std::nullopt, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    ASSERT_EQ(p.command.kind, Command::Kind::kConnect) << p.err;
    EXPECT_EQ(p.command.connect.token, c.want.token);
    EXPECT_EQ(p.command.connect.url, c.want.url);
    EXPECT_EQ(p.command.connect.work_dir, c.want.work_dir);
    EXPECT_EQ(p.command.connect.keep_awake, c.want.keep_awake);
    EXPECT_EQ(p.command.connect.no_update_check, c.want.no_update_check);
    EXPECT_EQ(p.out + p.err, "");
  }
}

TEST(CommandLine, Version) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"--version"}, {"-V"}}) {
    Parsed p = parse(args);
    EXPECT_EQ(p.command.kind, Command::Kind::kVersion) << args[0];
    EXPECT_EQ(p.out + p.err, "") << args[0];
  }
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err_starts_with;
  };
  const Case cases[] = {
      {{"version", "extra"}, "The following argument was not expected: extra"},
      {{"bogus"}, "The following argument was not expected: bogus"},
      {{"connect", "--bogus"}, "The following argument was not expected: --bogus"},
      {{"--token", "t", "connect"}, "The following arguments were not expected: t --token"},
      {{"connect", "--token"}, "--token: 1 required TOKEN missing"},
      {{"connect", "--token", "a", "--token", "b"}, "--token: At Most 1 required"},
      {{"connect", "--keep-awake=false"}, "keep-awake was given a disallowed flag override"},
      {{"connect", "--no-update-check=true"},
       "no-update-check was given a disallowed flag override"},
      {{"connect", "--keep-awake="}, "keep-awake was given a disallowed flag override"},
      {{"connect", "--work-dir", "a\xff"}, "--work-dir: value is not valid UTF-8"},
      {{"connect", "--url=\xc3"}, "--url: value is not valid UTF-8"},
      {{"connect", "version"}, "The following argument was not expected: version"},
      {{"help", "bogus"}, "subcommand: bogus not in"},
      {{"--"}, "A subcommand is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.command.kind, Command::Kind::kExit);
    EXPECT_EQ(p.command.exit_code, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.rfind(c.err_starts_with, 0), 0u) << p.err;
  }
}

TEST(CommandLine, NoArgumentsPrintsHelpToStderr) {
  Parsed p = parse({});
  EXPECT_EQ(p.command.kind, Command::Kind::kExit);
  EXPECT_EQ(p.command.exit_code, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_NE(p.err.find("Usage: tovra"), std::string::npos) << p.err;
}

TEST(CommandLine, HelpGoesToStdout) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> contains;
  };
  const std::vector<std::string> top = {
      "Tovra Runner \u2014 connect your local machine as a sandbox for AI agents\n",
      "Tovra Runner connects your local development environment to the Tovra cloud,\n"
      "allowing AI agents to execute commands and access files on your machine.\n\n",
      "No public IP or open ports are required.",
      "Usage: tovra [OPTIONS] SUBCOMMAND",
      "connect",
      "Connect this machine as a runner to the Tovra cloud",
      "version",
      "Print the version of tovra"};
  const std::vector<std::string> connect = {
      "Usage: tovra connect [OPTIONS]",
      "--token TOKEN",
      "Runner authentication token",
      "--url URL",
      "WebSocket URL (e.g. wss://tovra.example.com/tovra/ws/v1/runner)",
      "--work-dir WORK_DIR",
      "Working directory for file operations (default: current directory)",
      "--keep-awake",
      "Prevent system sleep while the runner is connected",
      "--no-update-check",
      "Skip CLI update check on startup"};
  const Case cases[] = {
      {{"--help"}, top},
      {{"-h"}, top},
      {{"help"}, top},
      {{"connect", "--help"}, connect},
      {{"help", "connect"}, connect},
      {{"version", "-h"}, {"Usage: tovra version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.command.kind, Command::Kind::kExit);
    EXPECT_EQ(p.command.exit_code, 0);
    EXPECT_EQ(p.err, "");
    for (const auto& s : c.contains)
      EXPECT_NE(p.out.find(s), std::string::npos) << s << "\n" << p.out;
  }
}

}  // namespace
}  // namespace tovra
