#include "handlers/dispatch.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <new>
#include <optional>

#include "computer/computer_request.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/offload.h"
#include "core/record.h"
#include "handlers/answers.h"
#include "handlers/request_log.h"
#include "terminal/pty.h"

namespace tovra {
namespace {

constexpr std::uint64_t kDefaultTimeoutSeconds = 300;

using boost::asio::awaitable;
using json::Value;

Response success(const Request& req, Value payload) {
  return Response{req.id, req.type + "_result", true, std::move(payload)};
}

Response failure(const Request& req, std::string text) {
  return Response{req.id, req.type + "_result", false, error_object(std::move(text))};
}

template <class T>
Response wrap(const Request& req, Result<T> r) {
  if (!r) return failure(req, std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return success(req, Value(json::Object{}));
  } else {
    return success(req, std::move(*r));
  }
}

// Decodes the payload into R and calls `fn(R)`, which yields a Result.
template <class R, class F>
Response decode_then(Request& req, F&& fn) {
  // Moving lets a large payload's strings pass into the record uncopied.
  auto payload = record::decode<R>(std::move(req.payload));
  req.payload = Value();
  if (!payload) return failure(req, std::move(payload.error()));
  return wrap(req, fn(std::move(*payload)));
}

// For handlers that write their payload as JSON text (handlers/answers.h).
template <class R, class F>
Response decode_then_text(Request& req, F&& fn) {
  auto payload = record::decode<R>(std::move(req.payload));
  req.payload = Value();
  if (!payload) return failure(req, std::move(payload.error()));
  Result<std::string> text = fn(std::move(*payload));
  if (!text) return failure(req, std::move(text.error()));
  Response r = success(req, Value());
  r.payload_text = std::move(*text);
  return r;
}

// ---- Handlers that block: they run on the pool -----------------------------

Response read_file(const Executor& ex, Request& req) {
  return decode_then<FilePayload>(req, [&](FilePayload p) -> Result<Value> {
    auto r = ex.read_file(p.path);
    if (!r) return fail(std::move(r.error()));
    return record::encode(FileResult{std::move(*r), std::nullopt});
  });
}

Response write_file(const Executor& ex, Request& req) {
  return decode_then<FilePayload>(req, [&](FilePayload p) {
    return ex.write_file(p.path, p.content ? std::string_view(*p.content) : "");
  });
}

// The answer's text is the file's base64 text with a few bytes around it,
// built in one buffer that also has room for the envelope
// (encode_response), so that the answer costs about its own size.
Response read_file_bytes(const Executor& ex, Request& req) {
  std::size_t room = 6 * req.id.size() + req.type.size() + 64;  // the id may be \u-escaped
  return decode_then_text<FilePayload>(req, [&](FilePayload p) -> Result<std::string> {
    std::string text = R"({"data":")";
    auto r = ex.read_file_bytes_to(p.path, text, room);
    if (!r) return fail(std::move(r.error()));
    text += R"("})";
    return text;
  });
}

Response write_file_bytes(const Executor& ex, Request& req) {
  return decode_then<FilePayload>(req, [&](FilePayload p) {
    return ex.write_file_bytes(p.path, p.data ? std::string_view(*p.data) : "");
  });
}

Response list_files(const Executor& ex, Request& req) {
  return decode_then_text<ListFilesPayload>(
      req, [&](ListFilesPayload p) { return list_files_answer(ex, p.path); });
}

Response find_files(const Executor& ex, Request& req) {
  return decode_then_text<FindFilesPayload>(
      req, [&](FindFilesPayload p) { return find_files_answer(ex, p.root, p.pattern); });
}

Response search_in_files(const Executor& ex, Request& req) {
  return decode_then_text<SearchPayload>(req, [&](SearchPayload p) {
    std::optional<std::string_view> include;
    if (p.include) include = *p.include;
    return search_in_files_answer(ex, p.root, p.pattern, include);
  });
}

template <Response (*Fn)(const Executor&, Request&)>
awaitable<Response> on_pool(const Services& s, Request req) {
  // Named first: g++ 12 destroys a closure that is created as an argument
  // inside a coroutine twice.
  auto job = [&ex = s.executor, req = std::move(req)]() mutable { return Fn(ex, req); };
  co_return co_await offload(s.pool, std::move(job));
}

// ---- Handlers that wait without a thread -----------------------------------

awaitable<Response> exec(const Services& s, Request req) {
  auto payload = record::decode<ExecPayload>(req.payload);
  if (!payload) co_return failure(req, std::move(payload.error()));
  ExecResult r =
      co_await s.executor.exec(s.pool, std::move(payload->command), std::move(payload->cwd),
                               payload->timeout.value_or(kDefaultTimeoutSeconds), s.hold);
  co_return success(req, record::encode(r));
}

// Request types served by parts of the runner that this build does not
// have yet: the payload is still checked, then the request fails plainly.
template <class R>
awaitable<Response> not_available(const Services&, Request req) {
  auto payload = record::decode<R>(req.payload);
  if (!payload) co_return failure(req, std::move(payload.error()));
  co_return failure(req, fmt::format("{} is not available in this runner", req.type));
}

// ---- Computer use: probes and actions run on the desktop's own thread -------

ComputerService& computer_of(const Services& s) {
  return s.computer ? *s.computer : runner_computer();
}

// The request's payload is not read: this request always succeeds.
awaitable<Response> computer_status(const Services& s, Request req) {
  ComputerStatusPayload status = co_await computer_of(s).status();
  co_return success(req, record::encode(std::move(status)));
}

