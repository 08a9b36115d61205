#pragma once

// The command tree of `tovra`: `connect` with its five options, `version`,
// and the parser's help. Parsing is pure apart from the help and usage text
// it writes; it never exits the process and never touches the environment
// (environment fallbacks belong to Config::load).
//
// Threading: call from one thread; nothing is shared between calls.
// Errors: usage errors and help requests are written to the given streams
// and come back as Kind::kExit with the status the process should end with
// (0 after help, 2 for a usage error or a bare `tovra`).

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tovra {

// The values of `tovra connect`. An option given with an empty value
// (`--token ""`, `--token=`) is present here with an empty text; Config::load
// treats that as not given.
struct ConnectArgs {
  std::optional<std::string> token, url, work_dir;
  bool keep_awake = false, no_update_check = false;
};

struct Command {
  enum class Kind { kConnect, kVersion, kExit } kind = Kind::kExit;
  ConnectArgs connect;
  int exit_code = 0;
};

// Parses the process arguments (argv[0] is the program path and is not
// used). Help goes to stdout, usage errors and the no-argument help to
// stderr.
Command parse_command_line(int argc, char** argv);

// The same with the arguments after the program path, writing to `out` and
// `err` instead of the standard streams.
Command parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

}  // namespace tovra
