#include "net/client.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <functional>

#include "computer/computer_request.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/offload.h"
#include "core/record.h"
#include "core/task_group.h"
#include "core/text.h"
#include "core/url.h"
#include "handlers/dispatch.h"
#include "net/flow.h"
#include "net/liveness.h"
#include "net/outbound.h"
#include "net/pty_forwarder.h"
#include "net/websocket.h"
#include "platform/memory.h"
#include "platform/os_info.h"
#include "platform/process.h"
#include "platform/secrets.h"

namespace tovra {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Attempt = tl::expected<void, ClientError>;

namespace {

// Messages at least this big are decoded on the pool, not the I/O thread.
constexpr std::size_t kLargeMessage = 256 * 1024;

// (Attempts are made by these functions, not in braces in a co_return:
// g++ 12 frees parts of such temporaries twice.)
AttemptEnd attempt_failed(ClientError error) {
  return AttemptEnd{tl::unexpected(std::move(error)), {}};
}
AttemptEnd connection_error(std::string text) {
  return attempt_failed(ClientError{ClientError::Kind::kConnection, std::move(text)});
}
tl::unexpected<ClientError> read_error(std::string text) {
  return tl::unexpected(ClientError{ClientError::Kind::kRead, std::move(text)});
}

// At most this much queued output leaves in one write.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = 1 << 20;

// The connection's one writer: sends what is queued, priority lane first,
// until the queue is closed and empty or a write fails. Sets `done` when it
// ends: after that, no text of this connection is reported written. A
// text's budget goes back once its frame has gone.
asio::awaitable<void> writer(std::shared_ptr<WebSocket> ws, std::shared_ptr<Outbound> out,
                             std::shared_ptr<LinkState> link, std::shared_ptr<Latch> done) {
  struct SetOnExit {
    Latch& latch;
    ~SetOnExit() { latch.set(); }
  } set_done{*done};
  while (auto first = co_await out->receive()) {
    // Whatever else is already queued goes out with it, frame by frame in
    // queue order, in one system call.
    std::vector<OutboundItem> batch;
    std::vector<ws::WireFrame> frames;
    std::size_t bytes = 0;
    for (auto next = std::move(first); next; next = out->try_receive()) {
      auto frame = next->frame ? Result<ws::WireFrame>(std::move(*next->frame))
                               : ws->encode_text(std::move(next->text));
      if (!frame) {
        // No random bytes for masks: nothing more can be sent.
        out->close();
        co_return;
      }
      bytes += frame->size();
      frames.push_back(std::move(*frame));
      batch.push_back(std::move(*next));
      if (batch.size() == kBatchMessages || bytes >= kBatchBytes) break;
    }
    link->writing_since = std::chrono::steady_clock::now();
    auto written = co_await ws->write_raw(std::move(frames));
    link->writing_since.reset();
    for (std::size_t i = 0; i < written.taken; ++i) {
      if (batch[i].on_written) batch[i].on_written();
    }
    batch.clear();  // their budget goes back
    if (!written.status) {
      // Later sends fail at once; the reader notices the broken link.
      out->close();
      co_return;
    }
  }
}

// Every interval: a "ping" message for the service, and a ping frame,
// which the server's WebSocket layer must answer whatever the service
// does. The ping is owed an answer from the tick on, written or not.
asio::awaitable<void> pinger(std::shared_ptr<WebSocket> ws, std::shared_ptr<Outbound> out,
                             std::shared_ptr<LinkState> link,
                             std::chrono::steady_clock::duration interval,
                             std::shared_ptr<Latch> shutdown, std::shared_ptr<Latch> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  const std::string ping = keepalive_text("ping");
  while (!stop->is_set()) {
    ping_due(*link, ws->last_arrival(), std::chrono::steady_clock::now());
    auto frame = ws->encode_control(ws::Opcode::kPing, {});
    if (!frame || !out->send_priority(std::move(*frame))) co_return;
    // In turn with the answers (the service's "info" goes first), but
    // owed an answer from now on whether or not it gets out.
    if (!co_await out->send(ping)) co_return;
    next += interval;  // missed ticks fire back to back
    timer.expires_at(next);
    auto r = co_await (timer.async_wait(asio::use_awaitable) || shutdown->wait() || stop->wait());
    if (r.index() != 0) co_return;
  }
}

// Ends the reads of a connection whose server has stopped answering.
asio::awaitable<void> watchdog(std::shared_ptr<WebSocket> ws, std::shared_ptr<Outbound> out,
                               std::shared_ptr<LinkState> link,
                               std::chrono::steady_clock::duration limit,
                               std::shared_ptr<bool> gone, std::shared_ptr<Latch> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop->is_set()) {
    timer.expires_after(limit / 8);
    auto r = co_await (timer.async_wait(asio::use_awaitable) || stop->wait());
    if (r.index() != 0) co_return;
    if (link_lost(*link, ws->last_arrival(), ws->bytes_waiting(), std::chrono::steady_clock::now(),
                  limit)) {
      *gone = true;
      ws->cancel_read();
      out->close();  // also ends a message loop that waits for the budget
      co_return;
    }
  }
}

}  // namespace

