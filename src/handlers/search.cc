// "find_files" and "search_in_files": a walk of the tree below a root,
// glob matching on file names, and a regular-expression search over the
// lines of each file, on several workers with the one-thread walk's answer
// (handlers/ordered_walk.h). Each worker has a searcher of its own.
//
// A file is read whole into one buffer, reused from file to file, and
// searched in one pass; only a line that holds a candidate is cut out,
// checked as UTF-8, matched on its own and given its number. Files larger
// than expected (a symbolic link's target, a file still growing) are read
// in windows of whole lines instead, so memory follows the longest line; a
// line over the size limit ends the search of its file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "core/glob.h"
#include "core/utf8.h"
#include "handlers/executor.h"
#include "handlers/ordered_walk.h"
#include "handlers/regex.h"
#include "handlers/stop.h"
#include "handlers/walk.h"

namespace tovra {
namespace {

constexpr std::size_t kMaxPaths = 1000;
constexpr std::size_t kMaxMatches = 200;
constexpr std::uint64_t kMaxFileSize = 10 * 1024 * 1024;
constexpr std::size_t kMaxContent = 500;
// Files are read in pieces of this size into one buffer per worker, which
// then stays in the processor's cache; it grows only for a longer line.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::uint64_t kMinHandOn = 32 * 1024;
// Candidate lines per file that may fail to match before the search of that
// file stops looking for the pattern's required text first.
constexpr std::size_t kMaxMisses = 64;

std::string result_path(std::string_view root, std::string_view rel) {
  // A root naming a file is reported as given.
  if (rel.empty()) return utf8_lossy(root);
  return utf8_lossy(join_path(root, rel));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// First code point of well-formed UTF-8 and its length.
char32_t first_char(std::string_view s, std::size_t* len) {
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  *len = n;
  return c;
}

// Last code point of well-formed UTF-8 and its length.
char32_t last_char(std::string_view s, std::size_t* len) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return first_char(s.substr(start), len);
}

// The line trimmed of White_Space at both ends, cut to at most kMaxContent
// bytes on a character boundary with "..." after a cut.
std::string make_content(std::string_view line) {
  std::size_t len;
  while (!line.empty() && is_white_space(first_char(line, &len))) line.remove_prefix(len);
  while (!line.empty() && is_white_space(last_char(line, &len))) line.remove_suffix(len);
  if (line.size() <= kMaxContent) return std::string(line);
  std::size_t cut = kMaxContent;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  std::string out(line.substr(0, cut));
  out += "...";
  return out;
}

// Number of LF bytes in p[0, n), eight bytes at a time: each word marks
// its LF bytes with a 1 in that byte, and the marks are summed bytewise for
// up to 255 words before the bytes are added up (no popcount, which the
// baseline x86-64 target makes a library call).
std::uint64_t count_newlines(const char* p, std::size_t n) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kLf = 0x0A0A0A0A0A0A0A0AULL;
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
  std::uint64_t count = 0;
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t sums = 0;  // eight byte counters
    for (int k = 0; k < 255 && i + 8 <= n; ++k, i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= kLf;  // LF bytes become zero
      sums += ~(((w & kLow7) + kLow7) | w | kLow7) >> 7;
    }
    sums = (sums & kEvenBytes) + ((sums >> 8) & kEvenBytes);  // four 16-bit sums
    count += (sums * 0x0001000100010001ULL) >> 48;
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// The last LF in p[0, n), or nullptr.
const char* last_newline(const char* p, std::size_t n) {
  auto at = std::string_view(p, n).rfind('\n');
  return at == std::string_view::npos ? nullptr : p + at;
}

// Opens a walk entry for searching when it is, or leads to, a regular
// file within the size limit. Other kinds are skipped by type before any
// open, so a FIFO or a device is never opened; O_NONBLOCK covers an entry
// replaced in between. A symbolic link is followed only where the work
// directory's confinement admits its target, and it is followed from the
// root, by `root_text` (the request's root) and the entry's path below it:
// a link to a file outside, or to /proc/self/environ, yields nothing.
// Returns -1 to skip, with `*err` set when the open failed for want of
// descriptors or memory (the search cannot go on then).
int open_for_search(const Confinement& confine, int root, std::string_view root_text,
                    const WalkEntry& e, std::uint64_t* size, int* err) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd;
  *err = 0;
  if (e.type == DT_LNK) {
    auto opened = confine.open(root, join_path(root_text, e.rel_path), kFlags);
    if (!opened) {
      if (is_exhaustion(opened.error().err)) *err = opened.error().err;
      return -1;
    }
    fd = opened->release();
  } else if (e.type == DT_REG) {
    fd = ::openat(e.dir_fd, e.name, kFlags | O_NOFOLLOW);
  } else {
    return -1;
  }
  if (fd < 0) {
    if (is_exhaustion(errno)) *err = errno;
    return -1;
  }
  struct stat st;
  // The size limit applies to the entry's own size; a symbolic link's own
  // size (the length of its target's name) never comes near it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (e.type != DT_LNK && static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Whether a start that cannot be opened fails the request: when it is
// refused, too long, cannot be reached for want of descriptors or memory,
// or when the work directory itself cannot be opened (`root_err`, not
// ENOENT: a work directory that is a file). A missing or unreadable start,
// or one that is not a directory, is an empty walk or a single file.
bool start_fails(const PathFailure& f, int root_err) {
  return f.outside || f.err == ENAMETOOLONG || is_exhaustion(f.err) ||
         (root_err != 0 && root_err != ENOENT);
}

// Opens the walk's start beneath the work directory: the directory, or no
// descriptor when it is no directory or cannot be opened.
Result<UniqueFd> open_start(const Confinement& confine, int root, int root_err,
                            std::string_view root_text) {
  auto opened = confine.open(root, root_text, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (opened) return std::move(*opened);
  if (start_fails(opened.error(), root_err)) {
    return fail(path_failure_text(root_text, opened.error(), {}));
  }
  return UniqueFd();
}

// A start that is no directory is its own single entry (rel_path empty),
// found beneath the work directory; a missing one yields nothing. Yields
// 0, or the error of exhaustion met on the way.
int visit_alone(const Confinement& confine, int root, std::string_view root_text,
                const Walker::Visit& visit) {
  auto at = confine.locate(root, root_text);
  if (!at) return is_exhaustion(at.error().err) ? at.error().err : 0;
  if (is_exhaustion(at->missing_err)) return at->missing_err;
  // With a trailing "/" the start would have to be a directory.
  if (at->missing_err != 0 || at->name.empty() || at->dir_required) return 0;
  struct stat st;
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return is_exhaustion(errno) ? errno : 0;
  }
  if (S_ISDIR(st.st_mode)) return 0;
  // The name is the one the request gave, also when a link led elsewhere.
  std::string_view file_name = root_text.substr(root_text.rfind('/') + 1);
  visit(WalkEntry{at->dir.get(), at->name.c_str(), file_name, {}, dirent_type(st.st_mode)});
  return 0;
}

// Searches one file after another for one request, handing each match to
// a task of the walk until it wants no more.
class FileSearcher {
 public:
  explicit FileSearcher(const LineRegex& re) : re_(re) {}

