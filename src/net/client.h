#pragma once

// The runner's side of the link to the server. The Client owns what
// outlives a single connection (settings, executor, shutdown signal,
// status, reconnect state) and runs the connect loop: one attempt after
// another, a growing jittered wait between them, until the shutdown signal
// is set, the server closes the connection in the ordinary way, or the
// server says another runner connection replaced this one.
//
// Everything here runs on the I/O thread; blocking request work goes to
// the thread pool given at construction, which must outlive the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/budget.h"
#include "core/protocol.h"
#include "core/url.h"
#include "core/wake.h"
#include "handlers/executor.h"
#include "net/connect_loop.h"
#include "net/connection_notes.h"
#include "net/reconnect.h"
#include "net/session_end.h"
#include "terminal/pty.h"

namespace tovra {

class WebSocket;
class Outbound;
class LargeAnswers;

// The settings a session needs.
struct ClientSettings {
  std::string token;
  std::string url;  // as entered: each attempt validates it
  std::string work_dir;
  // How often the runner pings; a server that leaves a ping unanswered for
  // two of these is taken for gone. Shorter only in tests.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(20);
};

// Tells the person running the session what happens to the connection.
// Called on the I/O thread; implementations must not block.
class ClientReport {
 public:
  virtual ~ClientReport() = default;
  virtual void connected(std::string_view runner_id) = 0;  // text from the server, unescaped
  virtual void connection_lost(std::string_view error) = 0;
  virtual void reconnecting() = 0;
  virtual void replaced() = 0;
  // The server ended the session in the ordinary way; `line` says how.
  virtual void server_closed(std::string_view line) = 0;
  // What the user can do about a failure that retrying will not mend.
  virtual void hint(std::string_view text) = 0;
};

// Limits on the waits before the message loop runs.
inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// A ping left unanswered this many ping intervals ends the connection.
inline constexpr int kUnansweredPings = 2;

class Client {
 public:
  // `report` must outlive the client.
  Client(ClientSettings settings, ClientReport& report, boost::asio::any_io_executor io,
         boost::asio::thread_pool& pool);
  ~Client();

  // Setting it ends the session from outside (the interrupt watcher).
  const std::shared_ptr<Latch>& shutdown() const { return shutdown_; }
  const RunnerStatus& status() const { return status_; }

  // The connect loop; returns when the session is over, saying why. Never
  // fails.
  boost::asio::awaitable<SessionEnd> run();

  // Ends what the session started and that still runs, with everything
  // those programs started in turn: terminals' programs get SIGHUP, as at
  // pty_close, commands SIGTERM; what is left 300 ms later, SIGKILL. Call
  // once run() has returned.
  boost::asio::awaitable<void> end_children();

  // One connection over `ws`, whose opening handshake is done: the
  // server's handshake message, the "info", serving, and the teardown.
  // When it returns, no task of the connection runs any more; request
  // tasks may, to their end, and their answers go nowhere. (connect's
  // second half; public for tests over a fake transport.)
  boost::asio::awaitable<AttemptEnd> serve(std::shared_ptr<WebSocket> ws);

  struct RequestContext;
  struct Connection;

 private:
  boost::asio::awaitable<AttemptEnd> connect_and_serve();
  boost::asio::awaitable<tl::expected<void, ClientError>> message_loop(Connection& conn);
  boost::asio::awaitable<void> teardown(Connection& conn, bool say_goodbye);
  // Requests waiting behind a large message that is being decoded.
  struct InOrder {
    struct Item {
      std::string text;                // not decoded yet, or
      std::optional<Request> request;  // decoded
      BudgetHold hold;
    };
    void push(Item item) { items.push_back(std::move(item)); }
    std::deque<Item> items;
    bool running = false;
  };
  void start_request(Request request, std::shared_ptr<Outbound> out, BudgetHold hold);
  void start_in_order(std::shared_ptr<InOrder> order, std::shared_ptr<Outbound> out);

  ClientSettings settings_;  // its token is wiped once url_ holds it
  Result<ServerUrl> url_;    // the server URL with the token
  ClientReport& report_;
  boost::asio::any_io_executor io_;
  boost::asio::thread_pool& pool_;
  std::shared_ptr<const Executor> executor_;
  // What requests, answers and terminals hold, for the whole process.
  std::shared_ptr<Budget> budget_;
  // Terminal sessions outlive connections.
  std::shared_ptr<PtyManager> pty_;
  std::shared_ptr<Latch> shutdown_;
  std::shared_ptr<RequestContext> requests_;
  RunnerStatus status_ = status::Idle{};
  Reconnector reconnector_;
  std::set<FailureKind> hinted_;  // each hint is given once
};

}  // namespace tovra