// What one request task works with.
struct Client::RequestContext {
  std::shared_ptr<const Executor> executor;
  std::shared_ptr<PtyManager> pty;
  asio::thread_pool& pool;
  std::shared_ptr<LargeAnswers> large;
};

namespace {

// Runs one request and queues its answer. `hold` holds the message's bytes
// on entry; the answer's bytes are reserved before the handler makes it,
// and the hold goes with the answer into the queue.
asio::awaitable<void> request_task(std::shared_ptr<Client::RequestContext> ctx, Request request,
                                   std::shared_ptr<Outbound> out, BudgetHold hold) {
  bool large = has_large_answer(request.type);
  std::shared_ptr<void> slot;
  if (large) {
    slot = co_await ctx->large->take();
    if (!slot) co_return;
  }
  if (std::size_t reserve = answer_reserve(request.type, large)) {
    if (!co_await hold.grow(reserve)) co_return;
  }
  Request head{request.id, request.type, json::Value()};
  Response response = co_await handle_request(
      Services{.executor = *ctx->executor, .pool = ctx->pool, .pty = ctx->pty.get(), .hold = &hold},
      std::move(request));
  auto encode = [&response, &head]() -> std::string {
    try {
      // Moved: a payload written as text becomes the answer in its own buffer.
      return encode_response(std::move(response));
    } catch (...) {
      // An answer too big to write is still answered.
      return encode_response(abnormal_end(head, 0, std::current_exception()));
    }
  };
  // An if, not a conditional operator: g++ 12 mishandles a co_await there.
  std::string text;
  if (large) {
    text = co_await offload(ctx->pool, std::move(encode));
  } else {
    text = encode();
  }
  slot.reset();
  co_await out->send(std::move(text), {}, std::move(hold));  // dropped when the connection is gone
}

void log_invalid(const std::string& description) {
  // The description can hold member names the server chose.
  logger("tovra_runner::client")->warn("Invalid message: {}", quote_cut(description, 1000));
}

}  // namespace

Client::Client(ClientSettings settings, ClientReport& report, asio::any_io_executor io,
               asio::thread_pool& pool)
    : settings_(std::move(settings)),
      report_(report),
      io_(io),
      pool_(pool),
      executor_(std::make_shared<const Executor>(settings_.work_dir)),
      budget_(std::make_shared<Budget>(io)),
      pty_(std::make_shared<PtyManager>(io, pool, settings_.work_dir, budget_.get())),
      shutdown_(std::make_shared<Latch>(io)),
      requests_(std::make_shared<RequestContext>(
          RequestContext{executor_, pty_, pool, std::make_shared<LargeAnswers>(io)})) {
  // After a burst the allocator's heaps keep what was freed: it goes back
  // to the system once the budget has drained.
  budget_->on_drained([&pool] { asio::post(pool, [] { release_free_memory(); }); });
  // The URL is made once, with the token: the settings need it no more.
  url_ = parse_server_url(settings_.url);
  if (url_) add_token(*url_, settings_.token);
  wipe(settings_.token);
}

Client::~Client() = default;

