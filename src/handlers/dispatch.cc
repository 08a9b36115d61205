#include "handlers/dispatch.h"

#include <fmt/format.h>

#include "core/offload.h"
#include "core/record.h"
#include "handlers/answers.h"

namespace tovra {
namespace {

constexpr std::uint64_t kDefaultTimeoutSeconds = 300;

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

// Decodes the payload into R and calls `fn(R)`, which yields Result<Value>.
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

// The blocking handlers, run on the pool.
Response handle_blocking(const Executor& ex, Request& req) {
  const std::string& t = req.type;
  if (t == "read_file") {
    return decode_then<FilePayload>(req, [&](FilePayload p) -> Result<Value> {
      auto r = ex.read_file(p.path);
      if (!r) return fail(std::move(r.error()));
      return record::encode(FileResult{std::move(*r), std::nullopt});
    });
  }
  if (t == "write_file") {
    return decode_then<FilePayload>(req, [&](FilePayload p) -> Result<Value> {
      auto r = ex.write_file(p.path, p.content ? std::string_view(*p.content) : "");
      if (!r) return fail(std::move(r.error()));
      return Value(json::Object{});
    });
  }
  if (t == "read_file_bytes") {
    return decode_then<FilePayload>(req, [&](FilePayload p) -> Result<Value> {
      auto r = ex.read_file_bytes(p.path);
      if (!r) return fail(std::move(r.error()));
      return record::encode(FileResult{std::nullopt, std::move(*r)});
    });
  }
  if (t == "write_file_bytes") {
    return decode_then<FilePayload>(req, [&](FilePayload p) -> Result<Value> {
      auto r = ex.write_file_bytes(p.path, p.data ? std::string_view(*p.data) : "");
      if (!r) return fail(std::move(r.error()));
      return Value(json::Object{});
    });
  }
  if (t == "list_files") {
    return decode_then_text<ListFilesPayload>(
        req, [&](ListFilesPayload p) { return list_files_answer(ex, p.path); });
  }
  if (t == "find_files") {
    return decode_then_text<FindFilesPayload>(
        req, [&](FindFilesPayload p) { return find_files_answer(ex, p.root, p.pattern); });
  }
  // search_in_files
  return decode_then_text<SearchPayload>(req, [&](SearchPayload p) {
    std::optional<std::string_view> include;
    if (p.include) include = *p.include;
    return search_in_files_answer(ex, p.root, p.pattern, include);
  });
}

bool is_blocking(std::string_view t) {
  return t == "read_file" || t == "write_file" || t == "read_file_bytes" ||
         t == "write_file_bytes" || t == "list_files" || t == "find_files" ||
         t == "search_in_files";
}

// Request types served by parts of the runner that this build does not
// have yet: the payload is still checked, then the request fails plainly.
template <class R>
Response not_available(const Request& req) {
  auto payload = record::decode<R>(req.payload);
  if (!payload) return failure(req, std::move(payload.error()));
  return failure(req, fmt::format("{} is not available in this runner", req.type));
}

}  // namespace

bool has_large_answer(std::string_view type) {
  return type == "read_file" || type == "read_file_bytes" || type == "search_in_files" ||
         type == "find_files" || type == "list_files";
}

boost::asio::awaitable<Response> handle_request(const Executor& executor,
                                                boost::asio::thread_pool& pool, Request req) {
  const std::string& t = req.type;
  if (is_blocking(t)) {
    // Named first: g++ 12 destroys a closure that is created as an argument
    // inside a coroutine twice.
    auto job = [&executor, req = std::move(req)]() mutable {
      return handle_blocking(executor, req);
    };
    co_return co_await offload(pool, std::move(job));
  }
  if (t == "exec") {
    auto payload = record::decode<ExecPayload>(req.payload);
    if (!payload) co_return failure(req, std::move(payload.error()));
    ExecResult r = co_await executor.exec(pool, std::move(payload->command), std::move(payload->cwd),
                                          payload->timeout.value_or(kDefaultTimeoutSeconds));
    co_return success(req, record::encode(r));
  }
  if (t == "pty_create") co_return not_available<PtyCreatePayload>(req);
  if (t == "pty_input") co_return not_available<PtyInputPayload>(req);
  if (t == "pty_resize") co_return not_available<PtyResizePayload>(req);
  if (t == "pty_close") co_return not_available<PtyClosePayload>(req);
  if (t == "computer_action") co_return not_available<ComputerActionPayload>(req);
  if (t == "computer_status") {
    co_return failure(req, "computer_status is not available in this runner");
  }
  co_return failure(req, fmt::format("unknown request type: {}", t));
}

}  // namespace tovra
