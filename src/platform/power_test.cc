#include "platform/power.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/child_inhibitor.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace tovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_script(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(path);
}

bool is_reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A helper process whose standard output the test reads line by line.
// Killed and reaped when the object goes away.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of output without its newline, or nothing if none comes
  // within `timeout` or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[512];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// --- The helper-process inhibitor, driven through a stand-in on PATH.

class ChildInhibitorTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  ScopedEnv path_{"PATH", dir_.path() + ":" + ::getenv("PATH")};
};

TEST_F(ChildInhibitorTest, RunsHelperTiedToOurPidAndReapsIt) {
  // Each run records its arguments and where its output goes, then waits
  // to be killed.
  write_script(dir_ / "caffeinate",
               "#!/bin/sh\n"
               "out=" +
                   dir_.path() +
                   "/run.$$\n"
                   "if [ -e /proc/$$/fd ]; then\n"
                   "  set -- \"$@\" $(readlink /proc/$$/fd/1 /proc/$$/fd/2)\n"
                   "fi\n"
                   "printf '%s\\n' \"$@\" > \"$out.tmp\"\n"
                   "mv \"$out.tmp\" \"$out\"\n"
                   "exec sleep 600\n");
  pid_t first;
  {
    ChildInhibitor inhibitor("caffeinate");
    ASSERT_TRUE(inhibitor.start());
    first = inhibitor.child_pid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(inhibitor.start());
    EXPECT_EQ(inhibitor.child_pid(), first);  // still the one child

    std::string record = dir_ / ("run." + std::to_string(first));
    ASSERT_TRUE(wait_for_file(record));
    std::string want = "-is\n-w\n" + std::to_string(::getpid()) + "\n";
    if (fs::exists("/proc/self/fd")) want += "/dev/null\n/dev/null\n";
    EXPECT_EQ(read_file(record), want);

    inhibitor.stop();
    EXPECT_EQ(inhibitor.child_pid(), -1);
    EXPECT_TRUE(is_reaped(first));
    inhibitor.stop();

    ASSERT_TRUE(inhibitor.start());
    first = inhibitor.child_pid();
    ASSERT_GT(first, 0);
  }
  EXPECT_TRUE(is_reaped(first)) << "destroying the inhibitor leaves its child behind";
}

TEST_F(ChildInhibitorTest, StartFailureNamesProgramAndSystemError) {
  write_script(dir_ / "not-executable", "#!/bin/sh\n");
  ::chmod((dir_ / "not-executable").c_str(), 0644);
  ScopedEnv only_dir("PATH", dir_.path());
  struct Case {
    const char* program;
    int err;
  } cases[] = {{"caffeinate", ENOENT}, {"not-executable", EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ChildInhibitor inhibitor(c.program);
    auto started = inhibitor.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              std::string("failed to start ") + c.program + ": " + os_error_text(c.err));
    EXPECT_EQ(inhibitor.child_pid(), -1);
    inhibitor.stop();
  }
}

// --- The login-manager lock (Linux's create_inhibitor), against a stand-in
// login manager on a private bus.

fs::path fixture(const char* name) {
  return fs::path(TOVRA_SOURCE_DIR) / "tests" / "fixtures" / name;
}

bool on_linux() {
  utsname u{};
  return ::uname(&u) == 0 && std::string(u.sysname) == "Linux";
}

bool can_run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

const std::string kFailPrefix = "failed to inhibit sleep through the login manager: ";

class LoginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_linux()) GTEST_SKIP() << "the login-manager lock is the Linux inhibitor";
  }

  static bool have_bus_daemon() { return can_run("command -v dbus-daemon"); }

  // Starts a private bus and returns its address (empty on failure).
  std::string start_bus() {
    bus_.emplace(std::vector<std::string>{"dbus-daemon",
                                          "--config-file=" + fixture("private_bus.conf").string(),
                                          "--nofork", "--print-address"});
    auto address = bus_->read_line(10s);
    EXPECT_TRUE(address) << "private bus did not start";
    return address.value_or("");
  }

  std::optional<Process> bus_;
};

std::set<int> inheritable_fds() {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

TEST_F(LoginManagerTest, HoldsLockFromStartUntilStop) {
  if (!have_bus_daemon() || !can_run("/usr/bin/python3 -c 'import dbus, gi'")) {
    GTEST_SKIP() << "needs dbus-daemon, and /usr/bin/python3 with python3-dbus and python3-gi";
  }
  std::string address = start_bus();
  ASSERT_FALSE(address.empty());
  Process manager({"/usr/bin/python3", fixture("fake_login_manager.py").string(), address});
  ASSERT_EQ(manager.read_line(10s), "ready");
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", address);
  const std::string inhibit_call =
      R"(inhibit ["sleep:idle", "tovra", "Runner is connected", "block"])";

  auto fds_before = inheritable_fds();
  auto inhibitor = create_inhibitor();
  auto started = inhibitor->start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(manager.read_line(10s), inhibit_call);
  EXPECT_EQ(inheritable_fds(), fds_before) << "the lock would leak into child processes";

  // A second start asks for nothing new, and the lock stays held meanwhile.
  ASSERT_TRUE(inhibitor->start());
  EXPECT_EQ(manager.read_line(500ms), std::nullopt);

  inhibitor->stop();
  EXPECT_EQ(manager.read_line(10s), "released");
  inhibitor->stop();

  // Destroying a started inhibitor releases its lock too.
  ASSERT_TRUE(inhibitor->start());
  EXPECT_EQ(manager.read_line(10s), inhibit_call);
  inhibitor.reset();
  EXPECT_EQ(manager.read_line(10s), "released");
}

TEST_F(LoginManagerTest, FailsClearlyWithoutBus) {
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
  auto inhibitor = create_inhibitor();
  auto started = inhibitor->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            kFailPrefix + "cannot connect to the system bus: " + os_error_text(ENOENT));
  inhibitor->stop();
}

TEST_F(LoginManagerTest, FailsClearlyWithoutLoginManager) {
  if (!have_bus_daemon()) GTEST_SKIP() << "needs dbus-daemon";
  std::string address = start_bus();
  ASSERT_FALSE(address.empty());
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", address);
  auto started = create_inhibitor()->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind(kFailPrefix, 0), 0u) << started.error();
  EXPECT_NE(started.error().find("org.freedesktop.login1"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace tovra