asio::awaitable<SessionEnd> Client::run() {
  auto url = parse_server_url(settings_.url);  // for the hints: the URL as entered
  const std::string scheme = url ? url->scheme : std::string();
  while (!shutdown_->is_set()) {
    status_ = status::Connecting{};
    AttemptEnd attempt = co_await connect_and_serve();
    AfterAttempt next = after_attempt(attempt, shutdown_->is_set(), scheme, hinted_);
    if (next.status) status_ = std::move(*next.status);
    for (const Said& said : next.say) {
      switch (said.what) {
        case Said::What::kConnectionLost:
          report_.connection_lost(said.text);
          break;
        case Said::What::kHint:
          report_.hint(said.text);
          break;
        case Said::What::kReconnecting:
          report_.reconnecting();
          break;
        case Said::What::kReplaced:
          report_.replaced();
          break;
        case Said::What::kServerClosed:
          report_.server_closed(said.text);
          break;
      }
    }
    if (next.end) co_return *next.end;
    if (!co_await reconnector_.wait(*shutdown_)) break;
  }
  co_return SessionEnd::kStopped;
}

asio::awaitable<void> Client::end_children() {
  std::vector<int> signalled;
  for (int pid : pty_->program_pids()) {
    auto tree = signal_process_tree(pid, SIGHUP);
    signalled.insert(signalled.end(), tree.begin(), tree.end());
  }
  for (int pid : running_commands()) {
    auto tree = signal_process_tree(pid, SIGTERM);
    signalled.insert(signalled.end(), tree.begin(), tree.end());
  }
  if (signalled.empty()) co_return;
  asio::steady_timer grace(io_, std::chrono::milliseconds(300));
  co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
  // Those that ended left their own children behind: each is walked again.
  for (int pid : signalled) signal_process_tree(pid, SIGKILL);
}

// What one connection works with, from the opening handshake to the end
// of its teardown.
struct Client::Connection {
  Connection(asio::any_io_executor io, std::shared_ptr<WebSocket> socket,
             std::shared_ptr<Budget> budget)
      : ws(std::move(socket)),
        out(std::make_shared<Outbound>(io, std::move(budget))),
        stop(std::make_shared<Latch>(io)),
        writer_done(std::make_shared<Latch>(io)),
        tasks(io) {}
  std::shared_ptr<WebSocket> ws;
  std::shared_ptr<Outbound> out;
  std::shared_ptr<LinkState> link = std::make_shared<LinkState>();
  std::shared_ptr<Latch> stop;  // set at teardown: the tasks wind down
  std::shared_ptr<Latch> writer_done;
  // The writer, pinger, forwarder and the loop's watchdogs; never the
  // request tasks, which run to their end.
  TaskGroup tasks;
  std::optional<WsMessage> closed_by_server;  // its close frame, answered at teardown
  std::optional<std::string> server_close;    // how it closed, for the user
};

asio::awaitable<AttemptEnd> Client::connect_and_serve() {
  Result<ServerUrl> url = url_;
  if (!url) co_return connection_error(fmt::format("invalid URL: {}", url.error()));

  // Dial, bounded in time and cut short by the shutdown signal.
  asio::steady_timer deadline(io_, kDialTimeout);
  auto dialled = co_await (WebSocket::connect(std::move(*url)) ||
                           deadline.async_wait(asio::use_awaitable) || shutdown_->wait());
  if (dialled.index() == 2) co_return connection_error("dial failed: interrupted");
  if (dialled.index() == 1) {
    co_return connection_error(
        fmt::format("dial failed: timed out after {}s", kDialTimeout.count()));
  }
  auto& connected = std::get<0>(dialled);
  if (!connected) co_return connection_error(fmt::format("dial failed: {}", connected.error()));
  co_return co_await serve(std::move(*connected));
}

