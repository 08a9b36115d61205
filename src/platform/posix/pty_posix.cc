// Pseudo-terminals on POSIX systems: the pair is opened here, and the
// program is started with posix_spawn, which does in the child only what
// is safe between fork and exec in a multithreaded process: a new session,
// then opening the slave by its path (the first terminal a session leader
// opens becomes its controlling terminal), the slave copied to 1 and 2,
// every other descriptor closed, the start directory and signal state set.

#include "platform/posix/pty_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "platform/posix/spawn_setup.h"
#include "platform/pty.h"

extern char** environ;

namespace tovra {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// The file that exec would run for `program`, the way a shell's PATH
// search finds it; a relative directory or path is taken from `cwd`.
Result<std::string> find_program(const std::string& program, const std::string& cwd) {
  auto from_cwd = [&](std::string path) {
    return path.front() == '/' ? path : join(cwd.empty() ? "." : cwd, path);
  };
  if (program.find('/') != std::string::npos) {
    std::string path = from_cwd(program);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return fail(
          fmt::format("Unable to spawn {} because it doesn't exist on the filesystem", program));
    }
    return path;  // other problems are the exec's to report
  }
  const char* env = ::getenv("PATH");
  std::string_view search = env ? env : "/bin:/usr/bin";
  bool denied = false;
  while (true) {
    auto colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    std::string path = from_cwd(join(dir.empty() ? "." : dir, program));
    if (is_executable_file(path)) return path;
    if (::access(path.c_str(), F_OK) == 0) denied = true;
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  if (denied) return fail(os_error_text(EACCES));
  return fail(fmt::format(
      "Unable to spawn {} because it doesn't exist on the filesystem and was not found in PATH",
      program));
}

int prepare(SpawnSetup& s, const std::string& slave_path, const std::string& cwd) {
  int rc;
  if (!cwd.empty()) {
    if ((rc = posix_spawn_file_actions_addchdir_np(s.actions(), cwd.c_str())) != 0) return rc;
  }
  // After setsid (the attribute below, applied before the file actions):
  // this open makes the slave the new session's controlling terminal.
  if ((rc = posix_spawn_file_actions_addopen(s.actions(), STDIN_FILENO, slave_path.c_str(), O_RDWR,
                                             0)) != 0) {
    return rc;
  }
  if ((rc = posix_spawn_file_actions_adddup2(s.actions(), STDIN_FILENO, STDOUT_FILENO)) != 0) {
    return rc;
  }
  if ((rc = posix_spawn_file_actions_adddup2(s.actions(), STDIN_FILENO, STDERR_FILENO)) != 0) {
    return rc;
  }
  // Signals the runner (or whoever started it, e.g. nohup) may ignore: a
  // program on its own terminal gets the usual actions back.
  return s.finish(POSIX_SPAWN_SETSID,
                  {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU});
}

}  // namespace

Result<PtyPair> open_pty(TermSize size) {
  auto master = open_pty_master();
  if (!master) return fail(std::move(master.error()));
  char name[128];
  if (int rc = ::ptsname_r(master->get(), name, sizeof name); rc != 0) {
    return fail(os_error_text(rc > 0 ? rc : errno));
  }
  if (auto r = resize_pty(master->get(), size); !r) return fail(std::move(r.error()));
  return PtyPair{std::move(*master), name};
}

Result<int> spawn_on_pty(const PtyPair& pair, const PtyCommand& command) {
  bool nul = has_nul(command.program) || has_nul(command.cwd);
  for (const auto& a : command.args) nul = nul || has_nul(a);
  if (nul || command.program.empty()) return fail(os_error_text(nul ? EINVAL : ENOENT));

  auto path = find_program(command.program, command.cwd);
  if (!path) return fail(std::move(path.error()));

  SpawnSetup setup;
  if (setup.error() != 0) return fail(os_error_text(setup.error()));
  if (int rc = prepare(setup, pair.slave_path, command.cwd); rc != 0)
    return fail(os_error_text(rc));

  // posix_spawn takes non-const argv for historical reasons; it does not
  // write to it.
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  return static_cast<int>(pid);
}

Result<void> resize_pty(int master, TermSize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace tovra
