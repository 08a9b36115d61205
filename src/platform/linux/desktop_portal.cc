// The desktop portal backend: one remote desktop session with a screen
// cast, asked of org.freedesktop.portal.Desktop over the session bus.
//
// The session is started on the first computer-use request, on a thread of
// its own: the desktop shows its consent dialog and the user may take a
// while. Until they answer, the status says so; once granted, the session
// serves every later request of the process. Where the portal can restore
// a session (remote desktop version 2), the token it hands back is kept in
// a file of ours (mode 0600), so that later starts need no dialog.
//
// sd-bus (libsystemd) and PipeWire are opened on first use. The bus is
// used by one thread at a time: the starting thread until the session is
// granted, the desktop thread after.

#include "platform/linux/desktop_portal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/linux/desktop_wayland.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/sd_bus_lib.h"
#include "platform/linux/xkb_layout.h"
#include "platform/secrets.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using portal::Started;
using portal::Stream;

constexpr char kDest[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";

// How long a status probe waits for a session being started before it
// answers that the user has not yet agreed.
constexpr auto kFirstAnswer = 1200ms;
// How long the user has to answer the desktop's dialog.
constexpr auto kConsent = std::chrono::minutes(5);
// How long the portal may take over any other step.
constexpr auto kStep = 5s;
// How long a session refused (or granted without what is needed) stays
// refused before the next request asks again: not a dialog per request.
constexpr auto kAskAgainAfter = 30s;
// How long clients get to take new input devices before the first action.
constexpr auto kDevicesSettle = 150ms;

// The text of a failed call: the bus's error message, else errno's.
std::string bus_error(const sd_bus_error& e, int r) {
  if (e.message != nullptr && *e.message != '\0') return e.message;
  if (e.name != nullptr) return e.name;
  return os_error_text(-r);
}

// An open connection to the session bus.
class Bus {
 public:
  static Result<std::unique_ptr<Bus>> open() {
    auto api = sd_bus_lib();
    if (!api) return fail(std::move(api.error()));
    auto b = std::unique_ptr<Bus>(new Bus(**api));
    const int r = b->sd.open_user(&b->bus);
    if (r < 0) return fail("cannot connect to the session bus: " + os_error_text(-r));
    b->sd.set_timeout(b->bus, std::chrono::duration_cast<std::chrono::microseconds>(kStep).count());
    return b;
  }
  ~Bus() {
    if (bus != nullptr) sd.close_unref(bus);
  }

  const SdBus& sd;
  sd_bus* bus = nullptr;

  // Handles every message that has arrived, without waiting.
  void pump() {
    while (sd.process(bus, nullptr) > 0) {
    }
  }

  // A property of type `u` of the portal, or nothing when the portal or
  // the interface is not there.
  std::optional<uint32_t> property(const char* iface, const char* name) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    uint32_t value = 0;
    const int r = sd.get_property(bus, kDest, kPath, iface, name, &e, 'u', &value);
    sd.error_free(&e);
    if (r < 0) return std::nullopt;
    return value;
  }

 private:
  explicit Bus(const SdBus& api) : sd(api) {}
};

// ---- Reading the portal's answers -------------------------------------------------

// A Request's Response, with every result this backend reads.
struct Response {
  bool arrived = false;
  uint32_t code = 2;
  std::string session_handle;
  Started started;
};

// Reads a variant holding one basic value of type `t`, or skips it.
template <class T>
bool read_variant(const SdBus& sd, sd_bus_message* m, const char* t, T* out) {
  char type = 0;
  const char* contents = nullptr;
  if (sd.peek(m, &type, &contents) <= 0 || contents == nullptr || std::string_view(contents) != t) {
    sd.skip(m, "v");
    return false;
  }
  if (sd.enter(m, 'v', t) <= 0) return false;
  const bool ok = sd.read(m, t, out) > 0;
  sd.exit(m);
  return ok;
}

// Reads a{sv}, calling `entry(key)` positioned at each value; `entry`
// reads or skips the variant itself.
template <class Entry>
bool read_dict(const SdBus& sd, sd_bus_message* m, Entry entry) {
  if (sd.enter(m, 'a', "{sv}") <= 0) return false;
  while (sd.enter(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd.read(m, "s", &key) <= 0) return false;
    entry(std::string_view(key));
    sd.exit(m);
  }
  sd.exit(m);
  return true;
}

