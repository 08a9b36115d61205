// The X11 desktop: RandR monitors as displays, MIT-SHM capture (plain
// XGetImage where shared memory cannot be used, e.g. a remote display),
// XTest input (desktop_x11_input.cc) and an EWMH reader of the active
// window (desktop_x11_context.cc). Every call opens its own connection to
// the server, so calls from several threads share nothing.

#include "platform/linux/desktop_x11.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/desktop.h"
#include "platform/linux/desktop_x11_lib.h"

namespace tovra {
namespace {

using x11::Connection;

std::string x_error_text(const char* step, int code) {
  return std::string(step) + ": X error " + std::to_string(code);
}

// Monitors as RandR reports them; the whole screen as one display where
// the server has no RandR. Exactly one is primary: RandR's primary, else
// the monitor at the origin, else the first.
std::vector<DisplayInfo> monitors(Connection& c) {
  const x11::Lib& x = c.x();
  std::vector<DisplayInfo> out;
  int event_base = 0, error_base = 0;
  if (x.XRRQueryExtension(c.display(), &event_base, &error_base)) {
    int n = 0;
    XRRMonitorInfo* list = x.XRRGetMonitors(c.display(), c.root(), True, &n);
    for (int i = 0; list != nullptr && i < n; ++i) {
      const XRRMonitorInfo& m = list[i];
      if (m.width <= 0 || m.height <= 0) continue;
      out.push_back(DisplayInfo{static_cast<uint32_t>(m.name), m.x, m.y,
                                static_cast<uint32_t>(m.width), static_cast<uint32_t>(m.height),
                                1.0f, m.primary != 0});
    }
    if (list != nullptr) x.XRRFreeMonitors(list);
  }
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(c.display());
    out.push_back(DisplayInfo{0, 0, 0, static_cast<uint32_t>(WidthOfScreen(s)),
                              static_cast<uint32_t>(HeightOfScreen(s)), 1.0f, true});
  }
  auto primary = std::find_if(out.begin(), out.end(), [](auto& d) { return d.primary; });
  if (primary == out.end()) {
    primary = std::find_if(out.begin(), out.end(),
                           [](auto& d) { return d.origin_x == 0 && d.origin_y == 0; });
    if (primary == out.end()) primary = out.begin();
  }
  for (auto& d : out) d.primary = &d == &*primary;
  return out;
}

// Copies an X image into RGBA. The common layout (32 bits per pixel, blue
// in the low byte, as every TrueColor depth-24 server uses) is copied a row
// at a time; any other goes through XGetPixel and the visual's masks.
void to_rgba(const XImage* img, RgbaImage& out) {
  const uint32_t w = out.width, h = out.height;
  uint8_t* dst = out.pixels.data();
  const bool common = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 &&
                      img->green_mask == 0xff00 && img->blue_mask == 0xff &&
                      img->byte_order == LSBFirst;
  if (common) {
    for (uint32_t y = 0; y < h; ++y) {
      const auto* src = reinterpret_cast<const uint8_t*>(img->data) +
                        static_cast<size_t>(y) * img->bytes_per_line;
      uint8_t* row = dst + static_cast<size_t>(y) * w * 4;
      // Whole pixels as words (little-endian): 0xXXRRGGBB to 0xFFBBGGRR.
      for (uint32_t i = 0; i < w; ++i) {
        uint32_t p;
        std::memcpy(&p, src + 4 * i, 4);
        p = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
        std::memcpy(row + 4 * i, &p, 4);
      }
    }
    return;
  }
  auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
    if (mask == 0) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  auto* image = const_cast<XImage*>(img);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t i = 0; i < w; ++i) {
      unsigned long p = XGetPixel(image, static_cast<int>(i), static_cast<int>(y));
      uint8_t* o = dst + (static_cast<size_t>(y) * w + i) * 4;
      o[0] = channel(p, img->red_mask);
      o[1] = channel(p, img->green_mask);
      o[2] = channel(p, img->blue_mask);
      o[3] = 255;
    }
  }
}

