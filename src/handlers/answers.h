#pragma once

// The payloads of the answers that grow with what they list: list_files,
// find_files and search_in_files. Each is written straight to its compact
// JSON text (for Response::payload_text), entry by entry, with no JSON value
// of the whole list in between: a listing of 100,000 files costs about the
// size of its text, not several times that.
//
// Blocking (they walk and read the file system): call from the pool. The
// failure texts are the Executor's.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "handlers/executor.h"

namespace tovra {

// {"files":[{"is_dir":..,"name":..,"path":..,"size":..},...]}
Result<std::string> list_files_answer(const Executor& ex, std::string_view path);

// {"files":["path",...]}
Result<std::string> find_files_answer(const Executor& ex, std::string_view root,
                                      std::string_view pattern);

// {"matches":[{"content":..,"file":..,"line":..},...]}
Result<std::string> search_in_files_answer(const Executor& ex, std::string_view root,
                                           std::string_view pattern,
                                           std::optional<std::string_view> include);

}  // namespace tovra
