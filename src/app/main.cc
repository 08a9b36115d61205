// The tovra executable: parses the command line and runs the session
// driver on the runtime. Everything else lives in the runner library.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "app/cli.h"
#include "app/logging.h"
#include "app/run_connect.h"
#include "app/ui.h"
#include "core/version.h"

namespace {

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
  int status = run(command.connect);
  // Work still running on the pool (a long search, say) must not hold up
  // the exit; every answer that could be sent has been sent.
  std::fflush(nullptr);
  std::_Exit(status);
}
