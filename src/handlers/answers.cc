#include "handlers/answers.h"

#include <utility>
#include <vector>

#include "core/json.h"
#include "core/protocol.h"

namespace tovra {
namespace {

// Appends one entry of a list: a comma before every entry but the first.
class ListWriter {
 public:
  // Starts `{"key":[`.
  explicit ListWriter(std::string_view key) {
    out_ = "{";
    json::write_string(out_, key);
    out_ += ":[";
  }
  std::string& next() {
    if (!first_) out_ += ',';
    first_ = false;
    return out_;
  }
  // Ends the list and the object; yields the text.
  std::string finish() && {
    out_ += "]}";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

Result<std::string> list_files_answer(const Executor& ex, std::string_view path) {
  ListWriter list("files");
  auto listed = ex.list_files_each(
      path, [&](FileInfoResult&& f) { json::write_to(list.next(), record::encode(f)); });
  if (!listed) return fail(std::move(listed.error()));
  return std::move(list).finish();
}

Result<std::string> find_files_answer(const Executor& ex, std::string_view root,
                                      std::string_view pattern) {
  auto found = ex.find_files(root, pattern);
  if (!found) return fail(std::move(found.error()));
  ListWriter list("files");
  for (const auto& path : *found) json::write_string(list.next(), path);
  return std::move(list).finish();
}

Result<std::string> search_in_files_answer(const Executor& ex, std::string_view root,
                                           std::string_view pattern,
                                           std::optional<std::string_view> include) {
  auto found = ex.search_in_files(root, pattern, include);
  if (!found) return fail(std::move(found.error()));
  ListWriter list("matches");
  for (const auto& m : *found) json::write_to(list.next(), record::encode(m));
  return std::move(list).finish();
}

}  // namespace tovra