// One shared-memory capture of a rectangle of the root window. Nothing
// when the server cannot share memory with us; an error text when the
// capture itself fails.
std::optional<Result<RgbaImage>> capture_shm(Connection& c, int x0, int y0, uint32_t w,
                                             uint32_t h) {
  const x11::Lib& x = c.x();
  Display* d = c.display();
  if (!x.XShmQueryExtension(d)) return std::nullopt;
  XShmSegmentInfo shm{};
  XImage* img = x.XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)),
                                  static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))), ZPixmap,
                                  nullptr, &shm, w, h);
  if (img == nullptr) return std::nullopt;
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
  if (shm.shmid < 0) {
    XDestroyImage(img);
    return std::nullopt;
  }
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
    img->data = nullptr;
    XDestroyImage(img);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    return std::nullopt;
  }
  c.trap();
  const bool attached = x.XShmAttach(d, &shm) && c.caught() == 0;
  // Marked for removal at once: the segment goes away with its last user,
  // even if this process dies before it detaches.
  shmctl(shm.shmid, IPC_RMID, nullptr);
  std::optional<Result<RgbaImage>> result;
  if (attached) {
    c.trap();
    const bool got = x.XShmGetImage(d, c.root(), img, x0, y0, AllPlanes);
    const int err = c.caught();
    if (got && err == 0) {
      // Map the server's pages in one call rather than one fault at a time
      // (each fault is dear in a virtual machine); a kernel without it
      // faults them in as they are read.
      madvise(shm.shmaddr, static_cast<size_t>(img->bytes_per_line) * h, MADV_POPULATE_READ);
      RgbaImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
      to_rgba(img, out);
      result = std::move(out);
    } else {
      result = fail(x_error_text("capture display", err));
    }
    x.XShmDetach(d, &shm);
    x.XSync(d, False);
  }
  shmdt(shm.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
  return result;
}

Result<RgbaImage> capture_plain(Connection& c, int x0, int y0, uint32_t w, uint32_t h) {
  c.trap();
  XImage* img = c.x().XGetImage(c.display(), c.root(), x0, y0, w, h, AllPlanes, ZPixmap);
  const int err = c.caught();
  if (img == nullptr) return fail(x_error_text("capture display", err));
  RgbaImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  to_rgba(img, out);
  XDestroyImage(img);
  return out;
}

class X11Desktop final : public DesktopPlatform {
 public:
  std::string_view platform_name() const override { return "linux"; }

  std::optional<std::string> session_refusal() override { return wayland_refusal(); }

  bool screen_capture_allowed() override {
    auto c = Connection::open();
    if (!c) return false;
    c.value()->trap();
    XImage* img =
        (*c)->x().XGetImage((*c)->display(), (*c)->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
    const bool ok = img != nullptr && c.value()->caught() == 0;
    if (img != nullptr) XDestroyImage(img);
    return ok;
  }

  bool accessibility_trusted() override {
    auto c = Connection::open();
    if (!c) return false;
    int event_base, error_base, major, minor;
    return (*c)->x().XTestQueryExtension((*c)->display(), &event_base, &error_base, &major, &minor);
  }

  Result<std::vector<DisplayInfo>> list_displays() override {
    auto c = Connection::open();
    if (!c) return fail(std::move(c.error()));
    return monitors(**c);
  }

  Result<RgbaImage> capture_display(const DisplayInfo& display) override {
    auto opened = Connection::open();
    if (!opened) return fail(std::move(opened.error()));
    Connection& c = **opened;
    // Only the part of the monitor that lies on the screen can be read.
    Screen* s = DefaultScreenOfDisplay(c.display());
    const int x0 = std::max(display.origin_x, 0), y0 = std::max(display.origin_y, 0);
    const int x1 = std::min<int64_t>(int64_t{display.origin_x} + display.width, WidthOfScreen(s));
    const int y1 = std::min<int64_t>(int64_t{display.origin_y} + display.height, HeightOfScreen(s));
    if (x1 <= x0 || y1 <= y0) return fail("capture display: the display is off the screen");
    const auto w = static_cast<uint32_t>(x1 - x0), h = static_cast<uint32_t>(y1 - y0);
    if (auto shm = capture_shm(c, x0, y0, w, h)) return std::move(*shm);
    return capture_plain(c, x0, y0, w, h);
  }

  Result<std::unique_ptr<InputBackend>> create_input() override {
    auto c = Connection::open();
    if (!c) return fail(std::move(c.error()));
    return make_x11_input(std::move(*c));
  }

  std::unique_ptr<AccessibilityReader> accessibility() override { return make_x11_accessibility(); }
};

}  // namespace

std::optional<std::string> wayland_refusal() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if ((wayland != nullptr && *wayland != '\0') ||
      (session != nullptr && std::strcmp(session, "wayland") == 0)) {
    return "computer use needs an X11 session: this is a Wayland session, where X11 input and "
           "capture reach only XWayland windows";
  }
  return std::nullopt;
}

std::unique_ptr<DesktopPlatform> make_desktop_platform() { return std::make_unique<X11Desktop>(); }

}  // namespace tovra
