#include "platform/linux/portal_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/linux/keysyms.h"

namespace tovra::portal {

std::string request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

std::string response_text(uint32_t code) {
  switch (code) {
    case 0:
      return "granted";
    case 1:
      return "the user declined";
    default:
      return fmt::format("ended without an answer ({})", code);
  }
}

std::optional<std::string> shortfall(const Started& s) {
  const bool pointer = (s.devices & kPointer) != 0, keyboard = (s.devices & kKeyboard) != 0;
  if (!pointer || !keyboard) {
    const char* lacking = !pointer && !keyboard ? "pointer and keyboard"
                          : !pointer            ? "pointer"
                                                : "keyboard";
    return fmt::format(
        "the desktop shared the screen without remote control of the {}: answer the sharing "
        "dialog again with \"Allow Remote Interaction\" switched on",
        lacking);
  }
  if (s.streams.empty()) {
    return "the desktop granted remote control without sharing a screen: choose a screen to "
           "share in the desktop's dialog";
  }
  return std::nullopt;
}

std::vector<DisplayInfo> displays_of(const std::vector<Stream>& streams,
                                     const std::vector<FrameSize>& frames) {
  std::vector<DisplayInfo> out;
  int32_t right = 0;  // the right edge of the displays so far
  for (const auto& s : streams) {
    const FrameSize* frame = nullptr;
    for (const auto& f : frames) {
      if (f.node == s.node && f.width > 0 && f.height > 0) frame = &f;
    }
    DisplayInfo d;
    d.id = s.node;
    if (s.width && s.height && *s.width > 0 && *s.height > 0) {
      d.width = static_cast<uint32_t>(*s.width);
      d.height = static_cast<uint32_t>(*s.height);
      if (frame != nullptr) d.scale = static_cast<float>(frame->width) / static_cast<float>(d.width);
    } else if (frame != nullptr) {
      d.width = frame->width;
      d.height = frame->height;
    } else {
      continue;
    }
    if (s.x && s.y) {
      d.origin_x = *s.x;
      d.origin_y = *s.y;
    } else {
      d.origin_x = right;
      d.origin_y = 0;
    }
    right = std::max(right, d.origin_x + static_cast<int32_t>(d.width));
    out.push_back(d);
  }
  auto origin = std::find_if(out.begin(), out.end(),
                             [](const DisplayInfo& d) { return d.origin_x == 0 && d.origin_y == 0; });
  if (origin != out.end()) {
    origin->primary = true;
  } else if (!out.empty()) {
    out.front().primary = true;
  }
  return out;
}

std::optional<StreamPoint> to_stream(GlobalPoint p, const std::vector<DisplayInfo>& displays) {
  const DisplayInfo* best = nullptr;
  int64_t best_distance = INT64_MAX;
  int32_t best_x = 0, best_y = 0;
  for (const auto& d : displays) {
    if (d.width == 0 || d.height == 0) continue;
    const int64_t last_x = int64_t{d.origin_x} + d.width - 1;
    const int64_t last_y = int64_t{d.origin_y} + d.height - 1;
    const auto cx = static_cast<int32_t>(std::clamp<int64_t>(p.x, d.origin_x, last_x));
    const auto cy = static_cast<int32_t>(std::clamp<int64_t>(p.y, d.origin_y, last_y));
    const int64_t dx = int64_t{p.x} - cx, dy = int64_t{p.y} - cy;
    const int64_t distance = dx * dx + dy * dy;
    if (distance < best_distance) {
      best = &d;
      best_distance = distance;
      best_x = cx;
      best_y = cy;
    }
  }
  if (best == nullptr) return std::nullopt;
  return StreamPoint{best->id, static_cast<double>(best_x - best->origin_x),
                     static_cast<double>(best_y - best->origin_y)};
}

std::optional<GlobalPoint> from_stream(uint32_t node, int32_t px, int32_t py,
                                       const std::vector<DisplayInfo>& displays) {
  for (const auto& d : displays) {
    if (d.id != node) continue;
    const float scale = d.scale > 0 ? d.scale : 1.0f;
    return GlobalPoint{d.origin_x + static_cast<int32_t>(std::floor(px / scale)),
                       d.origin_y + static_cast<int32_t>(std::floor(py / scale))};
  }
  return std::nullopt;
}

Result<std::vector<uint32_t>> text_keysyms(std::string_view utf8,
                                           const std::vector<xkb_layout::Typed>& layout) {
  if (!is_valid_utf8(utf8)) return fail("the text is not valid UTF-8");
  std::vector<uint32_t> out;
  for (size_t i = 0; i < utf8.size();) {
    const size_t at = i;
    const char32_t cp = keysyms::next_code_point(utf8, i);
    if (cp == '\r' && i < utf8.size() && utf8[i] == '\n') continue;  // CR LF: one Return
    if (cp == '\n' || cp == '\r' || cp == '\t') {
      out.push_back(keysyms::text_keysym(cp));
      continue;
    }
    auto it = std::lower_bound(layout.begin(), layout.end(), cp,
                               [](const xkb_layout::Typed& t, char32_t c) { return t.character < c; });
    if (it == layout.end() || it->character != cp) {
      return fail(fmt::format(
          "cannot type \"{}\" (U+{:04X}): the desktop's keyboard layout has no key for it, and "
          "the desktop portal types only what the current layout can",
          utf8.substr(at, i - at), static_cast<uint32_t>(cp)));
    }
    out.push_back(it->keysym);
  }
  return out;
}

// ---- The restore token ---------------------------------------------------------

namespace {

constexpr size_t kMaxToken = 4096;

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

Result<void> make_dirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(dir + " is not a directory");
  }
  if (auto r = make_dirs(parent_of(dir)); !r) return r;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("create " + dir, errno));
  return {};
}

}  // namespace

