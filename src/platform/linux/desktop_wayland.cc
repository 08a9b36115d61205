// The wlroots desktop: displays from xdg-output, capture by screen copy
// into shared memory, input through one virtual pointer and one virtual
// keyboard, the pointer's position found with a transparent layer surface
// when the runner has not placed it itself.
//
// One connection serves the whole process, under one lock: the virtual
// devices must outlive every action (a new device makes clients re-create
// their seat objects, and the events that come first are lost). A
// connection that fails is dropped; the next call connects afresh.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/desktop_wayland.h"
#include "platform/display_ids.h"
#include "platform/linux/input_pacer.h"
#include "platform/linux/wayland_frame.h"
#include "platform/linux/wayland_geometry.h"
#include "platform/linux/wayland_keymap.h"
#include "platform/linux/wayland_lib.h"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wayland-client.h"
// One of its requests names an argument "namespace", a C++ keyword.
#define namespace namespace_
#include "wlr-layer-shell-unstable-v1-client.h"
#undef namespace
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"
#include "wlr-screencopy-unstable-v1-client.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"
#include "xdg-output-unstable-v1-client.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using wayland::dispatch_until;
using wayland::roundtrip;

// How long the compositor may take over one exchange before the
// connection is given up.
constexpr auto kAnswer = 2000ms;
// How long clients get, after the virtual devices first appear, to take
// their new seat objects: events posted before that are lost to them.
constexpr auto kDevicesSettle = 150ms;

// Typing and scrolling are paced for the application that reads them (see
// InputPacer): batches of at most kPaceBatch units, each handled by the
// compositor (a round trip) before the next, at most kPaceRate units a
// second on average. A unit is a key (Shift's press counts as one more) or
// a wheel step; a keymap, which the application compiles, counts a batch.
// The rate is what a GTK text view kept busy half of the time reads on a
// loaded machine (load 12 on two cores) with room to spare: it fell behind
// at 600 a second, and was disconnected at 1,000.
constexpr size_t kPaceBatch = 32;
constexpr double kPaceRate = 400;

uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// A file in memory, mapped, for buffers shared with the compositor.
class SharedFile {
 public:
  static Result<SharedFile> create(const char* name, size_t size) {
    SharedFile f;
    f.fd_ = memfd_create(name, MFD_CLOEXEC);
    if (f.fd_ < 0) return fail(os_error("create shared memory", errno));
    if (ftruncate(f.fd_, static_cast<off_t>(size)) != 0) {
      return fail(os_error("size shared memory", errno));
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd_, 0);
    if (p == MAP_FAILED) return fail(os_error("map shared memory", errno));
    f.data_ = static_cast<uint8_t*>(p);
    f.size_ = size;
    return f;
  }
  SharedFile() = default;
  SharedFile(SharedFile&& o) noexcept { *this = std::move(o); }
  SharedFile& operator=(SharedFile&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~SharedFile() {
    if (data_ != nullptr) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A wl_buffer over shared memory of one size and format.
struct ShmBuffer {
  SharedFile file;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;
  uint32_t width = 0, height = 0, stride = 0, format = 0;

  static Result<std::unique_ptr<ShmBuffer>> create(wl_shm* shm, uint32_t w, uint32_t h,
                                                   uint32_t stride, uint32_t format) {
    auto b = std::make_unique<ShmBuffer>();
    auto file = SharedFile::create("tovra-buffer", size_t{stride} * h);
    if (!file) return fail(std::move(file.error()));
    b->file = std::move(*file);
    b->pool = wl_shm_create_pool(shm, b->file.fd(), static_cast<int32_t>(b->file.size()));
    b->buffer = wl_shm_pool_create_buffer(b->pool, 0, static_cast<int32_t>(w),
                                          static_cast<int32_t>(h), static_cast<int32_t>(stride),
                                          format);
    b->width = w;
    b->height = h;
    b->stride = stride;
    b->format = format;
    return b;
  }
  ~ShmBuffer() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    if (pool != nullptr) wl_shm_pool_destroy(pool);
  }
};

// One output and the objects that describe it.
struct Output {
  wayland_geometry::Output g;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;

  ~Output() {
    if (xdg != nullptr) zxdg_output_v1_destroy(xdg);
    if (output != nullptr) {
      if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(output);
      } else {
        wl_output_destroy(output);
      }
    }
  }
};

// The connection, its globals and the kept devices. Every member is used
// under `lock`.
class Session {
 public:
  std::mutex lock;

  // The process's session, connected on first use or after a failure.
  static Result<std::shared_ptr<Session>> get() {
    static std::mutex m;
    // Never destroyed: workers may still act while the process exits.
    static auto& kept = *new std::shared_ptr<Session>;
    std::lock_guard g(m);
    // A compositor that went away (and perhaps came back under the same
    // name) is noticed here, before the caller relies on the connection.
    if (kept && !kept->broken() && kept->alive()) return kept;
    kept.reset();
    if (auto loaded = wayland::load(); !loaded) return fail(std::move(loaded.error()));
    auto s = std::shared_ptr<Session>(new Session);
    if (auto r = s->connect(); !r) return fail(std::move(r.error()));
    kept = s;
    return kept;
  }

