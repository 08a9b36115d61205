// The tovra executable: parses the command line and runs the session
// driver on the runtime. Everything else lives in the runner library.

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "app/cli.h"
#include "app/run_connect.h"
#include "app/ui.h"
#include "core/logging.h"
#include "core/version.h"

namespace {

// Every running command holds a few descriptors: lift the soft limit to
// what the system allows (within reason) so that hundreds can run at once.
void raise_open_file_limit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(lim.rlim_max, 65536);
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

int run(const tovra::ConnectArgs& args) {
  boost::asio::io_context io(1);
  unsigned workers = std::max(4u, 2 * std::thread::hardware_concurrency());
  boost::asio::thread_pool pool(workers);

  tovra::Result<void> result;
  std::exception_ptr crash;
  boost::asio::co_spawn(io, tovra::run_connect(args, pool),
                        [&](std::exception_ptr e, tovra::Result<void> r) {
                          crash = e;
                          result = std::move(r);
                          io.stop();
                        });
  io.run();
  if (crash) std::rethrow_exception(crash);
  if (!result) {
    tovra::ui::error(result.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stderr or socket must give an error, not end the process.
  // Children get the default disposition back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);
  tovra::init_logging();
  tovra::Command command = tovra::parse_command_line(argc, argv);
  switch (command.kind) {
    case tovra::Command::Kind::kExit:
      return command.exit_code;
    case tovra::Command::Kind::kVersion:
      std::printf("tovra v%s\n", tovra::kVersion);
      return 0;
    case tovra::Command::Kind::kConnect:
      break;
  }
  raise_open_file_limit();
  int status = run(command.connect);
  // Work still running on the pool (a long search, say) must not hold up
  // the exit; every answer that could be sent has been sent.
  std::fflush(nullptr);
  std::_Exit(status);
}