void read_pair(const SdBus& sd, sd_bus_message* m, std::optional<int32_t>& a,
               std::optional<int32_t>& b) {
  char type = 0;
  const char* contents = nullptr;
  if (sd.peek(m, &type, &contents) <= 0 || contents == nullptr || std::string_view(contents) != "(ii)") {
    sd.skip(m, "v");
    return;
  }
  int32_t x = 0, y = 0;
  if (sd.enter(m, 'v', "(ii)") > 0) {
    if (sd.read(m, "(ii)", &x, &y) > 0) {
      a = x;
      b = y;
    }
    sd.exit(m);
  }
}

void read_streams(const SdBus& sd, sd_bus_message* m, std::vector<Stream>& out) {
  char type = 0;
  const char* contents = nullptr;
  if (sd.peek(m, &type, &contents) <= 0 || contents == nullptr ||
      std::string_view(contents) != "a(ua{sv})") {
    sd.skip(m, "v");
    return;
  }
  if (sd.enter(m, 'v', "a(ua{sv})") <= 0) return;
  if (sd.enter(m, 'a', "(ua{sv})") > 0) {
    while (sd.enter(m, 'r', "ua{sv}") > 0) {
      Stream s;
      sd.read(m, "u", &s.node);
      read_dict(sd, m, [&](std::string_view key) {
        if (key == "position") {
          read_pair(sd, m, s.x, s.y);
        } else if (key == "size") {
          read_pair(sd, m, s.width, s.height);
        } else if (key == "source_type") {
          uint32_t t = 0;
          if (read_variant(sd, m, "u", &t)) s.source_type = t;
        } else {
          sd.skip(m, "v");
        }
      });
      sd.exit(m);
      out.push_back(s);
    }
    sd.exit(m);
  }
  sd.exit(m);
}

int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* out = static_cast<Response*>(data);
  auto api = sd_bus_lib();
  if (!api || out->arrived) return 0;
  const SdBus& sd = **api;
  out->arrived = true;
  if (sd.read(m, "u", &out->code) <= 0) return 0;
  read_dict(sd, m, [&](std::string_view key) {
    if (key == "session_handle") {
      const char* s = nullptr;
      if (read_variant(sd, m, "s", &s)) out->session_handle = s;
    } else if (key == "devices") {
      read_variant(sd, m, "u", &out->started.devices);
    } else if (key == "restore_token") {
      const char* s = nullptr;
      if (read_variant(sd, m, "s", &s)) out->started.restore_token = s;
    } else if (key == "streams") {
      read_streams(sd, m, out->started.streams);
    } else {
      sd.skip(m, "v");
    }
  });
  return 0;
}

int on_closed(sd_bus_message*, void* data, sd_bus_error*) {
  static_cast<std::atomic<bool>*>(data)->store(true);
  return 0;
}

// Options of a request, a{sv}: the handle token first, then the rest.
struct Option {
  const char* key;
  char type;  // 'u', 'b' or 's'
  uint32_t u = 0;
  std::string s;
};

// ---- The session ---------------------------------------------------------------------

class PortalSession {
 public:
  // The process's session; never destroyed (the starting thread may still
  // wait for the user when the process exits).
  static PortalSession& get() {
    static auto* const s = new PortalSession;
    return *s;
  }

  enum class Phase { idle, starting, ready, failed };

  struct View {
    Phase phase = Phase::idle;
    std::string why;  // failed: the reason
    bool capture = false, input = false;
  };

  // Starts the session if there is none (or a refusal is old enough to ask
  // again), and waits for its outcome until kFirstAnswer after it began.
  View check() {
    std::unique_lock g(lock_);
    if (phase_ == Phase::ready) verify_locked();
    const auto now = std::chrono::steady_clock::now();
    if (phase_ == Phase::idle || (phase_ == Phase::failed && now >= ask_again_at_)) {
      phase_ = Phase::starting;
      began_ = now;
      capture_ = input_ = false;
      try {
        portal::spawn_thread([this] { run_start(); });
      } catch (const std::system_error& e) {
        // Nothing runs to end the start: it fails now, and the next request
        // tries again.
        phase_ = Phase::failed;
        why_ = os_error("start the desktop portal's session", e.code().value());
        ask_again_at_ = now;
      }
    }
    if (phase_ == Phase::starting) {
      changed_.wait_until(g, began_ + kFirstAnswer, [&] { return phase_ != Phase::starting; });
    }
    View v{phase_, why_, capture_, input_};
    return v;
  }