  ~Session() {
    for (auto& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
    toplevels_.clear();
    if (toplevel_manager_ != nullptr) zwlr_foreign_toplevel_manager_v1_destroy(toplevel_manager_);
    pointer_probe_.reset();
    capture_buffer_.reset();
    if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (seat_pointer_ != nullptr) wl_pointer_destroy(seat_pointer_);
    if (seat_keyboard_ != nullptr) wl_keyboard_destroy(seat_keyboard_);
    outputs_.clear();
    auto destroy = [](auto* proxy) {
      if (proxy != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
    };
    destroy(screencopy_);
    destroy(pointer_manager_);
    destroy(keyboard_manager_);
    destroy(layer_shell_);
    destroy(xdg_output_manager_);
    destroy(seat_);
    destroy(shm_);
    destroy(compositor_);
    destroy(registry_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }

  bool broken() const { return broken_; }

  // Reads what the compositor sent meanwhile, without waiting: false when
  // the connection is gone (it is then broken).
  bool alive() {
    std::lock_guard g(lock);
    if (broken_) return false;
    if (!wayland::read_once(display_, std::chrono::milliseconds(0))) broken_ = true;
    return !broken_;
  }

  // What of the three protocols the compositor lacks, in words; empty when
  // it has them all.
  std::string missing() const {
    std::vector<std::string> gone;
    if (screencopy_ == nullptr) gone.push_back("screen copy (zwlr_screencopy_manager_v1)");
    if (pointer_manager_ == nullptr) {
      gone.push_back("virtual pointer (zwlr_virtual_pointer_manager_v1)");
    }
    if (keyboard_manager_ == nullptr) {
      gone.push_back("virtual keyboard (zwp_virtual_keyboard_manager_v1)");
    }
    if (seat_ == nullptr) gone.push_back("seat (wl_seat)");
    if (shm_ == nullptr) gone.push_back("shared memory (wl_shm)");
    std::string out;
    for (size_t i = 0; i < gone.size(); ++i) {
      out += (i == 0 ? "" : i + 1 == gone.size() ? " and " : ", ") + gone[i];
    }
    return out;
  }
  bool can_capture() const { return screencopy_ != nullptr && shm_ != nullptr; }
  bool can_input() const {
    return pointer_manager_ != nullptr && keyboard_manager_ != nullptr && seat_ != nullptr;
  }

  // Handles what the compositor sent meanwhile (outputs that came or went).
  Result<void> refresh(const char* step = "read outputs") {
    if (auto r = sync(step); !r) return r;
    // Outputs announced in that round trip send their description in the next.
    if (std::any_of(outputs_.begin(), outputs_.end(), [](auto& o) { return o->g.mode_w == 0; })) {
      return sync(step);
    }
    return {};
  }

  std::vector<DisplayInfo> displays() const {
    std::vector<DisplayInfo> out;
    for (const auto& o : outputs_) {
      DisplayInfo d = wayland_geometry::display_of(o->g);
      if (d.width == 0 || d.height == 0) continue;
      out.push_back(d);
    }
    wayland_geometry::mark_primary(out);
    return out;
  }

  Result<RgbaImage> capture(uint32_t id);

  // The seat's keyboard layout in XKB's text form, as the compositor
  // sends it to its clients (again whenever it changes).
  Result<std::string> keymap() {
    if (seat_ == nullptr) return fail("the compositor offers no seat");
    watch_seat_keyboard();
    if (auto r = sync("read the keyboard layout"); !r) return fail(std::move(r.error()));
    if (keymap_.empty()) return fail("the compositor sent no keyboard layout");
    return keymap_;
  }

  Result<std::optional<ActivatedWindow>> activated_window();

  // ---- input ----
  Result<void> ensure_devices();
  Result<GlobalPoint> pointer_position(bool search);
  Result<void> move_pointer(GlobalPoint target);
  Result<void> button(MouseButton b, bool down);
  Result<void> key(Key k, bool down);
  Result<InputBackend::Typed> type(std::string_view utf8);
  Result<InputBackend::Scrolled> scroll(ScrollAxis axis, int32_t lines);

 private:
  Session() = default;

  Result<void> connect() {
    display_ = wl_display_connect(nullptr);
    if (display_ == nullptr) {
      const char* name = std::getenv("WAYLAND_DISPLAY");
      return fail(fmt::format("cannot connect to the Wayland compositor {}: {}",
                              name != nullptr ? name : "wayland-0", os_error_text(errno)));
    }
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener listener{
        [](void* self, wl_registry*, uint32_t name, const char* iface, uint32_t version) {
          static_cast<Session*>(self)->global(name, iface, version);
        },
        [](void* self, wl_registry*, uint32_t name) {
          auto& outs = static_cast<Session*>(self)->outputs_;
          std::erase_if(outs, [&](auto& o) { return o->g.name == name; });
        }};
    wl_registry_add_listener(registry_, &listener, this);
    if (auto r = check(roundtrip(display_, kAnswer, "connect to the compositor")); !r) return r;
    if (xdg_output_manager_ != nullptr) {
      for (auto& o : outputs_) watch_xdg(*o);
    }
    return check(roundtrip(display_, kAnswer, "read outputs"));
  }

  template <class T>
  T* bind(uint32_t name, const wl_interface* iface, uint32_t version, uint32_t wanted) {
    return static_cast<T*>(wl_registry_bind(registry_, name, iface, std::min(version, wanted)));
  }

  void global(uint32_t name, const char* iface, uint32_t version) {
    const std::string_view i = iface;
    if (i == wl_compositor_interface.name) {
      compositor_ = bind<wl_compositor>(name, &wl_compositor_interface, version, 4);
    } else if (i == wl_shm_interface.name) {
      shm_ = bind<wl_shm>(name, &wl_shm_interface, version, 1);
    } else if (i == wl_seat_interface.name && seat_ == nullptr) {
      seat_ = bind<wl_seat>(name, &wl_seat_interface, version, 5);
    } else if (i == wl_output_interface.name) {
      add_output(name, version);
    } else if (i == zxdg_output_manager_v1_interface.name) {
      xdg_output_manager_ =
          bind<zxdg_output_manager_v1>(name, &zxdg_output_manager_v1_interface, version, 3);
    } else if (i == zwlr_screencopy_manager_v1_interface.name) {
      screencopy_ =
          bind<zwlr_screencopy_manager_v1>(name, &zwlr_screencopy_manager_v1_interface, version, 3);
    } else if (i == zwlr_virtual_pointer_manager_v1_interface.name) {
      pointer_manager_ = bind<zwlr_virtual_pointer_manager_v1>(
          name, &zwlr_virtual_pointer_manager_v1_interface, version, 2);
    } else if (i == zwp_virtual_keyboard_manager_v1_interface.name) {
      keyboard_manager_ = bind<zwp_virtual_keyboard_manager_v1>(
          name, &zwp_virtual_keyboard_manager_v1_interface, version, 1);
    } else if (i == zwlr_layer_shell_v1_interface.name) {
      layer_shell_ = bind<zwlr_layer_shell_v1>(name, &zwlr_layer_shell_v1_interface, version, 4);
    } else if (i == zwlr_foreign_toplevel_manager_v1_interface.name) {
      toplevel_list_ = {name, version};  // bound when first asked
    }
  }

  void add_output(uint32_t name, uint32_t version) {
    auto o = std::make_unique<Output>();
    o->g.name = name;
    o->output = bind<wl_output>(name, &wl_output_interface, version, 4);
    static const wl_output_listener listener{
        // geometry
        [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
           const char*, int32_t transform) {
          auto& g = static_cast<Output*>(data)->g;
          g.geometry_x = x;
          g.geometry_y = y;
          g.transform = transform;
        },
        // mode
        [](void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
          if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
          auto& g = static_cast<Output*>(data)->g;
          g.mode_w = w;
          g.mode_h = h;
        },
        [](void*, wl_output*) {},  // done
        [](void* data, wl_output*, int32_t factor) {
          static_cast<Output*>(data)->g.integer_scale = factor;
        },
        [](void*, wl_output*, const char*) {},  // name
        [](void*, wl_output*, const char*) {},  // description
    };
    wl_output_add_listener(o->output, &listener, o.get());
    if (xdg_output_manager_ != nullptr) watch_xdg(*o);
    outputs_.push_back(std::move(o));
  }

  void watch_xdg(Output& o) {
    if (o.xdg != nullptr) return;
    o.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_output_manager_, o.output);
    static const zxdg_output_v1_listener listener{
        [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
          auto& g = static_cast<Output*>(data)->g;
          g.x = x;
          g.y = y;
        },
        [](void* data, zxdg_output_v1*, int32_t w, int32_t h) {
          auto& g = static_cast<Output*>(data)->g;
          g.logical_w = w;
          g.logical_h = h;
          g.has_logical = true;
        },
        [](void*, zxdg_output_v1*) {},  // done
        // name
        [](void* data, zxdg_output_v1*, const char* name) {
          if (name != nullptr && *name != '\0') {
            static_cast<Output*>(data)->g.id = display_id_for(name);
          }
        },
        [](void*, zxdg_output_v1*, const char*) {},  // description
    };
    zxdg_output_v1_add_listener(o.xdg, &listener, &o);
  }

  // A failure of the connection marks the session broken: it is dropped.
  Result<void> check(Result<void> r) {
    if (!r || wl_display_get_error(display_) != 0) broken_ = true;
    if (r && broken_) return fail("the Wayland connection failed: " + wayland::connection_error(display_));
    return r;
  }

  // Posts what was queued and waits until the compositor has handled it.
  // A connection already given up fails at once (a compositor that stopped
  // answering is not waited for twice).
  Result<void> sync(const char* step) {
    if (broken_) {
      return fail(std::string(step) + ": " +
                  (wl_display_get_error(display_) != 0 ? wayland::connection_error(display_)
                                                       : "the compositor did not answer in time"));
    }
    return check(roundtrip(display_, kAnswer, step));
  }

  Output* output(uint32_t id) {
    for (auto& o : outputs_) {
      if (wayland_geometry::display_of(o->g).id == id) return o.get();
    }
    return nullptr;
  }

  Result<void> upload_keymap(const std::vector<char32_t>& spare);
  void watch_seat_keyboard();
  Result<void> keep_our_keymap(const char* step);
  void post_key(uint32_t code, bool down);
  Result<std::optional<GlobalPoint>> probe_pointer();

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_seat* seat_ = nullptr;
  zxdg_output_manager_v1* xdg_output_manager_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zwlr_layer_shell_v1* layer_shell_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::atomic<bool> broken_ = false;  // read without `lock` by get()

  std::unique_ptr<ShmBuffer> capture_buffer_;  // kept between captures of one size

  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  std::vector<char32_t> spare_;              // the spare keys of the uploaded keymap
  uint32_t mods_down_ = 0, mods_locked_ = 0;  // modifier masks the keyboard reported
  InputPacer pacer_{kPaceRate, kPaceBatch};   // typing and scrolling
  std::optional<GlobalPoint> pointer_at_;   // where the runner last put the pointer
  bool search_found_ = false;               // a search has found the pointer
  bool search_finds_nothing_ = false;       // the first search found nothing
  int buttons_held_ = 0;                    // pressed by our virtual pointer
  wl_pointer* seat_pointer_ = nullptr;      // for finding the pointer
  wl_keyboard* seat_keyboard_ = nullptr;    // for reading the layout
  std::string keymap_;                      // the layout it last sent
  // The seat's layout changed since ours was last uploaded and handled:
  // the compositor may have given our keyboard another (a layout switch,
  // a reload of its configuration).
  bool layout_changed_ = false;
  std::unique_ptr<ShmBuffer> pointer_probe_;

  // The compositor's list of windows, kept up to date once asked for.
  struct Toplevel {
    Session* session = nullptr;
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    // What the compositor sent since its last "done", and what it said then.
    std::optional<std::string> next_title, next_app_id, title, app_id;
    bool next_activated = false, activated = false;
    uint64_t activated_at = 0;  // the count of activations when it was last activated
  };
  void watch_toplevels();
  struct {
    uint32_t name = 0, version = 0;
  } toplevel_list_;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager_ = nullptr;
  bool toplevel_list_finished_ = false;
  std::vector<std::unique_ptr<Toplevel>> toplevels_;
  uint64_t activations_ = 0;
};

// ---- capture -----------------------------------------------------------------

struct Frame {
  bool shm = false;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool buffer_done = false;
  bool y_invert = false;
  bool ready = false;
  bool failed = false;
};

Result<RgbaImage> Session::capture(uint32_t id) {
  if (!can_capture()) return fail("capture display: the compositor offers no screen copy");
  if (auto r = check(wayland::roundtrip(display_, kAnswer, "capture display")); !r) {
    return fail(std::move(r.error()));
  }
  Output* o = output(id);
  if (o == nullptr) return fail("capture display: the display is gone");
  zwlr_screencopy_frame_v1* frame =
      zwlr_screencopy_manager_v1_capture_output(screencopy_, 0, o->output);
  Frame f;
  static const zwlr_screencopy_frame_v1_listener listener{
      // buffer
      [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h,
         uint32_t stride) {
        auto* f = static_cast<Frame*>(data);
        f->shm = true;
        f->format = format;
        f->width = w;
        f->height = h;
        f->stride = stride;
      },
      // flags
      [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
        static_cast<Frame*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
      },
      // ready
      [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
        static_cast<Frame*>(data)->ready = true;
      },
      // failed
      [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; },
      [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {},  // damage
      [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},  // linux_dmabuf
      // buffer_done
      [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->buffer_done = true; },
  };
  zwlr_screencopy_frame_v1_add_listener(frame, &listener, &f);
  struct Destroy {
    zwlr_screencopy_frame_v1* frame;
    ~Destroy() { zwlr_screencopy_frame_v1_destroy(frame); }
  } destroy{frame};
  // Version 3 lists every buffer kind and then says done; earlier ones
  // offer shared memory alone.
  const bool lists = zwlr_screencopy_frame_v1_get_version(frame) >= 3;
  auto described = check(dispatch_until(display_, kAnswer, "capture display", [&] {
    return f.failed || (lists ? f.buffer_done : f.shm);
  }));
  if (!described) return fail(std::move(described.error()));
  if (f.failed) return fail("capture display: the compositor refused to copy the display");
  if (!f.shm || f.width == 0 || f.height == 0 || f.stride < f.width * 4) {
    return fail("capture display: the compositor offers no shared-memory buffer");
  }
  if (!capture_buffer_ || capture_buffer_->width != f.width || capture_buffer_->height != f.height ||
      capture_buffer_->stride != f.stride || capture_buffer_->format != f.format) {
    capture_buffer_.reset();
    auto b = ShmBuffer::create(shm_, f.width, f.height, f.stride, f.format);
    if (!b) return fail("capture display: " + b.error());
    capture_buffer_ = std::move(*b);
  }
  zwlr_screencopy_frame_v1_copy(frame, capture_buffer_->buffer);
  auto copied = check(dispatch_until(display_, kAnswer, "capture display",
                                     [&] { return f.ready || f.failed; }));
  if (!copied) return fail(std::move(copied.error()));
  if (f.failed) return fail("capture display: the compositor failed to copy the display");
  // Looked up again: the output may have gone, or turned, meanwhile.
  o = output(id);
  if (o == nullptr) return fail("capture display: the display is gone");
  const ShmBuffer& b = *capture_buffer_;
  madvise(b.file.data(), b.file.size(), MADV_POPULATE_READ);
  RgbaImage out;
  auto turned = wayland_frame::to_rgba(
      {b.file.data(), b.width, b.height, b.stride, b.format, f.y_invert, o->g.transform}, out);
  if (!turned) return fail(std::move(turned.error()));
  return out;
}

// ---- input -------------------------------------------------------------------

// The seat's keyboard as its clients see it: the compositor sends it the
// layout of the keyboard in use whenever that layout changes, ours
// included (our uploads, and whatever the compositor sets on our device).
void Session::watch_seat_keyboard() {
  if (seat_keyboard_ != nullptr || seat_ == nullptr) return;
  static const wl_keyboard_listener listener{
      [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        auto* self = static_cast<Session*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
          void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
          if (p != MAP_FAILED) {
            self->keymap_.assign(static_cast<const char*>(p),
                                 strnlen(static_cast<const char*>(p), size));
            munmap(p, size);
          }
        }
        close(fd);
        self->layout_changed_ = true;
      },
      [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},                  // enter
      [](void*, wl_keyboard*, uint32_t, wl_surface*) {},                             // leave
      [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},            // key
      [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},  // modifiers
      [](void*, wl_keyboard*, int32_t, int32_t) {},                                  // repeat_info
  };
  seat_keyboard_ = wl_seat_get_keyboard(seat_);
  wl_keyboard_add_listener(seat_keyboard_, &listener, this);
}

// Before keys go out: if the seat's layout changed since our keymap was
// last handled, ours is uploaded again, so that our key codes mean what
// they say. What the compositor sent meanwhile is read first (without
// waiting).
Result<void> Session::keep_our_keymap(const char* step) {
  if (!wayland::read_once(display_, std::chrono::milliseconds(0))) {
    return check(fail(std::string(step) + ": " + wayland::connection_error(display_)));
  }
  if (!layout_changed_) return {};
  if (auto r = upload_keymap(spare_); !r) return r;
  if (auto r = sync(step); !r) return r;
  // The layout the compositor sent for our upload has come by now.
  layout_changed_ = false;
  return {};
}

Result<void> Session::upload_keymap(const std::vector<char32_t>& spare) {
  const std::string text = wayland_keys::keymap_text(spare);
  auto file = SharedFile::create("tovra-keymap", text.size() + 1);
  if (!file) return fail(std::move(file.error()));
  std::memcpy(file->data(), text.c_str(), text.size() + 1);
  // The request carries a copy of the descriptor; ours closes with `file`.
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file->fd(),
                                 static_cast<uint32_t>(file->size()));
  spare_ = spare;
  return {};
}

// Posts one key. The compositor does not derive the modifiers from a
// virtual keyboard's keys: its client reports them, as a keyboard's driver
// would, after the key that changed them. The masks are of the keymap's
// real modifiers (Shift, Lock, Control, Mod1 for Alt, Mod4 for Super).
void Session::post_key(uint32_t code, bool down) {
  zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  const uint32_t before_down = mods_down_, before_locked = mods_locked_;
  if (auto bit = wayland_keys::modifier_mask(code)) {
    if (code == wayland_keys::kCapsLockCode) {
      if (down) mods_locked_ ^= *bit;
    } else if (down) {
      mods_down_ |= *bit;
    } else {
      mods_down_ &= ~*bit;
    }
  }
  if (mods_down_ != before_down || mods_locked_ != before_locked) {
    zwp_virtual_keyboard_v1_modifiers(keyboard_, mods_down_, 0, mods_locked_, 0);
  }
}

Result<void> Session::ensure_devices() {
  if (!can_input()) return fail("the compositor offers no " + missing());
  if (pointer_ != nullptr) return {};
  pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
  watch_seat_keyboard();
  if (auto r = upload_keymap({}); !r) return r;
  if (auto r = sync("create the virtual pointer and keyboard"); !r) return r;
  layout_changed_ = false;
  std::this_thread::sleep_for(kDevicesSettle);
  return {};
}

Result<std::optional<GlobalPoint>> Session::probe_pointer() {
  if (layer_shell_ == nullptr || compositor_ == nullptr || shm_ == nullptr) return std::nullopt;
  struct Probe {
    Session* session;
    struct Surface {
      Output* output;
      wl_surface* surface = nullptr;
      zwlr_layer_surface_v1* layer = nullptr;
      uint32_t width = 0, height = 0;
      bool configured = false;
    };
    std::vector<Surface> surfaces;
    std::optional<GlobalPoint> found;
  } probe{this, {}, std::nullopt};
  static const wl_pointer_listener pointer_listener{
      // enter
      [](void* data, wl_pointer*, uint32_t, wl_surface* surface, wl_fixed_t sx, wl_fixed_t sy) {
        auto* p = static_cast<Probe*>(data);
        if (p == nullptr) return;
        for (auto& s : p->surfaces) {
          if (s.surface != surface) continue;
          const DisplayInfo d = wayland_geometry::display_of(s.output->g);
          p->found = GlobalPoint{
              d.origin_x + static_cast<int32_t>(std::floor(wl_fixed_to_double(sx))),
              d.origin_y + static_cast<int32_t>(std::floor(wl_fixed_to_double(sy)))};
        }
      },
      [](void*, wl_pointer*, uint32_t, wl_surface*) {},                          // leave
      [](void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {},               // motion
      [](void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {},         // button
      [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},                 // axis
      [](void*, wl_pointer*) {},                                                 // frame
      [](void*, wl_pointer*, uint32_t) {},                                       // axis_source
      [](void*, wl_pointer*, uint32_t, uint32_t) {},                             // axis_stop
      [](void*, wl_pointer*, uint32_t, int32_t) {},                              // axis_discrete
      [](void*, wl_pointer*, uint32_t, int32_t) {},                              // axis_value120
  };
  if (seat_pointer_ == nullptr) {
    seat_pointer_ = wl_seat_get_pointer(seat_);
    wl_pointer_add_listener(seat_pointer_, &pointer_listener, nullptr);
  }
  wl_pointer_set_user_data(seat_pointer_, &probe);
  static const zwlr_layer_surface_v1_listener layer_listener{
      [](void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t w, uint32_t h) {
        auto* s = static_cast<Probe::Surface*>(data);
        s->width = w;
        s->height = h;
        s->configured = true;
        zwlr_layer_surface_v1_ack_configure(layer, serial);
      },
      [](void*, zwlr_layer_surface_v1*) {},  // closed
  };
  probe.surfaces.reserve(outputs_.size());
  for (auto& o : outputs_) {
    Probe::Surface s{o.get()};
    s.surface = wl_compositor_create_surface(compositor_);
    s.layer = zwlr_layer_shell_v1_get_layer_surface(layer_shell_, s.surface, o->output,
                                                    ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                    "tovra-pointer");
    probe.surfaces.push_back(s);
  }
  for (auto& s : probe.surfaces) {
    zwlr_layer_surface_v1_add_listener(s.layer, &layer_listener, &s);
    zwlr_layer_surface_v1_set_anchor(s.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP |
                                                  ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                                                  ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT |
                                                  ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    zwlr_layer_surface_v1_set_exclusive_zone(s.layer, -1);
    wl_surface_commit(s.surface);
  }
  auto cleanup = [&] {
    for (auto& s : probe.surfaces) {
      zwlr_layer_surface_v1_destroy(s.layer);
      wl_surface_destroy(s.surface);
    }
    auto r = sync("find the pointer");
    wl_pointer_set_user_data(seat_pointer_, nullptr);
    return r;
  };
  auto configured = check(dispatch_until(display_, kAnswer, "find the pointer", [&] {
    return std::all_of(probe.surfaces.begin(), probe.surfaces.end(),
                       [](auto& s) { return s.configured; });
  }));
  if (!configured) return fail(std::move(configured.error()));
  // One transparent buffer, as large as the largest output, serves all.
  uint32_t w = 1, h = 1;
  for (auto& s : probe.surfaces) {
    w = std::max(w, s.width);
    h = std::max(h, s.height);
  }
  if (!pointer_probe_ || pointer_probe_->width != w || pointer_probe_->height != h) {
    pointer_probe_.reset();
    auto b = ShmBuffer::create(shm_, w, h, w * 4, WL_SHM_FORMAT_ARGB8888);
    if (!b) return fail("find the pointer: " + b.error());
    pointer_probe_ = std::move(*b);
  }
  for (auto& s : probe.surfaces) {
    wl_surface_attach(s.surface, pointer_probe_->buffer, 0, 0);
    wl_surface_commit(s.surface);
  }
  // The compositor sends the pointer's entry once a surface is under it:
  // at once, as it maps the surfaces, where it notices (sway 1.7 does);
  // others may wait for the next frame, or (sway 1.10) for the pointer's
  // next motion, which a motion by nothing gives without moving it.
  auto entered = check(roundtrip(display_, kAnswer, "find the pointer"));
  if (!entered) return fail(std::move(entered.error()));
  entered = dispatch_until(display_, 300ms, "find the pointer",
                           [&] { return probe.found.has_value(); });
  if (!entered && wl_display_get_error(display_) == 0 && pointer_ != nullptr) {
    zwlr_virtual_pointer_v1_motion(pointer_, now_ms(), wl_fixed_from_int(0), wl_fixed_from_int(0));
    zwlr_virtual_pointer_v1_frame(pointer_);
    entered = dispatch_until(display_, 300ms, "find the pointer",
                             [&] { return probe.found.has_value(); });
  }
  if (!entered && wl_display_get_error(display_) != 0) return fail(check(std::move(entered)).error());
  if (auto r = cleanup(); !r) return fail(std::move(r.error()));
  // The compositor gives the pointer back to the surface under it only at
  // its next motion (sway does): without one, the wheel would go nowhere.
  if (probe.found && pointer_ != nullptr) {
    if (auto m = wayland_geometry::absolute_motion(*probe.found, displays())) {
      zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), m->x, m->y, m->x_extent,
                                              m->y_extent);
      zwlr_virtual_pointer_v1_frame(pointer_);
      if (auto r = sync("find the pointer"); !r) return fail(std::move(r.error()));
    }
  }
  return probe.found;
}

Result<GlobalPoint> Session::pointer_position(bool search) {
  if (auto r = ensure_devices(); !r) return fail(std::move(r.error()));
  // Searched for when asked (the user or another program may have moved
  // it since the runner did), or when unknown. Not while a button of ours
  // is held: the compositor keeps the pointer on the surface it pressed.
  // A compositor that never shows it to a search (no layer shell, or one
  // that does not say) is not asked again: it stays where the runner put it.
  if ((search || !pointer_at_) && buttons_held_ == 0 && !search_finds_nothing_) {
    auto found = probe_pointer();
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      pointer_at_ = *found;
      search_found_ = true;
    } else if (!search_found_) {
      search_finds_nothing_ = true;
    }
  }
  // Unknown: a point on no display, so that none claims the pointer.
  if (!pointer_at_) return GlobalPoint{INT32_MIN, INT32_MIN};
  return *pointer_at_;
}

Result<void> Session::move_pointer(GlobalPoint target) {
  if (auto r = ensure_devices(); !r) return r;
  if (auto r = refresh("move the pointer"); !r) return r;
  // Absolute motion lands in the box around all outputs.
  auto m = wayland_geometry::absolute_motion(target, displays());
  if (!m) return fail("move the pointer: the compositor lists no output");
  zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), m->x, m->y, m->x_extent,
                                          m->y_extent);
  zwlr_virtual_pointer_v1_frame(pointer_);
  if (auto r = sync("move the pointer"); !r) return r;
  pointer_at_ = target;
  return {};
}