asio::awaitable<AttemptEnd> Client::serve(std::shared_ptr<WebSocket> ws) {
  Connection conn(io_, std::move(ws), budget_);
  conn.tasks.spawn(writer(conn.ws, conn.out, conn.link, conn.writer_done));

  // The handshake message.
  asio::steady_timer deadline(io_, kHandshakeTimeout);
  auto first =
      co_await (conn.ws->read() || deadline.async_wait(asio::use_awaitable) || shutdown_->wait());
  // Before serving, a failure sends no close frame.
  std::optional<ClientError> refused;
  if (first.index() == 1) {
    refused =
        ClientError{ClientError::Kind::kConnection,
                    fmt::format("no handshake message within {}s", kHandshakeTimeout.count())};
  } else if (first.index() == 0) {
    auto& msg = std::get<0>(first);
    if (!msg) {
      refused =
          ClientError{ClientError::Kind::kConnection, fmt::format("read error: {}", msg.error())};
    } else if (msg->kind != WsMessage::Kind::kText) {
      refused = ClientError{ClientError::Kind::kConnection, "unexpected message type"};
    }
  }
  if (refused || first.index() == 2) {
    co_await teardown(conn, false);
    if (refused) co_return attempt_failed(std::move(*refused));
    co_return AttemptEnd{};
  }
  auto hello = json::parse(std::get<0>(first)->data);
  const json::Value* type = hello ? hello->find("type") : nullptr;
  if (!hello) {
    refused = ClientError{ClientError::Kind::kConnection,
                          fmt::format("invalid json: {}", hello.error().to_string())};
  } else if (!type || !type->is_string() || type->as_string() != "connected") {
    refused = ClientError{
        ClientError::Kind::kConnection,
        fmt::format("unexpected first message: {}",
                    escape_control(json::write(type ? *type : json::Value("unknown"))))};
  }
  if (refused) {
    co_await teardown(conn, false);
    co_return attempt_failed(std::move(*refused));
  }
  const json::Value* id = hello->find("runner_id");
  std::string runner_id = id && id->is_string() ? id->as_string() : "unknown";

  report_.connected(runner_id);
  status_ = status::Connected{runner_id};
  reconnector_.reset();

  // The kept status, or a probe on the desktop's thread that gives up after
  // kProbeDeadline. (Not awaited inside the braces: g++ 12 frees such a
  // temporary twice.)
  ComputerStatusPayload computer = co_await runner_computer().status();
  InfoPayload info{os_arch(), settings_.work_dir, pty_->list_sessions(), std::move(computer)};
  co_await conn.out->send(json::write(make_event("info", record::encode(info))));

  conn.tasks.spawn(
      pinger(conn.ws, conn.out, conn.link, settings_.ping_interval, shutdown_, conn.stop));
  conn.tasks.spawn(forward_pty_events(pty_, conn.out, conn.stop));

  Attempt outcome = co_await message_loop(conn);
  co_await teardown(conn, true);
  AttemptEnd end;
  end.outcome = std::move(outcome);
  end.server_close = std::move(conn.server_close);
  co_return end;
}

// Ends the connection's tasks in an order that loses nothing: the close
// frame (when `say_goodbye`) is the last thing the writer sends, and what
// the forwarder took but the writer did not send goes back to the terminal
// queue only once the writer can send nothing more.
asio::awaitable<void> Client::teardown(Connection& conn, bool say_goodbye) {
  conn.stop->set();
  if (say_goodbye) {
    // Queued answers are dropped; the close goes out, an echo of the
    // server's when it closed. A writer stuck on a full socket has a
    // second before the socket is closed under it.
    auto close = conn.closed_by_server ? conn.ws->close_reply(*conn.closed_by_server)
                                       : conn.ws->close_frame();
    std::optional<ws::WireFrame> last;
    if (close && *close) last = std::move(**close);
    conn.out->finish(std::move(last));
    asio::steady_timer grace(io_, std::chrono::seconds(1));
    co_await (conn.writer_done->wait() || grace.async_wait(asio::use_awaitable));
  } else {
    conn.out->close();
  }
  conn.ws->abort();
  conn.tasks.cancel();
  co_await conn.tasks.wait();
  auto back = pty_->take_back();
  if (back.events > 0) {
    logger("tovra_runner::executor::pty")
        ->info(
            "{} terminal events ({} bytes of output) not written: they go out over the next "
            "connection",
            back.events, back.bytes);
  }
}

