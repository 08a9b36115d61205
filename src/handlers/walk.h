#pragma once

// Depth-first walk of a directory tree for the search requests.
//
// The walk starts from an open directory; no symbolic link below it is
// followed (links are handed out, for the caller to judge). A directory is
// visited before its contents, which come in the order the file system
// delivers them (no sorting), each subdirectory's subtree before the next
// entry; hidden entries are included, and no ignore file is read.
// Directories are never handed out; every other entry is. Entries that
// cannot be read (no permission, vanished) are skipped silently; a
// directory that cannot be opened or read for want of descriptors or
// memory (is_exhaustion, core/error.h) ends the walk, and error() says why.
// The walk also ends early once blocking work is stopped (handlers/stop.h).
//
// Cost: no stat call for entries whose type the directory reports. At most
// kMaxOpenDirs directory handles stay open; the remaining entries of
// directories further up are then held in memory, so a very deep tree
// costs memory for its pending names rather than descriptors.
//
// A Walker is used by one thread at a time.

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

struct WalkEntry {
  int dir_fd;                  // directory holding the entry, or AT_FDCWD
  const char* name;            // the entry's name within dir_fd, NUL-terminated
  std::string_view file_name;  // the entry's file name (last path component)
  std::string_view rel_path;   // path below the start; empty when the start is a file
  unsigned char type;          // DT_REG, DT_LNK, ...; the start's type after following
};

// The dirent type (DT_REG, DT_DIR, ...) of a file of mode `mode`.
unsigned char dirent_type(mode_t mode);

class Walker {
 public:
  static constexpr std::size_t kMaxOpenDirs = 32;

  Walker() = default;
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  using Visit = std::function<bool(const WalkEntry&)>;
  // What to do with a subdirectory, asked before it is entered.
  enum class Dir { kEnter, kSkip, kStop };
  // `dir_fd`, `name` and `rel_path` as in WalkEntry.
  using DirHook = std::function<Dir(int dir_fd, const char* name, std::string_view rel_path)>;

  // Walks below the open directory `fd` (taken over and closed), whose path
  // below the start is `rel`. `visit` is called for each entry that is not
  // a directory; returning false ends the walk. `on_dir`, when given,
  // decides about each subdirectory first.
  void walk_dir(int fd, std::string_view rel, const Visit& visit, const DirHook& on_dir = {});

  // The system error that ended the last walk_dir early, or 0.
  int error() const { return error_; }

 private:
  struct Pending {
    std::string name;
    unsigned char type;
  };
  struct Frame {
    DIR* dir = nullptr;  // while entries are read from the directory
    int fd = -1;         // after draining: reopened handle, or -1 while closed
    std::vector<Pending> pending;
    std::size_t next = 0;
    bool drained = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t rel_len = 0;  // length of this directory's path in rel_
  };

  int frame_fd(const Frame& f) const;
  bool next_entry(Frame& f, const char** name, unsigned char* type);
  bool push_dir(int parent_fd, const char* name);
  bool drain_oldest();
  void pop();
  void close_all();
  // Records `err` when it is exhaustion; true then (the walk must end).
  bool exhausted(int err);

  std::vector<Frame> stack_;
  std::size_t open_ = 0;  // frames holding a descriptor
  std::string rel_;
  int error_ = 0;
};

}  // namespace tovra