Result<void> Session::button(MouseButton b, bool down) {
  if (auto r = ensure_devices(); !r) return r;
  constexpr uint32_t kLeft = 0x110, kRight = 0x111, kMiddle = 0x112;  // BTN_*
  const uint32_t code = b == MouseButton::left ? kLeft : b == MouseButton::right ? kRight : kMiddle;
  zwlr_virtual_pointer_v1_button(pointer_, now_ms(), code,
                                 down ? WL_POINTER_BUTTON_STATE_PRESSED
                                      : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_);
  buttons_held_ = std::max(0, buttons_held_ + (down ? 1 : -1));
  return sync(down ? "press a mouse button" : "release a mouse button");
}

Result<void> Session::key(Key k, bool down) {
  if (auto r = ensure_devices(); !r) return r;
  auto code = wayland_keys::code_of(k);
  if (!code) return fail(fmt::format("no key types {:#04x}", static_cast<unsigned char>(k.character)));
  if (auto r = keep_our_keymap(down ? "press a key" : "release a key"); !r) return r;
  post_key(*code, down);
  return sync(down ? "press a key" : "release a key");
}

Result<InputBackend::Typed> Session::type(std::string_view utf8) {
  if (auto r = ensure_devices(); !r) return fail(std::move(r.error()));
  const auto start = InputPacer::Clock::now();
  const size_t room = pacer_.allowed(start);
  if (room < kPaceBatch / 2) return InputBackend::Typed{0, pacer_.wait_for(kPaceBatch, start)};
  // The whole text is planned, so that one keymap serves as much of it as
  // it can; the leading keys of the first chunk that fit in the room go.
  auto chunks = wayland_keys::plan_text(utf8, spare_);
  if (!chunks) return fail(std::move(chunks.error()));
  if (chunks->empty()) return InputBackend::Typed{utf8.size()};
  if (auto r = keep_our_keymap("type text"); !r) return fail(std::move(r.error()));
  const auto& chunk = chunks->front();
  size_t units = 0;
  const bool upload = chunk.spare != spare_;
  if (upload) {
    if (auto r = upload_keymap(chunk.spare); !r) return fail(std::move(r.error()));
    units += kPaceBatch;
  }
  size_t n = 0;
  for (; n < chunk.strokes.size(); ++n) {
    const auto& s = chunk.strokes[n];
    if (n > 0 && units + (s.shift ? 2 : 1) > room) break;
    units += s.shift ? 2 : 1;
    if (s.shift) post_key(wayland_keys::kShiftCode, true);
    post_key(s.code, true);
    post_key(s.code, false);
    if (s.shift) post_key(wayland_keys::kShiftCode, false);
  }
  if (auto r = sync("type text"); !r) return fail(std::move(r.error()));
  if (upload) layout_changed_ = false;  // the seat's news of our own keymap
  pacer_.spend(units, start);
  return InputBackend::Typed{chunk.ends[n - 1],
                             pacer_.wait_for(kPaceBatch, InputPacer::Clock::now())};
}