asio::awaitable<Attempt> Client::message_loop(Connection& conn) {
  auto& ws = conn.ws;
  auto& out = conn.out;
  // The shutdown signal ends the outstanding read; racing every read
  // against it would cost more than the read itself.
  ws->arm_read_cancel();
  auto watch = [](std::shared_ptr<WebSocket> ws, std::shared_ptr<Latch> shutdown,
                  std::shared_ptr<Latch> stop) -> asio::awaitable<void> {
    co_await (shutdown->wait() || stop->wait());
    if (shutdown->is_set()) ws->cancel_read();
  };
  conn.tasks.spawn(watch(ws, shutdown_, conn.stop));
  auto limit = kUnansweredPings * settings_.ping_interval;
  auto gone = std::make_shared<bool>(false);
  conn.tasks.spawn(watchdog(ws, out, conn.link, limit, gone, conn.stop));
  auto order = std::make_shared<InOrder>();

  while (true) {
    if (budget_->full() && !out->closed()) {
      // Nothing more is read until the budget has room: the server's
      // messages wait in the socket meanwhile.
      co_await (budget_->room() || out->wake().until([&out] { return out->closed(); }) ||
                shutdown_->wait());
      if (shutdown_->is_set()) co_return Attempt{};
    }
    auto msg = co_await ws->read();
    if (shutdown_->is_set()) co_return Attempt{};
    if (*gone) {
      co_return read_error(fmt::format("no answer from the server for {}", seconds_text(limit)));
    }
    if (!msg) co_return read_error(std::move(msg.error()));
    switch (msg->kind) {
      case WsMessage::Kind::kClose:
        conn.closed_by_server = *msg;
        if (msg->close_code == 4002) {
          co_return tl::unexpected(ClientError{ClientError::Kind::kReplaced, {}});
        }
        conn.server_close = describe_server_close(msg->close_code, msg->data);
        co_return Attempt{};
      case WsMessage::Kind::kPing:
        // Answered ahead of everything queued. (Without random bytes for
        // its mask there is no answer; nothing else can be sent either.)
        if (auto pong = ws->pong_for(*msg)) out->send_priority(std::move(*pong));
        continue;
      case WsMessage::Kind::kText:
        break;
      default:
        continue;  // binary and pong frames
    }
    BudgetHold hold(*budget_, msg->data.size());
    if (msg->data.size() >= kLargeMessage) {
      // Decoded on the pool; what comes after it waits its turn.
      order->push(InOrder::Item{std::move(msg->data), std::nullopt, std::move(hold)});
      if (!order->running) start_in_order(order, out);
      continue;
    }
    auto request = decode_request(msg->data);
    if (!request) {
      log_invalid(request.error());
      continue;
    }
    if (request->type == "ping") {
      out->send_priority(keepalive_text("pong"));
    } else if (request->type == "pong") {
      continue;
    } else if (order->running) {
      order->push(InOrder::Item{{}, std::move(*request), std::move(hold)});
    } else {
      start_request(std::move(*request), out, std::move(hold));
    }
  }
}

void Client::start_request(Request request, std::shared_ptr<Outbound> out, BudgetHold hold) {
  asio::co_spawn(io_, request_task(requests_, std::move(request), std::move(out), std::move(hold)),
                 asio::detached);
}

// Starts the requests behind a large message in the order they came: each
// large one is decoded on the pool while the loop reads on, and the
// requests are started one after another once decoded, so that requests to
// one terminal take effect in the order they were sent.
void Client::start_in_order(std::shared_ptr<InOrder> order, std::shared_ptr<Outbound> out) {
  order->running = true;
  auto task = [](std::shared_ptr<RequestContext> ctx, std::shared_ptr<InOrder> order,
                 std::shared_ptr<Outbound> out) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (!order->items.empty()) {
      InOrder::Item item = std::move(order->items.front());
      order->items.pop_front();
      if (!item.request) {
        auto decode = [text = std::move(item.text)]() mutable {
          auto r = decode_request(text);
          std::string().swap(text);
          return r;
        };  // named first: see offload()
        auto request = co_await offload(ctx->pool, std::move(decode));
        if (!request) {
          log_invalid(request.error());
          continue;
        }
        if (request->type == "ping") {
          out->send_priority(keepalive_text("pong"));
          continue;
        }
        if (request->type == "pong") continue;
        item.request = std::move(*request);
      }
      asio::co_spawn(ex, request_task(ctx, std::move(*item.request), out, std::move(item.hold)),
                     asio::detached);
    }
    order->running = false;
  };
  asio::co_spawn(io_, task(requests_, std::move(order), std::move(out)), asio::detached);
}

}  // namespace tovra