  bool full() const { return full_; }

  // Reads `fd` (`size` bytes when it was opened) and hands its matching
  // lines to `sink`, naming them result_path(root, rel). A read error gives
  // up on the rest of the file. False once the sink wants no more.
  bool search(int fd, std::uint64_t size, std::string_view root, std::string_view rel,
              TaskSink& sink) {
    sink_ = &sink;
    full_ = false;
    search(fd, size, root, rel);
    return !full_;
  }

 private:
  void search(int fd, std::uint64_t size, std::string_view root, std::string_view rel) {
    root_ = root;
    rel_ = rel;
    path_.reset();
    line_no_ = 1;
    use_prefilter_ = true;
    misses_ = 0;
    if (capacity_ == 0) grow(kReadChunk, 0);
    std::size_t carry = 0;  // an incomplete line kept at the front
    std::uint64_t total = 0;
    while (true) {
      if (carry == capacity_) {
        // A line longer than the size limit can only be in a link's target
        // (whose size is not limited); memory stays within the limit, so
        // the rest of such a file is left out.
        if (capacity_ > kMaxFileSize) return;
        grow(std::min<std::size_t>(capacity_ * 2, kMaxFileSize + 1), carry);
      }
      std::size_t room = capacity_ - carry;
      ssize_t n;
      do {
        n = ::read(fd, buf_.get() + carry, room);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return;
      total += static_cast<std::uint64_t>(n);
      std::size_t len = carry + static_cast<std::size_t>(n);
      // A short read that completes the size seen at open is the end.
      bool eof = n == 0 || (total == size && static_cast<std::size_t>(n) < room);
      std::size_t end = len;
      if (!eof) {
        const char* lf = last_newline(buf_.get() + carry, static_cast<std::size_t>(n));
        if (lf == nullptr) {
          carry = len;
          continue;
        }
        end = static_cast<std::size_t>(lf - buf_.get()) + 1;
      }
      if (!scan(std::string_view(buf_.get(), end), eof) || eof) return;
      if (sink_->stopped()) {
        full_ = true;
        return;
      }
      carry = len - end;
      std::memmove(buf_.get(), buf_.get() + end, carry);
    }
  }

  void grow(std::size_t capacity, std::size_t keep) {
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (keep > 0) std::memcpy(bigger.get(), buf_.get(), keep);
    buf_ = std::move(bigger);
    capacity_ = capacity;
  }

  // Searches whole lines (the last one unterminated only at the end of
  // the file); false once the cap is reached.
  bool scan(std::string_view text, bool eof) {
    std::size_t pos = 0;      // a line start
    std::size_t counted = 0;  // line_no_ is the number of the line starting here
    while (true) {
      if (full()) return false;
      std::size_t hit = re_.find_candidate(text, pos, use_prefilter_);
      if (hit == std::string_view::npos) break;
      if (hit == text.size() && (hit == 0 || text[hit - 1] == '\n')) break;  // no line here
      std::size_t start = pos;
      if (const char* p = last_newline(text.data() + pos, hit - pos)) {
        start = static_cast<std::size_t>(p - text.data()) + 1;
      }
      const void* lf = std::memchr(text.data() + hit, '\n', text.size() - hit);
      std::size_t end =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
      line_no_ += count_newlines(text.data() + counted, start - counted);
      counted = start;
      std::string_view line = text.substr(start, end - start);
      if (lf != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (is_valid_utf8(line) && (re_.exact() || re_.matches_line(line))) {
        if (!path_) path_ = result_path(root_, rel_);
        if (!sink_->emit(SearchMatchResult{*path_, line_no_, make_content(line)})) full_ = true;
      } else if (++misses_ == kMaxMisses) {
        use_prefilter_ = false;  // the required text is common here: let RE2 scan
      }
      if (lf == nullptr) break;
      pos = end + 1;
    }
    if (!eof) line_no_ += count_newlines(text.data() + counted, text.size() - counted);
    return true;
  }

  const LineRegex& re_;
  TaskSink* sink_ = nullptr;
  bool full_ = false;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::string_view root_;
  std::string_view rel_;
  std::optional<std::string> path_;  // made at the file's first match
  std::uint64_t line_no_ = 1;
  bool use_prefilter_ = true;
  std::size_t misses_ = 0;  // candidate lines that did not match
};

Result<std::vector<SearchMatchResult>> walk_from(const Confinement& confine, int root,
                                                 std::string_view root_text, UniqueFd start,
                                                 std::size_t cap, unsigned workers,
                                                 const OrderedWalkJob& job) {
  auto alone = [&](const Walker::Visit& visit) {
    return visit_alone(confine, root, root_text, visit);
  };
  auto results = ordered_walk(start.release(), alone, cap, workers, job);
  if (!results) return fail(os_error_text(results.error()));
  return std::move(*results);
}

// The work directory's descriptor for a search, and why it could not be
// opened (0 when it could).
UniqueFd open_search_root(const Confinement& confine, int* root_err) {
  UniqueFd fd = confine.open_root();
  *root_err = fd.valid() ? 0 : errno;
  return fd;
}

}  // namespace

Result<std::vector<std::string>> Executor::find_files(std::string_view root,
                                                      std::string_view pattern,
                                                      unsigned workers) const {
  if (workers == 0) workers = walk_workers();
  int root_err;
  UniqueFd root_fd = open_search_root(confine_, &root_err);
  auto start = open_start(confine_, root_fd.get(), root_err, root);
  if (!start) return fail(start.error());
  auto glob = Glob::compile(pattern);
  if (!glob) return fail("invalid glob: " + glob.error());

  OrderedWalkJob job;
  job.entry = [&](TaskSink& sink, const WalkEntry& e) {
    if (!glob->matches(e.file_name)) return true;
    return sink.emit(SearchMatchResult{result_path(root, e.rel_path), 0, {}});
  };
  auto found = walk_from(confine_, root_fd.get(), root, std::move(*start), kMaxPaths, workers, job);
  if (!found) return fail(found.error());
  std::vector<std::string> paths;
  paths.reserve(found->size());
  for (auto& r : *found) paths.push_back(std::move(r.file));
  return paths;
}

Result<std::vector<SearchMatchResult>> Executor::search_in_files(
    std::string_view root, std::string_view pattern, std::optional<std::string_view> include,
    unsigned workers) const {
  if (workers == 0) workers = walk_workers();
  int root_err;
  UniqueFd root_fd = open_search_root(confine_, &root_err);
  auto start = open_start(confine_, root_fd.get(), root_err, root);
  if (!start) return fail(start.error());
  auto re = LineRegex::compile(pattern);
  if (!re) return fail(re.error());
  std::optional<Glob> filter;
  if (include && !include->empty()) {
    auto glob = Glob::compile(*include);
    if (!glob) return fail("invalid include glob: " + glob.error());
    filter = std::move(*glob);
  }

  // One searcher, and so one buffer, per worker.
  std::vector<std::unique_ptr<FileSearcher>> searchers(std::max(workers, 1u));
  auto searcher = [&](unsigned worker) -> FileSearcher& {
    auto& s = searchers[worker];
    if (!s) s = std::make_unique<FileSearcher>(**re);
    return *s;
  };
  OrderedWalkJob job;
  job.entry = [&](TaskSink& sink, const WalkEntry& e) {
    if (filter && !filter->matches(e.file_name)) return true;
    std::uint64_t size = 0;
    int err;
    int fd = open_for_search(confine_, root_fd.get(), root, e, &size, &err);
    if (fd < 0) {
      if (err == 0) return true;
      sink.fail(err);
      return false;
    }
    // Handing on costs a task and at times a wake-up of another worker:
    // worth it for a file that takes a while, not for the many small ones.
    if (size >= kMinHandOn && sink.hungry()) {
      sink.hand_on_file(fd, size, std::string(e.rel_path));
      return true;
    }
    bool more = searcher(sink.worker()).search(fd, size, root, e.rel_path, sink);
    ::close(fd);
    return more;
  };
  job.file = [&](TaskSink& sink, int fd, std::uint64_t size, std::string_view rel) {
    searcher(sink.worker()).search(fd, size, root, rel, sink);
    ::close(fd);
  };
  return walk_from(confine_, root_fd.get(), root, std::move(*start), kMaxMatches, workers, job);
}

}  // namespace tovra