std::string token_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tovra/desktop-portal-token";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.local/state/tovra/desktop-portal-token";
  }
  return {};
}

std::optional<std::string> read_token(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string token;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
      st.st_uid == ::geteuid() && st.st_size > 0 && static_cast<size_t>(st.st_size) <= kMaxToken) {
    token.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < token.size()) {
      const ssize_t n = ::read(fd, token.data() + got, token.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    token.resize(got);
  }
  ::close(fd);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

Result<void> write_token(const std::string& path, std::string_view token) {
  if (path.empty()) return fail("no place to keep the desktop portal's token (neither XDG_STATE_HOME nor HOME is set)");
  if (auto r = make_dirs(parent_of(path)); !r) return r;
  const std::string temp = fmt::format("{}.{}.tmp", path, ::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error("create " + temp, errno));
  std::string text(token);
  text += '\n';
  size_t put = 0;
  int err = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    put += static_cast<size_t>(n);
  }
  if (err == 0 && ::fchmod(fd, 0600) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(os_error("write " + path, err));
  }
  return {};
}

// ---- Frames ------------------------------------------------------------------

Result<RgbaImage> to_rgba(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height,
                          int32_t stride, PixelLayout layout) {
  if (width == 0 || height == 0) return fail("the frame is empty");
  const uint64_t row = uint64_t{width} * 4;
  if (stride < 0 || static_cast<uint64_t>(stride) < row) {
    return fail(fmt::format("the frame's stride {} is too small for {} pixels", stride, width));
  }
  if (bytes == nullptr || uint64_t{static_cast<uint32_t>(stride)} * (height - 1) + row > size) {
    return fail(fmt::format("the frame holds {} bytes, too few for {}x{}", size, width, height));
  }
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(row) * height);
  const bool swap = layout == PixelLayout::bgrx || layout == PixelLayout::bgra;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = bytes + static_cast<size_t>(stride) * y;
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(row) * y;
    for (uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
      dst[0] = swap ? src[2] : src[0];
      dst[1] = src[1];
      dst[2] = swap ? src[0] : src[2];
      dst[3] = 255;
    }
  }
  return out;
}

}  // namespace tovra::portal
