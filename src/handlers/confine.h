#pragma once

// Request paths reached through a descriptor of the work directory.
//
// A path is admitted when the place it leads to is the work directory or
// lies beneath it: the path is followed as the kernel would follow it, every
// symbolic link included (a dangling one too: its target is where a new file
// would be created), and components that do not exist yet are applied by
// their names ("missing/../x" is "x"). Along the way a path may leave the
// work directory and come back ("../work/x", an absolute path, an absolute
// link pointing inside).
//
// The path is never handed to the kernel as a name to look up again. It is
// followed from a descriptor of the work directory one component at a
// time: each name is opened beneath the directory reached so far with
// O_NOFOLLOW, and a symbolic link is read and its target followed by the
// same walk. What the walk checked is what gets opened: the last component
// is opened beneath its directory with O_NOFOLLOW, and when another process
// swaps a component for a link in between, that open fails and the path is
// followed again. Where the kernel confines a lookup itself
// (platform/beneath.h), a path it opens beneath the work directory is taken
// at once and the walk decides only what the kernel would not take.
//
// Outside the work directory (the part of an absolute path or link above
// it) names are looked up as text: only the work directory's own content is
// guarded against changes made while a request is served.
//
// Thread-safe: a Confinement is never written after construction.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/unique_fd.h"

namespace tovra {

// Why a path could not be opened.
struct PathFailure {
  bool outside = false;       // it leads outside the work directory
  bool creating_dir = false;  // `err` came from creating a missing parent
  int err = 0;                // the system's error number otherwise
};

template <class T>
using PathResult = tl::expected<T, PathFailure>;

// Where a path leads: the directory that holds it, the directories still
// to be created below that one, and the last name.
struct Located {
  UniqueFd dir;                       // a lookup descriptor (kLookupDirFlags)
  std::vector<std::string> missing;   // parents that do not exist, top first
  std::string name;                   // empty: `dir` itself is the place
  int missing_err = 0;                // why `missing` is not empty (ENOENT, ENOTDIR, ...)
  bool dir_required = false;          // the path ends with "/": only a directory will do
};

class Confinement {
 public:
  // `work_dir`: absolute; canonical when it exists.
  explicit Confinement(std::string work_dir);

  const std::string& work_dir() const { return work_dir_; }

  // A lookup descriptor of the work directory; -1 with errno when it cannot
  // be opened (then every path inside it fails with that errno: ENOENT for
  // a missing work directory, ENOTDIR for a file, EMFILE...).
  UniqueFd open_root() const;

  // Whether `input` leads to the work directory or beneath it: fails as
  // outside, with ENAMETOOLONG for a path longer than the system takes, or
  // with ELOOP for too many links.
  PathResult<void> check(std::string_view input) const;
  bool admits(std::string_view input) const { return check(input).has_value(); }

  // True when `input`, joined with the work directory as the kernel would
  // see it, is longer than a path may be (PATH_MAX with its terminating
  // NUL: 4096 bytes on Linux). Every operation refuses such a path with
  // ENAMETOOLONG before it looks at any component, so that the cost of a
  // request's path is bounded whatever its text.
  bool too_long(std::string_view input) const;

  // Opens what `input` (absolute, or relative to the work directory) leads
  // to, a final symbolic link followed. `flags` as for open(2) without
  // O_CREAT. `root` from open_root(), or -1 to open it here. A trailing "/"
  // after something that is not a directory fails with ENOTDIR.
  PathResult<UniqueFd> open(int root, std::string_view input, int flags) const;

  // Creates the missing parents of `input` (0777 less the umask), then
  // creates the file (0666 less the umask) or opens it when it exists, with
  // `flags` (O_CREAT is added). A path ending with "/" fails with EISDIR,
  // as open(2) with O_CREAT does, before anything is created.
  PathResult<UniqueFd> create(int root, std::string_view input, int flags) const;

  // Follows `input` beneath `root` without opening its last component.
  PathResult<Located> locate(int root, std::string_view input) const;

 private:
  // The work directory's canonical form, for this call.
  std::string base() const;
  // `root` when it is open, else a descriptor opened here into `own`;
  // `*root_err` is why the work directory cannot be opened (0 if it can).
  int anchor(int root, UniqueFd& own, int* root_err) const;

  std::string work_dir_;
  std::string canonical_;  // empty when the work directory did not exist
};

}  // namespace tovra
