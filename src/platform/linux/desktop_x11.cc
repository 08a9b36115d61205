// The X11 desktop: RandR monitors as displays, MIT-SHM capture (plain
// XGetImage where shared memory cannot be used, e.g. a remote display),
// XTest input (desktop_x11_input.cc) and an EWMH reader of the active
// window (desktop_x11_context.cc). Every call opens its own connection to
// the server, so calls from several threads share nothing.

#include "platform/linux/desktop_x11.h"
#include "platform/linux/desktop_wayland.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/display_ids.h"
#include "platform/linux/desktop_x11_lib.h"

namespace tovra {
namespace {

using x11::Connection;

std::string x_error_text(const char* step, int code) { return Connection::failure(step, code); }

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
      // The monitor's id by its name, small and stable (display_ids.h).
      uint32_t id = static_cast<uint32_t>(m.name);
      if (char* name = x.XGetAtomName(c.display(), m.name); name != nullptr) {
        id = display_id_for(name);
        x.XFree(name);
      }
      out.push_back(DisplayInfo{id, m.x, m.y, static_cast<uint32_t>(m.width),
                                static_cast<uint32_t>(m.height), 1.0f, m.primary != 0});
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

// A shared-memory segment attached to the server, and the image that
// describes it, for captures of one size. Kept between captures: a fresh
// segment costs a page fault per 4 KiB on both sides, which for a large
// screen took longer than the copy itself.
class ShmGrabber {
 public:
  // Nothing when the server cannot share memory with us (a remote display,
  // no MIT-SHM).
  static std::unique_ptr<ShmGrabber> create(std::shared_ptr<Connection> c, uint32_t w, uint32_t h) {
    const x11::Lib& x = c->x();
    Display* d = c->display();
    if (!x.XShmQueryExtension(d)) return nullptr;
    auto g = std::unique_ptr<ShmGrabber>(new ShmGrabber(std::move(c), w, h));
    g->image_ = x.XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)),
                                  static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))), ZPixmap,
                                  nullptr, &g->shm_, w, h);
    if (g->image_ == nullptr) return nullptr;
    g->bytes_ = static_cast<size_t>(g->image_->bytes_per_line) * h;
    g->shm_.shmid = shmget(IPC_PRIVATE, g->bytes_, IPC_CREAT | 0600);
    if (g->shm_.shmid < 0) return nullptr;
    void* addr = shmat(g->shm_.shmid, nullptr, 0);
    // Marked for removal at once: the segment goes away with its last
    // user, even if this process dies before it detaches.
    shmctl(g->shm_.shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return nullptr;
    g->shm_.shmaddr = g->image_->data = static_cast<char*>(addr);
    g->shm_.readOnly = False;
    g->c_->trap();
    g->attached_ = x.XShmAttach(d, &g->shm_) && g->c_->caught() == 0;
    if (!g->attached_) return nullptr;
    return g;
  }

  ~ShmGrabber() {
    const x11::Lib& x = c_->x();
    if (attached_) {
      x.XShmDetach(c_->display(), &shm_);
      x.XSync(c_->display(), False);
    }
    if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }

  bool fits(uint32_t w, uint32_t h) const { return w == width_ && h == height_; }
  const std::shared_ptr<Connection>& connection() const { return c_; }

  Result<RgbaImage> grab(int x0, int y0) {
    c_->trap();
    const bool got = c_->x().XShmGetImage(c_->display(), c_->root(), image_, x0, y0, AllPlanes);
    if (int err = c_->caught(); !got || err != 0) {
      return fail(x_error_text("capture display", err));
    }
    // Map the server's pages in one call rather than one fault at a time
    // (each fault is dear in a virtual machine); a kernel without it
    // faults them in as they are read.
    madvise(shm_.shmaddr, bytes_, MADV_POPULATE_READ);
    RgbaImage out{width_, height_, std::vector<uint8_t>(static_cast<size_t>(width_) * height_ * 4)};
    to_rgba(image_, out);
    return out;
  }

 private:
  ShmGrabber(std::shared_ptr<Connection> c, uint32_t w, uint32_t h)
      : c_(std::move(c)), width_(w), height_(h) {}

  std::shared_ptr<Connection> c_;
  uint32_t width_, height_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  size_t bytes_ = 0;
  bool attached_ = false;
};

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
    std::lock_guard lock(capture_mutex_);
    // A kept segment whose connection broke (the server restarted) fails
    // once; the second try starts afresh.
    Result<RgbaImage> shot = capture_locked(display);
    if (!shot && grabber_) {
      grabber_.reset();
      shot = capture_locked(display);
    }
    // Only a segment that works is kept: one whose server went away during
    // the second try must be closed on this thread, not by the reaper or
    // by another thread's capture (see x11::Connection).
    if (!shot) grabber_.reset();
    last_capture_ = std::chrono::steady_clock::now();
    if (grabber_ && !reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
    return shot;
  }

  ~X11Desktop() override {
    {
      std::lock_guard lock(capture_mutex_);
      stopping_ = true;
    }
    reaper_wake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

  Result<std::unique_ptr<InputBackend>> create_input() override {
    auto c = Connection::open();
    if (!c) return fail(std::move(c.error()));
    return make_x11_input(std::move(*c));
  }

  std::unique_ptr<AccessibilityReader> accessibility() override { return make_x11_accessibility(); }

 private:
  // A kept segment is given back after this long without a capture.
  static constexpr std::chrono::seconds kKeepSegment{60};

  Result<RgbaImage> capture_locked(const DisplayInfo& display) {
    std::shared_ptr<Connection> c;
    if (grabber_) {
      c = grabber_->connection();
    } else {
      auto opened = Connection::open();
      if (!opened) return fail(std::move(opened.error()));
      c = std::move(*opened);
    }
    // Only the part of the monitor that lies on the screen can be read.
    Screen* s = DefaultScreenOfDisplay(c->display());
    const int x0 = std::max(display.origin_x, 0), y0 = std::max(display.origin_y, 0);
    const int x1 = std::min<int64_t>(int64_t{display.origin_x} + display.width, WidthOfScreen(s));
    const int y1 = std::min<int64_t>(int64_t{display.origin_y} + display.height, HeightOfScreen(s));
    if (x1 <= x0 || y1 <= y0) return fail("capture display: the display is off the screen");
    const auto w = static_cast<uint32_t>(x1 - x0), h = static_cast<uint32_t>(y1 - y0);
    if (grabber_ && !grabber_->fits(w, h)) grabber_.reset();  // keeps `c` for this capture
    if (!grabber_) grabber_ = ShmGrabber::create(c, w, h);
    if (grabber_) return grabber_->grab(x0, y0);
    return capture_plain(*c, x0, y0, w, h);
  }

  // Gives the kept segment back once captures stop for kKeepSegment.
  void reap() {
    std::unique_lock lock(capture_mutex_);
    while (!stopping_) {
      const auto idle = std::chrono::steady_clock::now() - last_capture_;
      if (grabber_ && idle >= kKeepSegment) grabber_.reset();
      const auto next = grabber_ ? kKeepSegment - idle : kKeepSegment;
      reaper_wake_.wait_for(
          lock, std::max<std::chrono::steady_clock::duration>(next, std::chrono::milliseconds(10)));
    }
  }

  std::mutex capture_mutex_;  // guards everything below
  std::unique_ptr<ShmGrabber> grabber_;
  std::chrono::steady_clock::time_point last_capture_;
  std::condition_variable reaper_wake_;
  std::thread reaper_;
  bool stopping_ = false;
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

std::unique_ptr<DesktopPlatform> make_x11_desktop() { return std::make_unique<X11Desktop>(); }

}  // namespace tovra
