#include "handlers/confine.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "platform/beneath.h"

namespace tovra {
namespace {

// Symbolic links followed for one path. A path that needs more is refused:
// the kernel gives up at the same count (ELOOP), and a loop cannot keep us
// busy.
constexpr int kMaxLinkHops = 40;
// Times a path is followed again after a component changed under us.
constexpr int kMaxAttempts = 16;

std::string canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

// Pushes the components of `path` so that the first one is popped first.
void push_components(std::string_view path, std::vector<std::string>* pending) {
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) pending->emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

std::string parent_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash));
}

// The target of the link `name` beneath `dir` (AT_FDCWD: `name` is a
// path); nullopt with errno when it is not a link (EINVAL) or cannot be
// read.
std::optional<std::string> read_link(int dir, const char* name) {
  char buf[PATH_MAX];
  ssize_t len = ::readlinkat(dir, name, buf, sizeof buf);
  if (len < 0) return std::nullopt;
  if (static_cast<std::size_t>(len) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buf, static_cast<std::size_t>(len));
}

// True when open(2) with O_NOFOLLOW failed on `name` beneath `dir`
// because the name is a symbolic link now: ELOOP, or ENOTDIR with
// O_DIRECTORY. Keeps errno.
bool became_link(int dir, const std::string& name) {
  int err = errno;
  bool link = !name.empty() && (err == ELOOP || err == ENOTDIR) && read_link(dir, name.c_str());
  errno = err;
  return link;
}

// `input` as a path relative to the work directory, when it can be had
// from the text alone: nullopt for an absolute path that does not begin
// with `base`.
std::optional<std::string_view> relative_text(std::string_view input, std::string_view base) {
  if (input.empty() || input.front() != '/') return input;
  if (base != "/") {
    if (input.substr(0, base.size()) != base) return std::nullopt;
    input.remove_prefix(base.size());
    if (!input.empty() && input.front() != '/') return std::nullopt;
  }
  while (!input.empty() && input.front() == '/') input.remove_prefix(1);
  return input;
}

// Follows one path. Inside the work directory the position is a stack of
// directory descriptors below the root and, once a component is missing,
// the names that would follow it; outside it is a canonical path text.
class PathWalk {
 public:
  PathWalk(int root, int root_err, const std::string& base)
      : root_(root), root_err_(root_err), base_(base) {}

  // False when the path leads outside, or cannot be followed to an end
  // (failure() says which).
  bool follow(std::string_view input) {
    if (input.find('\0') != std::string_view::npos) return false;  // the kernel would stop there
    std::vector<std::string> pending;
    push_components(input, &pending);
    dir_required_ = !input.empty() && input.back() == '/';
    if (!input.empty() && input.front() == '/') enter_outside("/");
    else enter_inside();
    while (!pending.empty()) {
      std::string name = std::move(pending.back());
      pending.pop_back();
      const bool last = pending.empty();
      last_.clear();
      if (name == "." || name == "..") {
        must_be_dir_ = true;
        if (name == "..") up();
        continue;
      }
      must_be_dir_ = false;
      std::optional<std::string> target;
      if (outside_) {
        std::string next = out_path_ == "/" ? "/" + name : out_path_ + "/" + name;
        if (next.size() >= PATH_MAX) return give_up(ENAMETOOLONG);
        if (next == base_) {
          enter_inside();
          continue;
        }
        target = read_link(AT_FDCWD, next.c_str());
        if (!target) out_path_ = std::move(next);
      } else {
        if (len_ + 1 + name.size() >= PATH_MAX) return give_up(ENAMETOOLONG);
        if (!down(name, last, &target)) continue;
      }
      if (!target) continue;
      if (++hops_ > kMaxLinkHops) return give_up(ELOOP);
      if (target->empty()) {
        missing(std::move(name), ENOENT);
        continue;
      }
      // A link that ends the path and whose target ends with "/" must lead
      // to a directory, as the path itself would with a trailing "/".
      if (last && target->back() == '/') dir_required_ = true;
      if (target->front() == '/') enter_outside("/");
      push_components(*target, &pending);
    }
    return !outside_;
  }

  // Why follow() returned false.
  PathFailure failure() const {
    return err_ != 0 ? PathFailure{.err = err_} : PathFailure{.outside = true};
  }