Result<InputBackend::Scrolled> Session::scroll(ScrollAxis axis, int32_t lines) {
  if (auto r = ensure_devices(); !r) return fail(std::move(r.error()));
  const auto start = InputPacer::Clock::now();
  const size_t room = pacer_.allowed(start);
  if (room < kPaceBatch / 2) return InputBackend::Scrolled{0, pacer_.wait_for(kPaceBatch, start)};
  // One wheel step per line, each its own frame, as a wheel sends them.
  constexpr double kStep = 15.0;  // the value a wheel step carries
  const uint32_t which = axis == ScrollAxis::vertical ? WL_POINTER_AXIS_VERTICAL_SCROLL
                                                      : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
  const int32_t sign = lines < 0 ? -1 : 1;
  const int32_t steps =
      static_cast<int32_t>(std::min<int64_t>(std::abs(int64_t{lines}), static_cast<int64_t>(room)));
  for (int32_t i = 0; i < steps; ++i) {
    zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(pointer_, now_ms(), which,
                                          wl_fixed_from_double(kStep * sign), sign);
    zwlr_virtual_pointer_v1_frame(pointer_);
  }
  if (auto r = sync("scroll"); !r) return fail(std::move(r.error()));
  pacer_.spend(static_cast<size_t>(steps), start);
  return InputBackend::Scrolled{steps * sign,
                                pacer_.wait_for(kPaceBatch, InputPacer::Clock::now())};
}

