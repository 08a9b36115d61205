#pragma once

// The Executor holds the work directory and serves the command, file and
// search requests. One instance is built with the connection client and
// shared read-only by every request task; it is never written after
// construction, so any thread may call it.
//
// The file and search operations are synchronous and may block: the
// dispatcher runs them on the blocking pool. `exec` is a coroutine for the
// I/O executor and never blocks a thread while the child runs.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/protocol.h"
#include "handlers/confine.h"

namespace tovra {

class BudgetHold;

class Executor {
 public:
  explicit Executor(std::string work_dir);

  const std::string& work_dir() const { return work_dir_; }

  // Turns a request path into the path it names, refusing every path that
  // leads outside the work directory:
  // "path \"../x\" is outside the working directory". A check only: the
  // operations reach their files through `confinement()` (handlers/
  // confine.h), never by a name checked here.
  Result<std::string> resolve_path(std::string_view input) const;

  const Confinement& confinement() const { return confine_; }

  Result<std::string> read_file(std::string_view path) const;
  Result<void> write_file(std::string_view path, std::string_view content) const;
  Result<std::string> read_file_bytes(std::string_view path) const;  // base64
  // Appends the base64 text to `out`, sized once for it and `room` more
  // bytes; the file is read piece by piece, never held whole. On failure
  // `out` may hold part of the text.
  Result<void> read_file_bytes_to(std::string_view path, std::string& out,
                                  std::size_t room) const;
  Result<void> write_file_bytes(std::string_view path, std::string_view data) const;
  Result<std::vector<FileInfoResult>> list_files(std::string_view path) const;
  // The same entries handed to `each` one by one as the directory is read,
  // so that a huge directory is never held as a list.
  Result<void> list_files_each(std::string_view path,
                               const std::function<void(FileInfoResult&&)>& each) const;

  // The searches use `workers` threads (walk_workers() unless told);
  // their answer is the same for any number.
  Result<std::vector<std::string>> find_files(std::string_view root, std::string_view pattern,
                                              unsigned workers = 0) const;
  Result<std::vector<SearchMatchResult>> search_in_files(std::string_view root,
                                                         std::string_view pattern,
                                                         std::optional<std::string_view> include,
                                                         unsigned workers = 0) const;

  // Runs `sh -c command`, starting it from a thread of `pool`; always
  // yields a result (failures are inside it). When given, `hold` grows by
  // the output's size as encoded in the answer before each read of it:
  // while the budget has no room the pipes are not read, and the command
  // waits on its writes.
  boost::asio::awaitable<ExecResult> exec(boost::asio::thread_pool& pool, std::string command,
                                          std::optional<std::string> cwd,
                                          std::uint64_t timeout_seconds,
                                          BudgetHold* hold = nullptr) const;

 private:
  std::string work_dir_;
  Confinement confine_;
};

// The commands started by exec() in this process that have not been
// reaped yet (those past their time limit included), by pid. Any thread.
std::vector<int> running_commands();

// The failure text for `input` that `failure` kept from being opened:
// the outside text, or "{context}: {system error}" (the system error alone
// without a context).
std::string path_failure_text(std::string_view input, const PathFailure& failure,
                              std::string_view context);

// Joins a request path with a relative one: "a" + "b" = "a/b", "a/" + "b" =
// "a/b", "" + "b" = "b".
std::string join_path(std::string_view base, std::string_view rel);

}  // namespace tovra