  // The displays of the streams; empty unless ready.
  std::vector<DisplayInfo> displays() {
    std::lock_guard g(lock_);
    return displays_;
  }

  Result<RgbaImage> capture(uint32_t node) {
    std::shared_ptr<portal::FrameSource> frames;  // kept should the session be dropped meanwhile
    {
      std::lock_guard g(lock_);
      if (phase_ != Phase::ready) return fail(not_ready_locked());
      frames = frames_;
    }
    return frames->frame(node, 1500ms);
  }

  // ---- input, from the desktop thread ----

  Result<GlobalPoint> pointer_position() {
    std::lock_guard g(lock_);
    if (phase_ != Phase::ready) return fail(not_ready_locked());
    if (auto c = frames_->cursor(); c && (!posted_ || c->serial > serial_at_post_)) {
      if (auto p = portal::from_stream(c->node, c->x, c->y, displays_)) return *p;
    }
    if (posted_) return *posted_;
    return kPointerElsewhere;
  }

  Result<void> move(GlobalPoint target) {
    std::lock_guard g(lock_);
    auto at = portal::to_stream(target, displays_);
    if (!at) return fail("move the pointer: the screen cast shares no display");
    if (auto r = notify("NotifyPointerMotionAbsolute", "oa{sv}udd", "move the pointer", at->node,
                        at->x, at->y);
        !r) {
      return r;
    }
    posted_ = target;
    auto c = frames_->cursor();
    serial_at_post_ = c ? c->serial : 0;
    return {};
  }

  Result<void> button(MouseButton b, bool down) {
    constexpr int32_t kLeft = 0x110, kRight = 0x111, kMiddle = 0x112;  // BTN_*
    const int32_t code = b == MouseButton::left ? kLeft : b == MouseButton::right ? kRight : kMiddle;
    std::lock_guard g(lock_);
    return notify("NotifyPointerButton", "oa{sv}iu",
                  down ? "press a mouse button" : "release a mouse button", code, down ? 1u : 0u);
  }

  Result<void> key(uint32_t keysym, bool down) {
    std::lock_guard g(lock_);
    return notify("NotifyKeyboardKeysym", "oa{sv}iu", down ? "press a key" : "release a key",
                  static_cast<int32_t>(keysym), down ? 1u : 0u);
  }

  Result<void> scroll(ScrollAxis axis, int32_t lines) {
    std::lock_guard g(lock_);
    const uint32_t which = axis == ScrollAxis::vertical ? 0 : 1;
    const int32_t step = lines < 0 ? -1 : 1;
    // One wheel step per line, as a wheel sends them.
    for (int64_t i = 0; i < std::abs(int64_t{lines}); ++i) {
      if (auto r = notify("NotifyPointerAxisDiscrete", "oa{sv}ui", "scroll", which, step); !r) return r;
    }
    return {};
  }

 private:
  PortalSession() = default;

  std::string not_ready_locked() const {
    if (phase_ == Phase::failed) return why_;
    return "the desktop portal's session has not started";
  }

  // Whether the ready session still stands: the portal may close it (the
  // user stopped sharing) and PipeWire may lose its streams. Either makes
  // the next check start a new one.
  void verify_locked() {
    if (bus_ == nullptr) return;
    bus_->pump();
    std::optional<std::string> lost;
    if (closed_) lost = "the desktop ended the remote desktop session (sharing was stopped)";
    else if (auto b = frames_->broken()) lost = *b;
    if (!lost) return;
    drop_locked();
    phase_ = Phase::failed;
    why_ = *lost;
    capture_ = input_ = false;
    ask_again_at_ = std::chrono::steady_clock::now();
  }

  void drop_locked() {
    frames_.reset();
    if (closed_slot_ != nullptr) bus_->sd.slot_unref(closed_slot_);
    closed_slot_ = nullptr;
    if (bus_ && !session_.empty() && !closed_) {
      sd_bus_error e = SD_BUS_ERROR_NULL;
      bus_->sd.call_method(bus_->bus, kDest, session_.c_str(), "org.freedesktop.portal.Session",
                           "Close", &e, nullptr, "");
      bus_->sd.error_free(&e);
    }
    bus_.reset();
    session_.clear();
    displays_.clear();
    posted_.reset();
  }