// ---- the focused window -------------------------------------------------------

void Session::watch_toplevels() {
  static const zwlr_foreign_toplevel_handle_v1_listener handle_listener{
      // title
      [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        auto* t = static_cast<Toplevel*>(data);
        t->next_title = title != nullptr && *title != '\0' ? std::optional<std::string>(title)
                                                          : std::nullopt;
      },
      // app_id
      [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
        auto* t = static_cast<Toplevel*>(data);
        t->next_app_id = app_id != nullptr && *app_id != '\0' ? std::optional<std::string>(app_id)
                                                             : std::nullopt;
      },
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_enter
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_leave
      // state
      [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* t = static_cast<Toplevel*>(data);
        t->next_activated = false;
        const auto* s = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
          if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->next_activated = true;
        }
      },
      // done
      [](void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* t = static_cast<Toplevel*>(data);
        t->title = t->next_title;
        t->app_id = t->next_app_id;
        if (t->next_activated && !t->activated) t->activated_at = ++t->session->activations_;
        t->activated = t->next_activated;
      },
      // closed
      [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* t = static_cast<Toplevel*>(data);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        std::erase_if(t->session->toplevels_, [&](auto& p) { return p.get() == t; });
      },
      [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},  // parent
  };
  static const zwlr_foreign_toplevel_manager_v1_listener manager_listener{
      // toplevel
      [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<Session*>(data);
        auto t = std::make_unique<Toplevel>();
        t->session = self;
        t->handle = handle;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handle_listener, t.get());
        self->toplevels_.push_back(std::move(t));
      },
      // finished
      [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto* self = static_cast<Session*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        self->toplevel_manager_ = nullptr;
        self->toplevel_list_finished_ = true;
      },
  };
  toplevel_manager_ = bind<zwlr_foreign_toplevel_manager_v1>(
      toplevel_list_.name, &zwlr_foreign_toplevel_manager_v1_interface, toplevel_list_.version, 3);
  zwlr_foreign_toplevel_manager_v1_add_listener(toplevel_manager_, &manager_listener, this);
}

