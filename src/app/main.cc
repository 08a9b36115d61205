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
#include "platform/memory.h"
#include "platform/secrets.h"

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

// Runs the session and ends the process with its exit status.
//
// Work may still be running on the pool when the session is over (a long
// search, a big read): its answers can no longer be sent, and it is not
// waited for. Neither the pool nor the io_context is destroyed: the first
// would join the pool's threads, the second would free coroutine frames
// whose objects those threads still use. The process ends here instead,
// once the driver's orderly part (close frame, inhibitor stopped) is done
// and stderr is flushed.
[[noreturn]] void run_and_exit(tovra::ConnectArgs args) {
  boost::asio::io_context io(1);
  unsigned workers = std::max(4u, 2 * std::thread::hardware_concurrency());
  boost::asio::thread_pool pool(workers);

  tovra::Result<int> result;
  std::exception_ptr crash;
  // Moved: the token is left in no copy here.
  boost::asio::co_spawn(io, tovra::run_connect(std::move(args), pool),
                        [&](std::exception_ptr e, tovra::Result<int> r) {
                          crash = e;
                          result = std::move(r);
                          io.stop();
                        });
  io.run();
  if (crash) std::rethrow_exception(crash);
  int status = 1;
  if (result) {
    status = *result;
  } else {
    tovra::ui::error(result.error());
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stderr or socket must give an error, not end the process.
  // Children get the default disposition back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);
  tovra::tune_allocator();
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
  // The token is in the settings now: other programs of the user, which
  // may read our arguments (ps, /proc/<pid>/cmdline) and, were we
  // dumpable, our memory, find it in neither.
  if (command.connect.token) tovra::scrub_arguments(argc, argv, "--token", *command.connect.token);
  tovra::protect_process_memory();
  raise_open_file_limit();
  run_and_exit(std::move(command.connect));
}