  // One of the portal's notify calls on the session; the bus is ours.
  template <class... Args>
  Result<void> notify(const char* method, const char* signature, const char* step, Args... args) {
    if (phase_ != Phase::ready) return fail(not_ready_locked());
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = bus_->sd.call_method(bus_->bus, kDest, kPath, kRemoteDesktop, method, &e, nullptr,
                                       signature, session_.c_str(), 0, args...);
    std::string why = r < 0 ? bus_error(e, r) : std::string();
    bus_->sd.error_free(&e);
    if (r < 0) return fail(fmt::format("{}: {}", step, why));
    return {};
  }

  // ---- starting, on a thread of its own ----

  struct Outcome {
    std::unique_ptr<Bus> bus;
    std::string session;
    sd_bus_slot* closed_slot = nullptr;
    Started started;
    std::unique_ptr<portal::FrameSource> frames;
    std::vector<DisplayInfo> displays;
  };

  void run_start() {
    Outcome o;
    auto r = start(o);
    std::lock_guard g(lock_);
    capture_ = !o.started.streams.empty();
    input_ = (o.started.devices & (portal::kPointer | portal::kKeyboard)) ==
             (portal::kPointer | portal::kKeyboard);
    if (r) {
      bus_ = std::move(o.bus);
      session_ = std::move(o.session);
      closed_slot_ = o.closed_slot;
      frames_ = std::move(o.frames);
      displays_ = std::move(o.displays);
      phase_ = Phase::ready;
    } else {
      if (o.bus) {
        if (o.closed_slot != nullptr) o.bus->sd.slot_unref(o.closed_slot);
        if (!o.session.empty()) {
          sd_bus_error e = SD_BUS_ERROR_NULL;
          o.bus->sd.call_method(o.bus->bus, kDest, o.session.c_str(),
                                "org.freedesktop.portal.Session", "Close", &e, nullptr, "");
          o.bus->sd.error_free(&e);
        }
      }
      o.frames.reset();
      o.bus.reset();
      phase_ = Phase::failed;
      why_ = r.error();
      ask_again_at_ = std::chrono::steady_clock::now() + kAskAgainAfter;
    }
    changed_.notify_all();
  }