awaitable<Response> computer_action(const Services& s, Request req) {
  auto payload = record::decode<ComputerActionPayload>(std::move(req.payload));
  if (!payload) co_return failure(req, std::move(payload.error()));
  auto r = co_await computer_of(s).perform(std::move(*payload));
  if (!r) co_return failure(req, std::move(r.error()));
  Response out = success(req, json::Value());
  out.payload_text = std::move(r->payload_text);  // encoded by the action's last step
  co_return out;
}

// Terminal requests, answered by the PtyManager on the I/O thread.
template <class R, auto Op>
awaitable<Response> on_pty(const Services& s, Request req) {
  if (!s.pty) co_return co_await not_available<R>(s, std::move(req));
  auto payload = record::decode<R>(req.payload);
  if (!payload) co_return failure(req, std::move(payload.error()));
  co_return wrap(req, co_await Op(*s.pty, std::move(*payload)));
}

awaitable<Result<void>> pty_create(PtyManager& pty, PtyCreatePayload p) {
  return pty.create(std::move(p));
}
awaitable<Result<void>> pty_input(PtyManager& pty, PtyInputPayload p) {
  return pty.input(std::move(p.session_id), std::move(p.data));
}
awaitable<Result<void>> pty_resize(PtyManager& pty, PtyResizePayload p) {
  co_return pty.resize(p.session_id, p.cols, p.rows);
}
awaitable<Result<void>> pty_close(PtyManager& pty, PtyClosePayload p) {
  return pty.close(std::move(p.session_id));
}

// ---- The table ---------------------------------------------------------------

struct Route {
  std::string_view type;
  awaitable<Response> (*handle)(const Services&, Request);
  bool large_answer;  // encode the answer off the I/O thread
  // What the route's system errors are prefixed with ("read file: ..."),
  // empty where they stand alone.
  std::string_view context = {};
};

constexpr std::array kRoutes{
    Route{"exec", exec, false},
    Route{"read_file", on_pool<read_file>, true, "read file"},
    Route{"write_file", on_pool<write_file>, false, "write file"},
    Route{"read_file_bytes", on_pool<read_file_bytes>, true, "read file"},
    Route{"write_file_bytes", on_pool<write_file_bytes>, false, "write file"},
    Route{"list_files", on_pool<list_files>, true, "list directory"},
    Route{"find_files", on_pool<find_files>, true},
    Route{"search_in_files", on_pool<search_in_files>, true},
    Route{"pty_create", on_pty<PtyCreatePayload, pty_create>, false},
    Route{"pty_input", on_pty<PtyInputPayload, pty_input>, false},
    Route{"pty_resize", on_pty<PtyResizePayload, pty_resize>, false},
    Route{"pty_close", on_pty<PtyClosePayload, pty_close>, false},
    Route{"computer_status", computer_status, false},
    Route{"computer_action", computer_action, false},  // encoded by the action
};

const Route* find_route(std::string_view type) {
  for (const Route& r : kRoutes) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

std::atomic<std::uint64_t> next_task{1};

}  // namespace

bool has_large_answer(std::string_view type) {
  const Route* r = find_route(type);
  return r && r->large_answer;
}

Response abnormal_end(const Request& request, std::uint64_t task, std::exception_ptr error) {
  std::string message;
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::bad_alloc&) {
    // Out of memory is the system's answer like any other.
    const Route* route = find_route(request.type);
    std::string_view context = route ? route->context : std::string_view();
    return failure(request, context.empty() ? os_error_text(ENOMEM) : os_error(context, ENOMEM));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      return failure(request, fmt::format("task {} was cancelled", task));
    }
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  if (message.empty()) return failure(request, fmt::format("task {} panicked", task));
  return failure(request, fmt::format("task {} panicked with message {}", task,
                                      json::write(Value(std::move(message)))));
}

namespace {

awaitable<Response> dispatch(const Services& services, Request req) {
  const Route* route = find_route(req.type);
  if (!route) co_return failure(req, fmt::format("unknown request type: {}", req.type));
  std::uint64_t task = next_task.fetch_add(1, std::memory_order_relaxed);
  // What the handler needs to answer if it ends abnormally.
  Request head{req.id, req.type, Value()};
  std::exception_ptr error;
  std::optional<Response> response;
  // Not `co_return co_await` inside the try: g++ 12 mishandles it.
  try {
    response = co_await route->handle(services, std::move(req));
  } catch (...) {
    error = std::current_exception();
  }
  if (response) co_return std::move(*response);
  co_return abnormal_end(head, task, std::move(error));
}

const std::shared_ptr<spdlog::logger>& request_logger() {
  static const std::shared_ptr<spdlog::logger> log = logger(kRequestLogTarget);
  return log;
}

}  // namespace

awaitable<Response> handle_request(const Services& services, Request req) {
  const auto& log = request_logger();
  if (!log->should_log(spdlog::level::info)) co_return co_await dispatch(services, std::move(req));
  // Only the cut forms are kept: a large id or type is not copied.
  std::string head = request_log_head(req.id, req.type);
  std::string summary = request_summary(req.type, req.payload);
  auto start = std::chrono::steady_clock::now();
  Response response = co_await dispatch(services, std::move(req));
  log->info("{}",
            request_log_line(head, summary, response, std::chrono::steady_clock::now() - start));
  co_return response;
}

}  // namespace tovra