Result<std::optional<ActivatedWindow>> Session::activated_window() {
  if (toplevel_manager_ == nullptr) {
    if (toplevel_list_.name == 0 || toplevel_list_finished_) {
      return fail("the compositor keeps no list of windows (zwlr_foreign_toplevel_manager_v1)");
    }
    watch_toplevels();
  }
  // The list as it is now: every window's description arrives before the
  // answer to this round trip.
  if (auto r = sync("read the windows"); !r) return fail(std::move(r.error()));
  const Toplevel* front = nullptr;
  for (const auto& t : toplevels_) {
    if (t->activated && (front == nullptr || t->activated_at > front->activated_at)) {
      front = t.get();
    }
  }
  if (front == nullptr) return std::nullopt;
  return ActivatedWindow{front->title, front->app_id};
}

// ---- the platform --------------------------------------------------------------

class WaylandInput final : public InputBackend {
 public:
  explicit WaylandInput(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  // The pointer is searched for at the first read of each action (this
  // backend lives for one action); after that, and after a move of ours,
  // the action knows where it is.
  Result<GlobalPoint> pointer_position() override {
    std::lock_guard g(s_->lock);
    auto p = s_->pointer_position(!known_);
    if (p) known_ = true;
    return p;
  }
  Result<void> move_pointer(GlobalPoint target, int32_t, int32_t) override {
    std::lock_guard g(s_->lock);
    auto moved = s_->move_pointer(target);
    if (moved) known_ = true;
    return moved;
  }
  Result<void> button_down(MouseButton b, int) override {
    std::lock_guard g(s_->lock);
    return s_->button(b, true);
  }
  Result<void> button_up(MouseButton b, int) override {
    std::lock_guard g(s_->lock);
    return s_->button(b, false);
  }
  Result<void> key_down(Key k) override {
    std::lock_guard g(s_->lock);
    return s_->key(k, true);
  }
  Result<void> key_up(Key k) override {
    std::lock_guard g(s_->lock);
    return s_->key(k, false);
  }
  Result<Typed> type_text(std::string_view utf8) override {
    std::lock_guard g(s_->lock);
    return s_->type(utf8);
  }
  Result<Scrolled> scroll_lines(ScrollAxis axis, int32_t lines) override {
    std::lock_guard g(s_->lock);
    return s_->scroll(axis, lines);
  }

 private:
  std::shared_ptr<Session> s_;
  bool known_ = false;
};

class WaylandDesktop final : public DesktopPlatform {
 public:
  std::string_view platform_name() const override { return "linux"; }