  // Calls `method` of `iface` with the session (when given), the leading
  // arguments' text (Start's parent window), and `options` with a fresh
  // handle token; waits up to `limit` for the Request's Response.
  Result<Response> request(Bus& bus, const char* iface, const char* method,
                           const std::string& session, bool parent_window,
                           const std::vector<Option>& options, std::chrono::milliseconds limit) {
    const SdBus& sd = bus.sd;
    const char* unique = nullptr;
    if (const int r = sd.unique_name(bus.bus, &unique); r < 0) {
      return fail(fmt::format("{}: {}", method, os_error_text(-r)));
    }
    static std::atomic<unsigned> counter{0};
    const std::string token = fmt::format("tovra{}_{}", ::getpid(), ++counter);
    std::string path = portal::request_path(unique, token);
    auto response = std::make_unique<Response>();
    sd_bus_slot* slot = nullptr;
    struct Slot {
      const SdBus& sd;
      sd_bus_slot*& s;
      ~Slot() {
        if (s != nullptr) sd.slot_unref(s);
      }
    } slot_guard{sd, slot};
    if (const int r = sd.match_signal(bus.bus, &slot, kDest, path.c_str(),
                                      "org.freedesktop.portal.Request", "Response", on_response,
                                      response.get());
        r < 0) {
      return fail(fmt::format("{}: watch the answer: {}", method, os_error_text(-r)));
    }
    sd_bus_message* m = nullptr;
    int r = sd.new_call(bus.bus, &m, kDest, kPath, iface, method);
    if (r >= 0 && !session.empty()) r = sd.append(m, "o", session.c_str());
    if (r >= 0 && parent_window) r = sd.append(m, "s", "");
    if (r >= 0) r = sd.open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd.append(m, "{sv}", "handle_token", "s", token.c_str());
    if (r >= 0 && std::string_view(method) == "CreateSession") {
      r = sd.append(m, "{sv}", "session_handle_token", "s", token.c_str());
    }
    for (const auto& opt : options) {
      if (r < 0) break;
      if (opt.type == 'u') r = sd.append(m, "{sv}", opt.key, "u", opt.u);
      if (opt.type == 'b') r = sd.append(m, "{sv}", opt.key, "b", static_cast<int>(opt.u));
      if (opt.type == 's') r = sd.append(m, "{sv}", opt.key, "s", opt.s.c_str());
    }
    if (r >= 0) r = sd.close_container(m);
    if (r < 0) {
      sd.message_unref(m);
      return fail(fmt::format("{}: build the call: {}", method, os_error_text(-r)));
    }
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd.call(bus.bus, m, 0, &e, &reply);
    sd.message_unref(m);
    if (r < 0) {
      std::string why = bus_error(e, r);
      sd.error_free(&e);
      return fail(fmt::format("the desktop portal's {} failed: {}", method, why));
    }
    sd.error_free(&e);
    // Portals older than handle tokens answer on a path of their own.
    const char* handle = nullptr;
    if (sd.read(reply, "o", &handle) > 0 && handle != nullptr && path != handle) {
      path = handle;
      sd.slot_unref(slot);
      slot = nullptr;
      sd.match_signal(bus.bus, &slot, kDest, path.c_str(), "org.freedesktop.portal.Request",
                      "Response", on_response, response.get());
    }
    sd.message_unref(reply);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!response->arrived) {
      r = sd.process(bus.bus, nullptr);
      if (r < 0) return fail(fmt::format("{}: lost the session bus: {}", method, os_error_text(-r)));
      if (r > 0) continue;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) {
        return fail(fmt::format("the desktop portal did not answer {} within {} s", method,
                                std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      }
      sd.wait(bus.bus, static_cast<uint64_t>(
                           std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    }
    return std::move(*response);
  }

  // The compositor may make its virtual devices on their first events, and
  // clients lose what comes first from a new device: a pointer motion by
  // nothing and a press and release of Shift make both, before any action.
  static void warm_up(Bus& b, const std::string& session) {
    constexpr int32_t kShift = 0xffe1;  // Shift_L
    sd_bus_error e = SD_BUS_ERROR_NULL;
    b.sd.call_method(b.bus, kDest, kPath, kRemoteDesktop, "NotifyPointerMotion", &e, nullptr,
                     "oa{sv}dd", session.c_str(), 0, 0.0, 0.0);
    b.sd.error_free(&e);
    for (uint32_t state : {1u, 0u}) {
      b.sd.call_method(b.bus, kDest, kPath, kRemoteDesktop, "NotifyKeyboardKeysym", &e, nullptr,
                       "oa{sv}iu", session.c_str(), 0, kShift, state);
      b.sd.error_free(&e);
    }
    std::this_thread::sleep_for(kDevicesSettle);
  }

  Result<void> start(Outcome& o) {
    auto bus = Bus::open();
    if (!bus) return fail(std::move(bus.error()));
    o.bus = std::move(*bus);
    Bus& b = *o.bus;
    const uint32_t version = b.property(kRemoteDesktop, "version").value_or(1);
    const uint32_t cursor_modes = b.property(kScreenCast, "AvailableCursorModes").value_or(0);

    std::optional<InspectionWindow> identify_us(std::in_place);  // see platform/secrets.h
    auto created = request(b, kRemoteDesktop, "CreateSession", {}, false, {}, kStep);
    identify_us.reset();
    if (!created) return fail(std::move(created.error()));
    if (created->code != 0 || created->session_handle.empty()) {
      return fail("the desktop portal did not create a remote desktop session: " +
                  portal::response_text(created->code));
    }
    o.session = created->session_handle;
    b.sd.match_signal(b.bus, &o.closed_slot, kDest, o.session.c_str(),
                      "org.freedesktop.portal.Session", "Closed", on_closed, &closed_);
    closed_ = false;

    std::vector<Option> devices{{"types", 'u', portal::kKeyboard | portal::kPointer, {}}};
    const std::string token_file = portal::token_path();
    if (version >= 2) {
      devices.push_back({"persist_mode", 'u', portal::kPersistUntilRevoked, {}});
      if (auto token = portal::read_token(token_file)) {
        devices.push_back({"restore_token", 's', 0, *token});
      }
    }
    auto selected = request(b, kRemoteDesktop, "SelectDevices", o.session, false, devices, kStep);
    if (!selected) return fail(std::move(selected.error()));
    if (selected->code != 0) {
      return fail("the desktop portal refused the input devices: " + portal::response_text(selected->code));
    }

    const uint32_t cursor = (cursor_modes & portal::kCursorMetadata) != 0   ? portal::kCursorMetadata
                            : (cursor_modes & portal::kCursorEmbedded) != 0 ? portal::kCursorEmbedded
                                                                            : 0;
    std::vector<Option> sources{{"types", 'u', portal::kMonitorSource, {}},
                                {"multiple", 'b', 1, {}}};
    if (cursor != 0) sources.push_back({"cursor_mode", 'u', cursor, {}});
    auto chosen = request(b, kScreenCast, "SelectSources", o.session, false, sources, kStep);
    if (!chosen) return fail(std::move(chosen.error()));
    if (chosen->code != 0) {
      return fail("the desktop portal refused the screen cast: " + portal::response_text(chosen->code));
    }

    auto started = request(b, kRemoteDesktop, "Start", o.session, true, {},
                           std::chrono::duration_cast<std::chrono::milliseconds>(kConsent));
    if (!started) return fail(std::move(started.error()));
    o.started = started->started;
    if (started->code != 0) {
      return fail(fmt::format(
          "the desktop did not allow screen sharing and remote control ({}): allow both in the "
          "desktop's dialog, which the next computer-use request shows again",
          portal::response_text(started->code)));
    }
    if (auto why = portal::shortfall(o.started)) return fail(*why);
    if (o.started.restore_token) {
      // Without the file the next start asks again; that is all.
      (void)portal::write_token(token_file, *o.started.restore_token);
    }

    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = b.sd.call_method(b.bus, kDest, kPath, kScreenCast, "OpenPipeWireRemote", &e, &reply,
                             "oa{sv}", o.session.c_str(), 0);
    if (r < 0) {
      std::string why = bus_error(e, r);
      b.sd.error_free(&e);
      return fail("the desktop portal did not open the screen cast: " + why);
    }
    b.sd.error_free(&e);
    int borrowed = -1;
    r = b.sd.read(reply, "h", &borrowed);
    const int fd = r > 0 ? ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3) : -1;
    b.sd.message_unref(reply);
    if (fd < 0) return fail("the desktop portal sent no screen cast descriptor");

    std::vector<uint32_t> nodes;
    for (const auto& s : o.started.streams) nodes.push_back(s.node);
    auto frames = portal::FrameSource::open(fd, nodes);
    if (!frames) return fail("screen cast: " + frames.error());
    o.frames = std::move(*frames);
    o.displays = portal::displays_of(o.started.streams, o.frames->sizes(2000ms));
    if (o.displays.empty()) return fail("the screen cast describes none of its displays");
    warm_up(b, o.session);
    return {};
  }

  std::mutex lock_;
  std::condition_variable changed_;
  Phase phase_ = Phase::idle;
  std::string why_;
  bool capture_ = false, input_ = false;
  std::chrono::steady_clock::time_point began_{}, ask_again_at_{};

  // Ready: the bus and session, used under lock_ from here on.
  std::unique_ptr<Bus> bus_;
  std::string session_;
  sd_bus_slot* closed_slot_ = nullptr;
  std::atomic<bool> closed_ = false;
  std::shared_ptr<portal::FrameSource> frames_;
  std::vector<DisplayInfo> displays_;
  std::optional<GlobalPoint> posted_;
  uint64_t serial_at_post_ = 0;
};

// ---- the platform --------------------------------------------------------------

// The characters of the compositor's current layout, read again when the
// layout it sends changes.
Result<std::shared_ptr<const std::vector<xkb_layout::Typed>>> layout_characters() {
  static std::mutex m;
  static std::string* text = new std::string;
  static std::shared_ptr<const std::vector<xkb_layout::Typed>>* kept =
      new std::shared_ptr<const std::vector<xkb_layout::Typed>>;
  auto keymap = compositor_keymap();
  if (!keymap) return fail("cannot read the desktop's keyboard layout: " + keymap.error());
  std::lock_guard g(m);
  if (*kept && *keymap == *text) return *kept;
  auto chars = xkb_layout::characters_of(*keymap);
  if (!chars) return fail("cannot read the desktop's keyboard layout: " + chars.error());
  *text = std::move(*keymap);
  *kept = std::make_shared<const std::vector<xkb_layout::Typed>>(std::move(*chars));
  return *kept;
}

class PortalInput final : public InputBackend {
 public:
  Result<GlobalPoint> pointer_position() override { return s_.pointer_position(); }
  Result<void> move_pointer(GlobalPoint target, int32_t, int32_t) override { return s_.move(target); }
  Result<void> button_down(MouseButton b, int) override { return s_.button(b, true); }
  Result<void> button_up(MouseButton b, int) override { return s_.button(b, false); }
  Result<void> key_down(Key k) override { return key(k, true); }
  Result<void> key_up(Key k) override { return key(k, false); }

