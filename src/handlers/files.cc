// The five file operations of the Executor. Each runs on a blocking-pool
// thread, touches only the file system, and keeps nothing between calls.
//
// Files are opened with O_NONBLOCK so that a FIFO never blocks the open, and
// anything but a regular file (FIFO, socket, device) is then refused with
// "not a regular file": reading a FIFO or a device such as /dev/zero could
// hold the thread or memory without end. O_NONBLOCK changes nothing for
// the regular files that remain. Directories give the system's EISDIR text.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/base64.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "handlers/executor.h"
#include "handlers/stop.h"

namespace tovra {
namespace {

constexpr char kReadFile[] = "read file";
constexpr char kWriteFile[] = "write file";
// Reads are cut into pieces this big, so that a stop is seen within one.
constexpr std::size_t kReadChunk = 16 << 20;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Nullopt for a regular file, else the failure text for `st`'s file type.
std::optional<std::string> refuse_unless_regular(const struct stat& st, const char* context) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return os_error(context, EISDIR);
  return std::string(context) + ": not a regular file";
}

// Opens a regular file beneath the work directory for reading; fills `st`.
Result<UniqueFd> open_for_read(const Confinement& confine, std::string_view path,
                              struct stat& st) {
  auto opened = confine.open(-1, path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened) return fail(path_failure_text(path, opened.error(), kReadFile));
  UniqueFd closer = std::move(*opened);
  const int fd = closer.get();
  if (::fstat(fd, &st) != 0) return fail(os_error(kReadFile, errno));
  if (auto refused = refuse_unless_regular(st, kReadFile)) return fail(std::move(*refused));
  return closer;
}

// Reads a whole regular file in one buffer sized by fstat; keeps reading
// past that size for files that grow or report no size (/proc).
Result<std::string> read_whole(const Confinement& confine, std::string_view path) {
  struct stat st;
  auto file = open_for_read(confine, path, st);
  if (!file) return fail(std::move(file.error()));
  int fd = file->get();

  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      // Probe for more with a small read before growing the buffer.
      char probe[4096];
      ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error(kReadFile, errno));
      if (n == 0) break;
      bytes.append(probe, static_cast<std::size_t>(n));
      got = bytes.size();
      bytes.resize(got + got / 2);
      continue;
    }
    if (blocking_work_stopped()) return fail(os_error(kReadFile, EINTR));
    ssize_t n = ::read(fd, bytes.data() + got, std::min(bytes.size() - got, kReadChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(kReadFile, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Appends the base64 text of a regular file to `out`, reading it in pieces
// of kBase64Piece: the text is all that grows, in a buffer sized once (with
// `room` bytes to spare) while the file's size holds.
constexpr std::size_t kBase64Piece = 3 << 20;  // a multiple of 3

Result<void> append_base64(const Confinement& confine, std::string_view path, std::string& out,
                           std::size_t room) {
  struct stat st;
  auto file = open_for_read(confine, path, st);
  if (!file) return fail(std::move(file.error()));
  out.reserve(out.size() + (static_cast<std::size_t>(st.st_size) + 2) / 3 * 4 + room);
  std::string piece(kBase64Piece, '\0');
  std::size_t have = 0;
  while (true) {
    if (blocking_work_stopped()) return fail(os_error(kReadFile, EINTR));
    ssize_t n = ::read(file->get(), piece.data() + have, piece.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(kReadFile, errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t whole = have - have % 3;
    base64_append(out, std::string_view(piece.data(), whole));
    std::memmove(piece.data(), piece.data() + whole, have - whole);
    have -= whole;
  }
  base64_append(out, std::string_view(piece.data(), have));
  return {};
}

// Creates the parents (0777 & ~umask), then creates or truncates the file
// (0666 & ~umask) and writes all of `data`.
Result<void> write_whole(const Confinement& confine, std::string_view path,
                         std::string_view data) {
  auto opened = confine.create(-1, path, O_WRONLY | O_TRUNC | O_NOCTTY | O_NONBLOCK);
  if (!opened) return fail(path_failure_text(path, opened.error(), kWriteFile));
  UniqueFd closer = std::move(*opened);
  const int fd = closer.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error(kWriteFile, errno));
  if (auto refused = refuse_unless_regular(st, kWriteFile)) return fail(std::move(*refused));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(kWriteFile, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (int err = closer.close()) return fail(os_error(kWriteFile, err));
  return {};
}

}  // namespace

Result<std::string> Executor::read_file(std::string_view path) const {
  try {
    auto bytes = read_whole(confine_, path);
    if (bytes && !is_valid_utf8(*bytes)) {
      return fail("read file: stream did not contain valid UTF-8");
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    // A file too big to hold is a read error like any other.
    return fail(os_error(kReadFile, ENOMEM));
  }
}

Result<std::string> Executor::read_file_bytes(std::string_view path) const {
  std::string text;
  auto r = read_file_bytes_to(path, text, 0);
  if (!r) return fail(std::move(r.error()));
  return text;
}

Result<void> Executor::read_file_bytes_to(std::string_view path, std::string& out,
                                          std::size_t room) const {
  try {
    return append_base64(confine_, path, out, room);
  } catch (const std::bad_alloc&) {
    return fail(os_error(kReadFile, ENOMEM));
  }
}

Result<void> Executor::write_file(std::string_view path, std::string_view content) const {
  return write_whole(confine_, path, content);
}

Result<void> Executor::write_file_bytes(std::string_view path, std::string_view data) const {
  // The path is checked first: its refusal is the answer even when the data
  // is bad too. Nothing is created before the data has been decoded.
  if (auto checked = confine_.check(path); !checked) {
    return fail(path_failure_text(path, checked.error(), kWriteFile));
  }
  auto bytes = base64_decode(data);
  if (!bytes) return fail("base64 decode: " + bytes.error());
  return write_whole(confine_, path, *bytes);
}

Result<void> Executor::list_files_each(std::string_view path,
                                       const std::function<void(FileInfoResult&&)>& each) const {
  auto opened = confine_.open(-1, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) return fail(path_failure_text(path, opened.error(), "list directory"));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(opened->get()));
  if (!dir) return fail(os_error("list directory", errno));
  opened->release();
  const int dfd = ::dirfd(dir.get());
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      // Not the end: the listing would be missing entries.
      if (errno != 0) return fail(os_error("list directory", errno));
      break;
    }
    if (blocking_work_stopped()) return fail(os_error("list directory", EINTR));
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FileInfoResult info;
    info.name = utf8_lossy(name);
    info.path = utf8_lossy(join_path(path, name));
    struct stat st;
    const bool have_meta = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (have_meta) info.size = static_cast<std::uint64_t>(st.st_size);
    info.is_dir = e->d_type != DT_UNKNOWN ? e->d_type == DT_DIR : have_meta && S_ISDIR(st.st_mode);
    each(std::move(info));
  }
  return {};
}

Result<std::vector<FileInfoResult>> Executor::list_files(std::string_view path) const {
  std::vector<FileInfoResult> entries;
  auto listed = list_files_each(path, [&](FileInfoResult&& f) { entries.push_back(std::move(f)); });
  if (!listed) return fail(std::move(listed.error()));
  return entries;
}

}  // namespace tovra