  Located take() {
    Located out;
    out.missing_err = tail_err_;
    if (dirs_.empty()) {
      if (root_ >= 0) out.dir.reset(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
      // The work directory itself is not there, or no descriptor was left.
      if (!out.dir.valid() && out.missing_err == 0)
        out.missing_err = root_ >= 0 ? errno : root_err_;
    } else {
      out.dir = std::move(dirs_.back());
    }
    out.missing = std::move(tail_);
    out.dir_required = dir_required_;
    if (!last_.empty()) {
      out.name = std::move(last_);
    } else if (!out.missing.empty() && !must_be_dir_) {
      out.name = std::move(out.missing.back());
      out.missing.pop_back();
    }
    return out;
  }

 private:
  bool give_up(int err) {
    err_ = err;
    return false;
  }

  void enter_inside() {
    outside_ = false;
    dirs_.clear();
    tail_.clear();
    tail_err_ = 0;
    len_ = base_.size();
  }

  void enter_outside(std::string path) {
    if (path == base_) return enter_inside();
    dirs_.clear();
    tail_.clear();
    tail_err_ = 0;
    outside_ = true;
    out_path_ = std::move(path);
  }

  void up() {
    if (outside_) {
      enter_outside(parent_of(out_path_));
    } else if (!tail_.empty()) {
      len_ -= tail_.back().size() + 1;
      tail_.pop_back();
      if (tail_.empty()) tail_err_ = 0;
    } else if (!dirs_.empty()) {
      len_ -= names_.back() + 1;
      names_.pop_back();
      dirs_.pop_back();
    } else {
      enter_outside(parent_of(base_));
    }
  }

  void missing(std::string name, int err) {
    if (tail_.empty()) tail_err_ = err;
    len_ += name.size() + 1;
    tail_.push_back(std::move(name));
  }

  // One step down from an inside position. True with `target` set when
  // `name` is a symbolic link; false when the step is done.
  bool down(std::string& name, bool last, std::optional<std::string>* target) {
    if (!tail_.empty()) {
      missing(std::move(name), tail_err_);
      return false;
    }
    const int at = dirs_.empty() ? root_ : dirs_.back().get();
    if (at < 0) {
      missing(std::move(name), root_err_);
      return false;
    }
    if (last) {
      // Whatever is not a link is opened by the caller, with O_NOFOLLOW.
      *target = read_link(at, name.c_str());
      if (*target) return true;
      len_ += name.size() + 1;
      last_ = std::move(name);
      return false;
    }
    int fd = ::openat(at, name.c_str(), kLookupDirFlags | O_NOFOLLOW);
    if (fd >= 0) {
      len_ += name.size() + 1;
      names_.push_back(name.size());
      dirs_.emplace_back(fd);
      return false;
    }
    int err = errno;
    if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
      *target = read_link(at, name.c_str());
      if (*target) return true;
      err = errno == EINVAL ? ENOTDIR : errno;  // there, but not a directory
    }
    missing(std::move(name), err);
    return false;
  }

  const int root_;
  const int root_err_;
  const std::string& base_;
  std::vector<UniqueFd> dirs_;        // below the root
  std::vector<std::size_t> names_;    // the lengths of their names
  std::vector<std::string> tail_;     // names below dirs_ that are not there
  int tail_err_ = 0;
  std::string last_;                  // the last component, when it is there or may be
  bool must_be_dir_ = false;          // the path ended with "." or ".."
  bool dir_required_ = false;         // the path ended with "/"
  int err_ = 0;                       // why the path could not be followed
  bool outside_ = false;
  std::string out_path_;
  std::size_t len_ = 0;  // length of the place reached, as an absolute path
  int hops_ = 0;
};

// mkdir -p for the work directory itself, looked up by name: it is the
// one path the user gave.
void create_work_dir(const std::string& dir) {
  if (dir.empty() || dir == "/") return;
  if (::mkdir(dir.c_str(), 0777) == 0 || errno != ENOENT) return;
  create_work_dir(parent_of(dir));
  ::mkdir(dir.c_str(), 0777);
}

}  // namespace

Confinement::Confinement(std::string work_dir)
    : work_dir_(std::move(work_dir)), canonical_(canonical(work_dir_)) {}

std::string Confinement::base() const {
  if (!canonical_.empty()) return canonical_;
  std::string now = canonical(work_dir_);
  return now.empty() ? work_dir_ : now;
}

UniqueFd Confinement::open_root() const {
  return UniqueFd(::open(base().c_str(), kLookupDirFlags | O_NOFOLLOW));
}

int Confinement::anchor(int root, UniqueFd& own, int* root_err) const {
  *root_err = 0;
  if (root >= 0) return root;
  own = open_root();
  if (!own.valid()) *root_err = errno;
  return own.get();
}

bool Confinement::too_long(std::string_view input) const {
  std::size_t len = input.size();
  if (input.empty())
    len = work_dir_.size();
  else if (input.front() != '/')
    len += work_dir_.size() + 1;
  return len >= PATH_MAX;
}

PathResult<Located> Confinement::locate(int root, std::string_view input) const {
  if (too_long(input)) return tl::unexpected(PathFailure{.err = ENAMETOOLONG});
  UniqueFd own;
  int root_err;
  root = anchor(root, own, &root_err);
  const std::string base = this->base();
  PathWalk walk(root, root_err, base);
  if (!walk.follow(input)) return tl::unexpected(walk.failure());
  return walk.take();
}