  // Each character by the keysym its key has in the desktop's layout; the
  // compositor finds the key and the level (shift) itself.
  Result<Typed> type_text(std::string_view utf8) override {
    if (utf8.empty()) return Typed{};
    auto layout = layout_characters();
    if (!layout) return fail("type text: " + layout.error());
    auto syms = portal::text_keysyms(utf8, **layout);
    if (!syms) return fail(std::move(syms.error()));
    for (uint32_t sym : *syms) {
      if (auto r = s_.key(sym, true); !r) return fail(std::move(r.error()));
      if (auto r = s_.key(sym, false); !r) return fail(std::move(r.error()));
    }
    return Typed{utf8.size()};
  }

  Result<Scrolled> scroll_lines(ScrollAxis axis, int32_t lines) override {
    if (auto r = s_.scroll(axis, lines); !r) return fail(std::move(r.error()));
    return Scrolled{lines};
  }

 private:
  // A named key by its keysym; a character key by the keysym its key has
  // in the desktop's layout, which must have one (the compositor would
  // drop it without a word).
  Result<void> key(Key k, bool down) {
    if (k.kind == Key::Kind::named) return s_.key(keysyms::named_keysym(k.named), down);
    auto layout = layout_characters();
    if (!layout) return fail("press a key: " + layout.error());
    auto sym = portal::text_keysyms(std::string_view(&k.character, 1), **layout);
    if (!sym || sym->size() != 1) {
      return fail(sym ? std::string("no key types this character")
                      : "press a key: " + sym.error());
    }
    return s_.key(sym->front(), down);
  }

