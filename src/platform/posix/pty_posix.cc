// Pseudo-terminals on POSIX systems: the pair is opened here, and the
// program is started the same way on every system. The child makes itself
// the leader of a new session and sets the slave as its controlling
// terminal with TIOCSCTTY, then takes the slave as 0, 1 and 2, closes every
// other descriptor, moves to the start directory, resets its signal state
// and runs the program. Between fork and exec the child of a multithreaded
// process may only make async-signal-safe calls: everything it needs is
// made before the fork, and a failure before exec reaches the parent as
// an error number through a close-on-exec pipe.
//
// (posix_spawn with a new session and the slave opened by path would leave
// the order to the system: glibc makes the session first, so the slave
// becomes the controlling terminal; macOS opens the file first, so it does
// not, and the program gets no job control and no /dev/tty.)

#include "platform/posix/pty_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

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

// Signals the runner (or whoever started it, e.g. nohup) may ignore: a
// program on its own terminal gets the usual actions back.
constexpr int kDefaultSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,
                                   SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};

// What the child needs, all made before the fork.
struct ChildPlan {
  int slave = -1;
  int report = -1;  // write end of the error pipe, close-on-exec
  int fd_limit = 0;
  const char* path = nullptr;
  char* const* argv = nullptr;
  const char* cwd = nullptr;  // null: unchanged
};

[[noreturn]] void report_and_exit(int report, int err) {
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The child's side of the fork: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& p) {
  auto fail_with = [&p](int err) { report_and_exit(p.report, err); };
  if (::setsid() < 0) fail_with(errno);
  if (::ioctl(p.slave, TIOCSCTTY, 0) < 0) fail_with(errno);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::dup2(p.slave, fd) < 0) fail_with(errno);
  }
  if (p.cwd && ::chdir(p.cwd) < 0) fail_with(errno);
  close_descriptors_except(STDERR_FILENO + 1, p.report, p.fd_limit);
  // Handlers do not survive exec, but until then one could run here: back
  // to the default for every caught signal and for those the program
  // expects, then an empty mask (the parent blocked everything to fork).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool caught = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    bool expected = false;
    for (int d : kDefaultSignals) expected = expected || d == sig;
    if (!caught && !(expected && old.sa_handler == SIG_IGN)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, environ);
  report_and_exit(p.report, errno);
}

// `fd` moved to a number above 2 (a standard descriptor the runner lacks
// would otherwise be taken), close-on-exec.
Result<UniqueFd> above_standard(UniqueFd fd) {
  if (!fd.valid()) return fail(os_error_text(errno));
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved.valid()) return fail(os_error_text(errno));
  return moved;
}

int descriptor_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return rl.rlim_cur > (1u << 20) ? 1 << 20 : static_cast<int>(rl.rlim_cur);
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

  auto slave = above_standard(UniqueFd(::open(pair.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)));
  if (!slave) return fail(std::move(slave.error()));
  int fds[2];
  if (auto r = make_cloexec_pipe(fds); !r) return fail(std::move(r.error()));
  UniqueFd report_read(fds[0]);
  auto report = above_standard(UniqueFd(fds[1]));
  if (!report) return fail(std::move(report.error()));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildPlan plan{slave->get(),  report->get(), descriptor_limit(), path->c_str(),
                 argv.data(), command.cwd.empty() ? nullptr : command.cwd.c_str()};

  // No signal handler of the runner may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(os_error_text(fork_error));

  // The child holds the only write end now: end of file means it reached
  // exec; an error number means it did not, and has exited.
  report->reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    (void)reap_child(pid, true);
    return fail(os_error_text(err));
  }
  return static_cast<int>(pid);
}

std::optional<std::size_t> read_pty(int master, char* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(master, buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return std::nullopt;
  }
}

void hang_up_program(int pid) { ::kill(pid, SIGHUP); }
void kill_program(int pid) { ::kill(pid, SIGKILL); }

Result<void> resize_pty(int master, TermSize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace tovra