PathResult<void> Confinement::check(std::string_view input) const {
  if (too_long(input)) return tl::unexpected(PathFailure{.err = ENAMETOOLONG});
  UniqueFd root = open_root();
  const int root_err = root.valid() ? 0 : errno;
  const std::string base = this->base();
  PathWalk walk(root.get(), root_err, base);
  if (!walk.follow(input)) return tl::unexpected(walk.failure());
  return {};
}

PathResult<UniqueFd> Confinement::open(int root, std::string_view input, int flags) const {
  if (too_long(input)) return tl::unexpected(PathFailure{.err = ENAMETOOLONG});
  UniqueFd own;
  int root_err;
  root = anchor(root, own, &root_err);
  const std::string base = this->base();
  if (root >= 0 && input.find('\0') == std::string_view::npos) {
    auto rel = relative_text(input, base);
    if (rel && base.size() + 1 + rel->size() < PATH_MAX) {
      int fd = open_beneath(root, rel->empty() ? "." : std::string(*rel).c_str(), flags);
      if (fd >= 0) return UniqueFd(fd);
    }
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    PathWalk walk(root, root_err, base);
    if (!walk.follow(input)) return tl::unexpected(walk.failure());
    Located at = walk.take();
    if (at.missing_err != 0) return tl::unexpected(PathFailure{.err = at.missing_err});
    const char* name = at.name.empty() ? "." : at.name.c_str();
    const int dir_flag = at.dir_required ? O_DIRECTORY : 0;
    int fd = ::openat(at.dir.get(), name, flags | dir_flag | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // A name that was no link when it was looked at: it changed since.
    if (!became_link(at.dir.get(), at.name)) return tl::unexpected(PathFailure{.err = errno});
  }
  return tl::unexpected(PathFailure{.err = ELOOP});
}

PathResult<UniqueFd> Confinement::create(int root, std::string_view input, int flags) const {
  if (too_long(input)) return tl::unexpected(PathFailure{.err = ENAMETOOLONG});
  UniqueFd own;
  int root_err = 0;
  if (root < 0) {
    own = open_root();
    if (!own.valid() && errno == ENOENT) {
      create_work_dir(base());
      own = open_root();
    }
    if (!own.valid()) root_err = errno;
    root = own.get();
  }
  flags |= O_CREAT;
  const std::string base = this->base();
  if (root >= 0 && input.find('\0') == std::string_view::npos) {
    auto rel = relative_text(input, base);
    if (rel && base.size() + 1 + rel->size() < PATH_MAX) {
      int fd = open_beneath(root, rel->empty() ? "." : std::string(*rel).c_str(), flags, 0666);
      if (fd >= 0) return UniqueFd(fd);
    }
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    PathWalk walk(root, root_err, base);
    if (!walk.follow(input)) return tl::unexpected(walk.failure());
    Located at = walk.take();
    // open(2) with O_CREAT refuses a trailing "/" whatever is there.
    if (at.dir_required) return tl::unexpected(PathFailure{.err = EISDIR});
    if (!at.dir.valid()) {
      // No work directory: one that could not be made counts as a parent.
      const bool parent = !at.missing.empty() || root_err == ENOENT;
      return tl::unexpected(PathFailure{.creating_dir = parent, .err = at.missing_err});
    }
    bool changed = false;
    for (std::size_t i = 0; i < at.missing.size() && !changed; ++i) {
      const char* dir = at.missing[i].c_str();
      if (::mkdirat(at.dir.get(), dir, 0777) != 0 && errno != EEXIST) {
        return tl::unexpected(PathFailure{.creating_dir = true, .err = errno});
      }
      int fd = ::openat(at.dir.get(), dir, kLookupDirFlags | O_NOFOLLOW);
      if (fd < 0) {
        if (became_link(at.dir.get(), at.missing[i])) {
          changed = true;  // follow the path again
          break;
        }
        int err = errno;
        // Something that is not a directory stands in the way: the
        // direct parent "exists", one further up is "not a directory".
        if (err == ENOTDIR) err = i + 1 == at.missing.size() && !at.name.empty() ? EEXIST : ENOTDIR;
        return tl::unexpected(PathFailure{.creating_dir = true, .err = err});
      }
      at.dir.reset(fd);
    }
    if (changed) continue;
    const char* name = at.name.empty() ? "." : at.name.c_str();
    int fd = ::openat(at.dir.get(), name, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return UniqueFd(fd);
    if (!became_link(at.dir.get(), at.name)) return tl::unexpected(PathFailure{.err = errno});
  }
  return tl::unexpected(PathFailure{.err = ELOOP});
}

}  // namespace tovra