  std::optional<std::string> session_refusal() override {
    auto s = Session::get();
    if (!s) return s.error();
    std::lock_guard g((*s)->lock);
    const std::string missing = (*s)->missing();
    if (missing.empty()) return std::nullopt;
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return fmt::format(
        "computer use on Wayland needs screen copy, a virtual pointer and a virtual keyboard "
        "(wlroots' protocols), and this compositor{} offers no {}",
        desktop != nullptr && *desktop != '\0' ? fmt::format(" ({})", desktop) : "", missing);
  }

  bool screen_capture_allowed() override {
    auto s = Session::get();
    if (!s) return false;
    std::lock_guard g((*s)->lock);
    return (*s)->can_capture();
  }

  bool accessibility_trusted() override {
    auto s = Session::get();
    if (!s) return false;
    std::lock_guard g((*s)->lock);
    return (*s)->can_input();
  }

  Result<std::vector<DisplayInfo>> list_displays() override {
    auto s = Session::get();
    if (!s) return fail(std::move(s.error()));
    std::lock_guard g((*s)->lock);
    if (auto r = (*s)->refresh(); !r) return fail(std::move(r.error()));
    return (*s)->displays();
  }

  Result<RgbaImage> capture_display(const DisplayInfo& display) override {
    auto s = Session::get();
    if (!s) return fail(std::move(s.error()));
    std::lock_guard g((*s)->lock);
    return (*s)->capture(display.id);
  }

