// The macOS terminal and process code (src/platform/macos/pty_macos.cc,
// process_macos.cc), compiled and run here with the shared POSIX code the
// runner uses on a Mac: the program leads a session of its own whose
// controlling terminal is its terminal, so Ctrl-C reaches it as SIGINT;
// it holds no descriptor but 0, 1 and 2; its end is seen through SIGCHLD.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/pty.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// Fields 6 to 8 of /proc/PID/stat: session, tty_nr, tpgid.
struct Stat {
  long session = 0, tty = 0, tpgid = 0;
};
Stat stat_of(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string state;
  long ppid, pgrp;
  Stat s;
  rest >> state >> ppid >> pgrp >> s.session >> s.tty >> s.tpgid;
  return s;
}

TEST(MacPty, ProgramLeadsItsTerminalAndCtrlCReachesItAsSigint) {
  auto pair = open_pty(TermSize{24, 80});
  ASSERT_TRUE(pair) << pair.error();
  auto pid = spawn_on_pty(*pair, PtyCommand{"sleep", {"30"}, "/"});
  ASSERT_TRUE(pid) << pid.error();
  boost::asio::io_context io;
  auto waiter = make_child_waiter(io.get_executor(), *pid);

  // The child has exec'd once spawn_on_pty returns.
  Stat st = stat_of(*pid);
  struct stat slave;
  ASSERT_EQ(::stat(pair->slave_path.c_str(), &slave), 0);
  EXPECT_EQ(st.session, *pid) << "a session of its own";
  EXPECT_EQ(static_cast<unsigned long>(st.tty), slave.st_rdev) << "its controlling terminal";
  EXPECT_EQ(st.tpgid, *pid) << "in the terminal's foreground";
  // The program's loader and locale set-up open files of their own for a
  // moment after exec: a leaked descriptor is one that stays.
  auto count_fds = [&] {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  std::size_t fds = count_fds();
  for (int i = 0; i < 200 && fds != 3; ++i) {
    std::this_thread::sleep_for(10ms);
    fds = count_fds();
  }
  EXPECT_EQ(fds, 3u);

  ASSERT_EQ(::write(pair->master.get(), "\x03", 1), 1);
  auto ended = boost::asio::co_spawn(io, waiter->wait(), boost::asio::use_future);
  io.run_for(10s);
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  auto status = ended.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGINT);
}

TEST(MacPty, AProgramThatCannotStartIsReported) {
  auto pair = open_pty(TermSize{24, 80});
  ASSERT_TRUE(pair) << pair.error();
  auto pid = spawn_on_pty(*pair, PtyCommand{"sleep", {"1"}, "/no/such/dir"});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace tovra
