#include "handlers/walk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "handlers/stop.h"

namespace tovra {
namespace {

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

unsigned char dirent_type(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}

Walker::~Walker() { close_all(); }

int Walker::frame_fd(const Frame& f) const { return f.dir ? ::dirfd(f.dir) : f.fd; }

void Walker::walk_dir(int fd, std::string_view rel, const Visit& visit, const DirHook& on_dir) {
  close_all();
  error_ = 0;
  rel_.assign(rel);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    exhausted(errno);
    ::close(fd);
    return;
  }
  stack_.push_back(Frame{dir});
  stack_.back().rel_len = rel_.size();
  open_ = 1;

  while (!stack_.empty() && error_ == 0 && !blocking_work_stopped()) {
    Frame& f = stack_.back();
    const char* name;
    unsigned char type;
    if (!next_entry(f, &name, &type)) {
      pop();
      continue;
    }
    int dir_fd = frame_fd(f);
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = dirent_type(st.st_mode);
    }
    rel_.resize(f.rel_len);
    if (!rel_.empty()) rel_.push_back('/');
    std::size_t name_at = rel_.size();
    rel_.append(name);
    if (type == DT_DIR) {
      Dir what = on_dir ? on_dir(dir_fd, name, rel_) : Dir::kEnter;
      if (what == Dir::kStop) break;
      if (what == Dir::kEnter) push_dir(dir_fd, name);
      continue;
    }
    std::string_view rel = rel_;
    if (!visit(WalkEntry{dir_fd, name, rel.substr(name_at), rel, type})) break;
  }
  close_all();
}

bool Walker::next_entry(Frame& f, const char** name, unsigned char* type) {
  if (f.drained) {
    if (f.next >= f.pending.size()) return false;
    const Pending& p = f.pending[f.next++];
    *name = p.name.c_str();
    *type = p.type;
    return true;
  }
  // A read error ends the directory like its end does, unless it is
  // exhaustion, which ends the walk.
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(f.dir);
    if (d == nullptr) {
      exhausted(errno);
      return false;
    }
    if (is_dot_or_dot_dot(d->d_name)) continue;
    *name = d->d_name;
    *type = d->d_type;
    return true;
  }
}

bool Walker::exhausted(int err) {
  if (!is_exhaustion(err)) return false;
  if (error_ == 0) error_ = err;
  return true;
}

bool Walker::push_dir(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, kDirFlags | O_NOFOLLOW);
  if (fd < 0 && errno == EMFILE && drain_oldest()) {
    fd = ::openat(parent_fd, name, kDirFlags | O_NOFOLLOW);
  }
  if (fd < 0) {
    exhausted(errno);
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    exhausted(errno);
    ::close(fd);
    return false;
  }
  stack_.push_back(Frame{dir});
  stack_.back().rel_len = rel_.size();
  ++open_;
  while (open_ > kMaxOpenDirs && drain_oldest()) {
  }
  return true;
}

// Frames holding a descriptor are always the top of the stack; the lowest
// of them (never the top itself) gives its up, keeping its remaining
// entries in memory.
bool Walker::drain_oldest() {
  if (open_ < 2) return false;
  Frame& f = stack_[stack_.size() - open_];
  struct stat st;
  if (::fstat(frame_fd(f), &st) == 0) {
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  if (f.drained) {
    ::close(f.fd);
    f.fd = -1;
  } else {
    while (const dirent* d = ::readdir(f.dir)) {
      if (!is_dot_or_dot_dot(d->d_name)) f.pending.push_back(Pending{d->d_name, d->d_type});
    }
    ::closedir(f.dir);
    f.dir = nullptr;
    f.drained = true;
  }
  --open_;
  return true;
}

// Leaves the top directory. A parent that gave up its descriptor gets it
// back through "..", checked to be the same directory; if that fails, the
// rest of the parent is skipped as unreadable.
void Walker::pop() {
  Frame top = std::move(stack_.back());
  stack_.pop_back();
  int top_fd = frame_fd(top);
  if (!stack_.empty()) {
    Frame& parent = stack_.back();
    if (parent.drained && parent.fd < 0) {
      int fd = top_fd >= 0 ? ::openat(top_fd, "..", kDirFlags) : -1;
      struct stat st;
      if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == parent.dev && st.st_ino == parent.ino) {
        parent.fd = fd;
        ++open_;
      } else {
        if (fd < 0 && top_fd >= 0) exhausted(errno);
        if (fd >= 0) ::close(fd);
        parent.pending.clear();
      }
    }
  }
  if (top.dir != nullptr) {
    ::closedir(top.dir);
    --open_;
  } else if (top.fd >= 0) {
    ::close(top.fd);
    --open_;
  }
}

void Walker::close_all() {
  for (Frame& f : stack_) {
    if (f.dir != nullptr) ::closedir(f.dir);
    if (f.fd >= 0) ::close(f.fd);
  }
  stack_.clear();
  open_ = 0;
}

}  // namespace tovra