  Result<std::unique_ptr<InputBackend>> create_input() override {
    auto s = Session::get();
    if (!s) return fail(std::move(s.error()));
    {
      std::lock_guard g((*s)->lock);
      if (auto r = (*s)->ensure_devices(); !r) return fail(std::move(r.error()));
    }
    return std::unique_ptr<InputBackend>(std::make_unique<WaylandInput>(std::move(*s)));
  }

  std::unique_ptr<AccessibilityReader> accessibility() override {
    return make_wayland_accessibility();
  }
};

}  // namespace

Result<std::string> wlroots_missing() {
  auto s = Session::get();
  if (!s) return fail(std::move(s.error()));
  std::lock_guard g((*s)->lock);
  return (*s)->missing();
}

Result<std::optional<ActivatedWindow>> activated_window() {
  auto s = Session::get();
  if (!s) return fail(std::move(s.error()));
  std::lock_guard g((*s)->lock);
  return (*s)->activated_window();
}

Result<std::string> compositor_keymap() {
  auto s = Session::get();
  if (!s) return fail(std::move(s.error()));
  std::lock_guard g((*s)->lock);
  return (*s)->keymap();
}

std::unique_ptr<DesktopPlatform> make_wayland_desktop() {
  return std::make_unique<WaylandDesktop>();
}

}  // namespace tovra
