#include "handlers/dispatch.h"

#include <fmt/format.h>

#include "core/offload.h"
#include "core/record.h"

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

Value file_info_list(std::vector<FileInfoResult> files) {
  json::Array out;
  out.reserve(files.size());
  for (auto& f : files) out.push_back(record::encode(f));
  return Value(json::Object{{"files", Value(std::move(out))}});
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
    return decode_then<ListFilesPayload>(req, [&](ListFilesPayload p) -> Result<Value> {
      auto r = ex.list_files(p.path);
      if (!r) return fail(std::move(r.error()));
      return file_info_list(std::move(*r));
    });
  }
  if (t == "find_files") {
    return decode_then<FindFilesPayload>(req, [&](FindFilesPayload p) -> Result<Value> {
      auto r = ex.find_files(p.root, p.pattern);
      if (!r) return fail(std::move(r.error()));
      json::Array files;
      files.reserve(r->size());
      for (auto& f : *r) files.emplace_back(std::move(f));
      return Value(json::Object{{"files", Value(std::move(files))}});
    });
  }
  // search_in_files
  return decode_then<SearchPayload>(req, [&](SearchPayload p) -> Result<Value> {
    std::optional<std::string_view> include;
    if (p.include) include = *p.include;
    auto r = ex.search_in_files(p.root, p.pattern, include);
    if (!r) return fail(std::move(r.error()));
    json::Array matches;
    matches.reserve(r->size());
    for (auto& m : *r) matches.push_back(record::encode(m));
    return Value(json::Object{{"matches", Value(std::move(matches))}});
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
