#include "app/run_connect.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>

#include "app/config.h"
#include "app/exit_status.h"
#include "app/ui.h"
#include "core/offload.h"
#include "core/text.h"
#include "core/version.h"
#include "handlers/stop.h"
#include "host/updater.h"
#include "net/client.h"
#include "platform/os_info.h"
#include "platform/power.h"
#include "platform/secrets.h"

namespace tovra {

namespace asio = boost::asio;

namespace {

void blank_line() { (void)!::write(STDERR_FILENO, "\n", 1); }

// The update check's base URL: the command line's --url when given (even
// empty), else the environment's; the configuration file is not consulted.
std::string update_base_url(const ConnectArgs& args) {
  if (args.url) return *args.url;
  const char* env = std::getenv("TOVRA_RUNNER_URL");
  return env ? env : "";
}

// The connection's news, as lines on the terminal.
class TerminalReport final : public ClientReport {
 public:
  void connected(std::string_view runner_id) override {
    ui::success(fmt::format("Connected {}",
                            ui::dim(fmt::format("(runner {})", escape_control(runner_id)))));
  }
  void connection_lost(std::string_view error) override {
    ui::error(fmt::format("Connection lost: {}", error));
  }
  void reconnecting() override { ui::info("Reconnecting..."); }
  void replaced() override {
    ui::warn("Another runner connected \u2014 this session has been replaced.");
  }
  void server_closed(std::string_view line) override { ui::warn(line); }
  void hint(std::string_view text) override { ui::info(fmt::format("Hint: {}", text)); }
};

// For tests only: TOVRA_TEST_PING_INTERVAL_MS shortens the ping interval
// (and with it the time after which a silent server counts as gone), so
// that a test need not wait a minute. Not a user setting.
std::chrono::steady_clock::duration ping_interval() {
  std::chrono::steady_clock::duration d = std::chrono::seconds(20);
  if (const char* v = std::getenv("TOVRA_TEST_PING_INTERVAL_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 50 && ms <= 20000) d = std::chrono::milliseconds(ms);
  }
  return d;
}

// Waits for Ctrl-C (or a termination request), announces the shutdown and
// sets the signal. A second one while shutting down ends the process.
asio::awaitable<void> interrupt_watcher(std::shared_ptr<asio::signal_set> signals,
                                        std::shared_ptr<Latch> shutdown) {
  auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return;
  blank_line();
  ui::warn("Shutting down...");
  shutdown->set();
  // Nobody will wait for what the pool is still doing: let it stop.
  stop_blocking_work();
  auto [ec2, sig2] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return;
  std::_Exit(128 + sig2);
}

}  // namespace

asio::awaitable<Result<int>> run_connect(ConnectArgs args, asio::thread_pool& pool) {
  ui::banner(kVersion);
  const char* manager = std::getenv("TOVRA_SERVICE_MANAGER");
  ExitConventionChoice exits =
      exit_convention(manager ? std::optional<std::string>(manager) : std::nullopt);

  if (!args.no_update_check) {
    std::string base = update_base_url(args);
    auto check = [base] { return check_for_update(kVersion, base); };  // named: see offload()
    auto update = co_await offload(pool, std::move(check));
    if (update) {
      auto shown = printable_update(*update, installed_by_package());
      ui::update_notice(kVersion, shown.latest_version, shown.install_command);
    }
  }

  auto config = Config::load(std::move(args.token), args.url, args.work_dir, args.keep_awake);
  // The token is the runner's secret: commands, terminals and the keep-awake
  // helper inherit the environment from here on, and must not find it there,
  // nor in the block that /proc/<pid>/environ shows to other programs.
  // (No other thread reads the environment now: the update check is over.)
  scrub_environment("TOVRA_RUNNER_TOKEN");
  if (args.token) wipe(*args.token);
  // The service's own setting: a tovra that an agent's command starts is no
  // service.
  ::unsetenv("TOVRA_SERVICE_MANAGER");
  if (!exits.warning.empty()) ui::warn(exits.warning);
  if (!config) co_return fail(std::move(config.error()));

  blank_line();
  ui::key_value("Endpoint", config->url);
  ui::key_value("Work dir", config->work_dir);
  ui::key_value("Keep awake", config->keep_awake ? "true" : "false");
  ui::separator();

  std::unique_ptr<SleepInhibitor> inhibitor;
  if (config->keep_awake) {
    inhibitor = create_inhibitor();
    if (auto started = inhibitor->start(); started) {
      ui::info("System sleep inhibited");
    } else {
      ui::warn(fmt::format("Failed to inhibit sleep: {}", started.error()));
      inhibitor.reset();
    }
  } else {
    ui::info(fmt::format("Tip: use {} to prevent system sleep", ui::dim("--keep-awake")));
  }

  ui::info("Waiting for connection...");
  auto io = co_await asio::this_coro::executor;
  TerminalReport report;
  ClientSettings settings{std::move(config->token), std::move(config->url),
                          std::move(config->work_dir), ping_interval()};
  auto client = std::make_unique<Client>(std::move(settings), report, io, pool);

  auto signals = std::make_shared<asio::signal_set>(io);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) {
    // Without a listener there is no way to stop later: stop now.
    blank_line();
    ui::warn("Shutting down...");
    client->shutdown()->set();
  } else {
    asio::co_spawn(io, interrupt_watcher(signals, client->shutdown()), asio::detached);
  }

  SessionEnd end = co_await client->run();
  co_await client->end_children();

  if (inhibitor) inhibitor->stop();
  client.reset();
  co_return session_exit_status(end, exits.convention);
}

}  // namespace tovra