  PortalSession& s_ = PortalSession::get();
};

class PortalDesktop final : public DesktopPlatform {
 public:
  std::string_view platform_name() const override { return "linux"; }

  std::optional<std::string> session_refusal() override {
    const auto v = PortalSession::get().check();
    switch (v.phase) {
      case PortalSession::Phase::ready:
        return std::nullopt;
      case PortalSession::Phase::failed:
        return v.why;
      default:
        return "waiting for the user to allow screen sharing and remote control in the desktop's "
               "dialog (switch on \"Allow Remote Interaction\")";
    }
  }

  bool screen_capture_allowed() override { return PortalSession::get().check().capture; }
  bool accessibility_trusted() override { return PortalSession::get().check().input; }

  Result<std::vector<DisplayInfo>> list_displays() override {
    auto& s = PortalSession::get();
    if (auto v = s.check(); v.phase != PortalSession::Phase::ready) {
      return fail(v.phase == PortalSession::Phase::failed ? v.why
                                                          : std::string("the desktop portal's session has not started"));
    }
    return s.displays();
  }

  Result<RgbaImage> capture_display(const DisplayInfo& display) override {
    return PortalSession::get().capture(display.id);
  }

  Result<std::unique_ptr<InputBackend>> create_input() override {
    if (auto v = PortalSession::get().check(); v.phase != PortalSession::Phase::ready) {
      return fail(v.phase == PortalSession::Phase::failed ? v.why
                                                          : std::string("the desktop portal's session has not started"));
    }
    return std::unique_ptr<InputBackend>(std::make_unique<PortalInput>());
  }

  std::unique_ptr<AccessibilityReader> accessibility() override {
    return make_wayland_accessibility();
  }
};

}  // namespace

Result<std::string> portal_missing() {
  auto bus = Bus::open();
  if (!bus) return fail(std::move(bus.error()));
  std::vector<std::string> gone;
  if (!(*bus)->property(kRemoteDesktop, "version")) gone.push_back(std::string("remote desktop (") + kRemoteDesktop + ")");
  if (!(*bus)->property(kScreenCast, "version")) gone.push_back(std::string("screen cast (") + kScreenCast + ")");
  if (gone.empty()) return std::string();
  return gone.size() == 2 ? gone[0] + " and " + gone[1] : gone[0];
}

std::unique_ptr<DesktopPlatform> make_portal_desktop() { return std::make_unique<PortalDesktop>(); }

void portal::spawn_detached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace tovra
