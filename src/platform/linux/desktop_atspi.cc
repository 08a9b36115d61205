#include "platform/linux/desktop_atspi.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/logging.h"
#include "platform/posix/shared_library.h"

namespace tovra::atspi {
namespace {

// libatspi is opened with dlopen on first use, like the X libraries: it
// brings GLib, GObject and libdbus with it, which no other command needs.
// The GLib and libdbus functions are found through its handle.
struct Lib {
#define TOVRA_ATSPI_FN(name) decltype(&::name) name = nullptr
  TOVRA_ATSPI_FN(atspi_get_a11y_bus);
  TOVRA_ATSPI_FN(atspi_set_timeout);
  TOVRA_ATSPI_FN(atspi_init);
  TOVRA_ATSPI_FN(atspi_get_desktop);
  TOVRA_ATSPI_FN(atspi_accessible_get_child_count);
  TOVRA_ATSPI_FN(atspi_accessible_get_child_at_index);
  TOVRA_ATSPI_FN(atspi_accessible_get_process_id);
  TOVRA_ATSPI_FN(atspi_accessible_get_state_set);
  TOVRA_ATSPI_FN(atspi_accessible_get_name);
  TOVRA_ATSPI_FN(atspi_accessible_get_description);
  TOVRA_ATSPI_FN(atspi_accessible_get_role);
  TOVRA_ATSPI_FN(atspi_accessible_get_role_name);
  TOVRA_ATSPI_FN(atspi_accessible_get_collection_iface);
  TOVRA_ATSPI_FN(atspi_accessible_get_text_iface);
  TOVRA_ATSPI_FN(atspi_accessible_get_component_iface);
  TOVRA_ATSPI_FN(atspi_state_set_new);
  TOVRA_ATSPI_FN(atspi_state_set_add);
  TOVRA_ATSPI_FN(atspi_state_set_contains);
  TOVRA_ATSPI_FN(atspi_state_set_is_empty);
  TOVRA_ATSPI_FN(atspi_match_rule_new);
  TOVRA_ATSPI_FN(atspi_collection_get_matches);
  TOVRA_ATSPI_FN(atspi_text_get_character_count);
  TOVRA_ATSPI_FN(atspi_text_get_text);
  TOVRA_ATSPI_FN(atspi_component_get_extents);
  TOVRA_ATSPI_FN(g_object_ref);
  TOVRA_ATSPI_FN(g_object_unref);
  TOVRA_ATSPI_FN(g_free);
  TOVRA_ATSPI_FN(g_error_free);
  TOVRA_ATSPI_FN(g_array_free);
  TOVRA_ATSPI_FN(g_main_context_iteration);
  TOVRA_ATSPI_FN(g_log_set_default_handler);
  TOVRA_ATSPI_FN(dbus_connection_get_is_connected);
  TOVRA_ATSPI_FN(dbus_bus_remove_match);
#undef TOVRA_ATSPI_FN
};

// A call to an application that does not answer fails after this long
// (libatspi's own default is 0.8 s, and 15 s for an application that has
// just started), and the element is then given up: an action waits for
// a hung application once, not once per attribute.
constexpr int kCallTimeoutMs = 400;
// How often a bus that was not found is looked for again.
constexpr auto kRetryInterval = std::chrono::seconds(10);
// Bounds on the walk for the active window: an application that stops
// answering half-way costs one timeout, not one per window.
constexpr int kMaxApplications = 256;
constexpr int kMaxWindows = 64;
constexpr auto kWalkBudget = std::chrono::milliseconds(1000);
// Characters of a text control read for its value; the value is cut far
// shorter, after surrounding white space is trimmed.
constexpr int kValueChars = 4096;

// Signals libatspi subscribes to for its cache and event listeners. The
// runner asks afresh on every action and never listens, so it drops them:
// otherwise every change on the desktop would queue a message here.
constexpr const char* kUnwantedSignals[] = {
    "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'",
    "type='signal',interface='org.a11y.atspi.Cache',member='AddAccessible'",
    "type='signal',interface='org.a11y.atspi.Cache',member='RemoveAccessible'",
};

auto log() { return logger("tovra_runner::executor::desktop_context"); }

// GLib's warnings and criticals would go to the runner's terminal.
void quiet_glib(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  log()->debug("{}: {}", domain != nullptr ? domain : "glib", message != nullptr ? message : "");
}

struct Loaded {
  Lib lib;
  std::string error;
  std::unique_ptr<SharedLibrary> handle;  // kept open: `lib` points into it
};

Loaded load() {
  Loaded l;
  auto opened = SharedLibrary::open(SystemLibrary::atspi);
  if (!opened) {
    l.error = opened.error();
    return l;
  }
  l.handle = std::make_unique<SharedLibrary>(std::move(*opened));
  Lib& a = l.lib;
  SymbolBinder bind(*l.handle);
#define BIND(name) bind(a.name, #name)
  BIND(atspi_get_a11y_bus), BIND(atspi_set_timeout), BIND(atspi_init), BIND(atspi_get_desktop),
      BIND(atspi_accessible_get_child_count), BIND(atspi_accessible_get_child_at_index),
      BIND(atspi_accessible_get_process_id), BIND(atspi_accessible_get_state_set),
      BIND(atspi_accessible_get_name), BIND(atspi_accessible_get_description),
      BIND(atspi_accessible_get_role), BIND(atspi_accessible_get_role_name),
      BIND(atspi_accessible_get_collection_iface), BIND(atspi_accessible_get_text_iface),
      BIND(atspi_accessible_get_component_iface), BIND(atspi_state_set_new),
      BIND(atspi_state_set_add), BIND(atspi_state_set_contains), BIND(atspi_state_set_is_empty),
      BIND(atspi_match_rule_new), BIND(atspi_collection_get_matches),
      BIND(atspi_text_get_character_count), BIND(atspi_text_get_text),
      BIND(atspi_component_get_extents), BIND(g_object_ref), BIND(g_object_unref), BIND(g_free),
      BIND(g_error_free), BIND(g_array_free), BIND(g_main_context_iteration),
      BIND(g_log_set_default_handler), BIND(dbus_connection_get_is_connected),
      BIND(dbus_bus_remove_match);
#undef BIND
  l.error = bind.error();
  return l;
}

// Whether a session bus can be reached without starting one: libdbus would
// otherwise launch a private bus on the X display to answer the question.
bool session_bus_configured() {
  for (const char* name : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The process-wide connection. libatspi keeps global state and is not
// thread-safe, so every call into it holds `mutex`.
struct Session {
  enum class State { untried, up, unavailable };
  std::mutex mutex;
  State state = State::untried;
  std::chrono::steady_clock::time_point next_try{};
  const Lib* lib = nullptr;
  DBusConnection* bus = nullptr;
  AtspiMatchRule* focused_rule = nullptr;

  // Whether the bus can be used now; opens it when needed. Holds `mutex`.
  bool ready() {
    if (state == State::up) {
      if (lib->dbus_connection_get_is_connected(bus)) return true;
      // libatspi cannot be opened a second time in one process.
      log()->warn("the accessibility bus went away; focused elements are no longer read");
      state = State::unavailable;
    }
    if (state == State::unavailable) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_try) return false;
    next_try = now + kRetryInterval;
    if (!session_bus_configured()) return false;
    if (lib == nullptr) {
      static const Loaded* loaded = new Loaded(load());  // never unloaded
      if (!loaded->error.empty()) {
        log()->debug("accessibility bus not used: {}", loaded->error);
        state = State::unavailable;
        return false;
      }
      lib = &loaded->lib;
      lib->g_log_set_default_handler(quiet_glib, nullptr);
    }
    // Looked up first: libatspi's own start-up ends the process when it
    // finds no bus, and cannot be retried.
    DBusConnection* found = lib->atspi_get_a11y_bus();
    if (found == nullptr) return false;
    lib->atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    if (lib->atspi_init() != 0) {
      state = State::unavailable;
      return false;
    }
    bus = found;
    for (const char* rule : kUnwantedSignals) lib->dbus_bus_remove_match(bus, rule, nullptr);
    AtspiStateSet* focused = lib->atspi_state_set_new(nullptr);
    lib->atspi_state_set_add(focused, ATSPI_STATE_FOCUSED);
    focused_rule = lib->atspi_match_rule_new(
        focused, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
        ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    lib->g_object_unref(focused);
    state = State::up;
    return true;
  }

  // Handles what arrived since the last action (applications leaving), so
  // that nothing piles up on the connection between actions.
  void drain() {
    for (int i = 0; i < 10000 && lib->g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
};

Session& session() {
  static Session* s = new Session;  // used by elements destroyed at any time
  return *s;
}

// An owned reference to a GObject (accessible, state set, interface).
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Lib* lib, T* p) : lib_(lib), p_(p) {}
  Ref(Ref&& o) noexcept : lib_(o.lib_), p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(lib_, o.lib_);
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) lib_->g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  Ref share() const {
    if (p_ != nullptr)
      (lib_->g_object_ref)(p_);  // parenthesised: GLib defines a macro of that name
    return Ref(lib_, p_);
  }

 private:
  const Lib* lib_ = nullptr;
  T* p_ = nullptr;
};

// Takes a string GLib allocated.
std::optional<std::string> take_string(const Lib& lib, gchar* s) {
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  lib.g_free(s);
  return out;
}

class Element final : public AccessibleElement {
 public:
  Element(Ref<AtspiAccessible> self, Ref<AtspiAccessible> window)
      : self_(std::move(self)), window_(std::move(window)) {}

  ~Element() override {
    std::lock_guard lock(session().mutex);
    states_ = {};
    self_ = {};
    window_ = {};
  }

  std::optional<std::string> text(Attribute attribute) override {
    std::lock_guard lock(session().mutex);
    if (!usable()) return std::nullopt;
    const Lib& lib = *session().lib;
    GError* error = nullptr;
    std::optional<std::string> out;
    switch (attribute) {
      case Attribute::title:
        out = take_string(lib, lib.atspi_accessible_get_name(self_.get(), &error));
        break;
      case Attribute::role:
        out = take_string(lib, lib.atspi_accessible_get_role_name(self_.get(), &error));
        break;
      case Attribute::description:
        out = take_string(lib, lib.atspi_accessible_get_description(self_.get(), &error));
        break;
      case Attribute::value:
        return value();
      default:
        return std::nullopt;
    }
    if (failed(error)) return std::nullopt;
    return out;
  }

  std::optional<bool> flag(Attribute attribute) override {
    AtspiStateType state;
    switch (attribute) {
      case Attribute::editable:
        state = ATSPI_STATE_EDITABLE;
        break;
      case Attribute::enabled:
        state = ATSPI_STATE_ENABLED;
        break;
      case Attribute::focused:
        state = ATSPI_STATE_FOCUSED;
        break;
      default:
        return std::nullopt;
    }
    std::lock_guard lock(session().mutex);
    if (!usable()) return std::nullopt;
    const Lib& lib = *session().lib;
    if (!states_) {  // read once for the three flags
      states_ = Ref<AtspiStateSet>(&lib, lib.atspi_accessible_get_state_set(self_.get()));
    }
    // An object that did not answer reports an empty set.
    if (!states_ || lib.atspi_state_set_is_empty(states_.get())) return std::nullopt;
    return lib.atspi_state_set_contains(states_.get(), state) != FALSE;
  }

  std::unique_ptr<AccessibleElement> element(Attribute attribute) override {
    if (attribute != Attribute::window && attribute != Attribute::top_level_ui_element) {
      return nullptr;
    }
    std::lock_guard lock(session().mutex);
    if (!window_) return nullptr;
    return std::make_unique<Element>(window_.share(), window_.share());
  }

  std::optional<RawBounds> bounds() override {
    std::lock_guard lock(session().mutex);
    if (!usable()) return std::nullopt;
    const Lib& lib = *session().lib;
    Ref<AtspiComponent> component(&lib, lib.atspi_accessible_get_component_iface(self_.get()));
    if (!component) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* rect =
        lib.atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
    if (failed(error) || rect == nullptr) return std::nullopt;
    RawBounds out{double(rect->x), double(rect->y), double(rect->width), double(rect->height)};
    lib.g_free(rect);
    return out;
  }

  std::optional<int64_t> pid() override {
    std::lock_guard lock(session().mutex);
    if (!usable()) return std::nullopt;
    const Lib& lib = *session().lib;
    GError* error = nullptr;
    const guint pid = lib.atspi_accessible_get_process_id(self_.get(), &error);
    if (failed(error)) return std::nullopt;
    return static_cast<int64_t>(pid);
  }

 private:
  bool usable() const { return !gave_up_ && self_ && session().state == Session::State::up; }

  // Frees `error`; after the first one (most often a timeout) the element
  // answers nothing more.
  bool failed(GError* error) {
    if (error == nullptr) return false;
    log()->debug("accessibility call failed: {}", error->message != nullptr ? error->message : "");
    session().lib->g_error_free(error);
    gave_up_ = true;
    return true;
  }

  // The text of a text control, but never a password field's.
  std::optional<std::string> value() {
    const Lib& lib = *session().lib;
    GError* error = nullptr;
    const AtspiRole role = lib.atspi_accessible_get_role(self_.get(), &error);
    if (failed(error) || role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
    Ref<AtspiText> text(&lib, lib.atspi_accessible_get_text_iface(self_.get()));
    if (!text) return std::nullopt;
    const gint count = lib.atspi_text_get_character_count(text.get(), &error);
    if (failed(error) || count <= 0) return std::nullopt;
    gchar* s = lib.atspi_text_get_text(text.get(), 0, std::min(count, kValueChars), &error);
    if (failed(error)) {
      lib.g_free(s);
      return std::nullopt;
    }
    return take_string(lib, s);
  }

  Ref<AtspiAccessible> self_, window_;
  Ref<AtspiStateSet> states_;
  bool gave_up_ = false;
};

// The focused descendant of `window`, or null.
Ref<AtspiAccessible> focused_in(const Session& s, AtspiAccessible* window) {
  const Lib& lib = *s.lib;
  Ref<AtspiCollection> collection(&lib, lib.atspi_accessible_get_collection_iface(window));
  if (!collection) return {};
  GError* error = nullptr;
  GArray* found = lib.atspi_collection_get_matches(
      collection.get(), s.focused_rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
  if (error != nullptr) lib.g_error_free(error);
  if (found == nullptr) return {};
  Ref<AtspiAccessible> first;
  for (guint i = 0; i < found->len; ++i) {
    Ref<AtspiAccessible> match(&lib, g_array_index(found, AtspiAccessible*, i));
    if (!first) first = std::move(match);
  }
  lib.g_array_free(found, TRUE);
  return first;
}

template <class F>
void each_child(const Lib& lib, AtspiAccessible* parent, int limit,
                std::chrono::steady_clock::time_point deadline, F&& visit) {
  GError* error = nullptr;
  const gint count = std::min(lib.atspi_accessible_get_child_count(parent, &error), limit);
  if (error != nullptr) {
    lib.g_error_free(error);
    return;
  }
  for (gint i = 0; i < count && std::chrono::steady_clock::now() < deadline; ++i) {
    Ref<AtspiAccessible> child(&lib, lib.atspi_accessible_get_child_at_index(parent, i, &error));
    if (error != nullptr) {
      lib.g_error_free(error);
      error = nullptr;
      continue;
    }
    if (child && visit(child)) return;
  }
}

// The bus's desktop, whose children are the applications; null when the
// bus is not up. Under the session's lock.
Ref<AtspiAccessible> bus_desktop(Session& s) {
  if (!s.ready()) return {};
  s.drain();
  return Ref<AtspiAccessible>(s.lib, s.lib->atspi_get_desktop(0));
}

}  // namespace

std::unique_ptr<AccessibleElement> focused_element(int64_t pid) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  Ref<AtspiAccessible> desktop = bus_desktop(s);
  if (!desktop) return nullptr;
  const Lib& lib = *s.lib;
  std::unique_ptr<AccessibleElement> out;
  const auto deadline = std::chrono::steady_clock::now() + kWalkBudget;
  each_child(lib, desktop.get(), kMaxApplications, deadline, [&](const Ref<AtspiAccessible>& app) {
    if (pid > 0) {
      GError* error = nullptr;
      const guint app_pid = lib.atspi_accessible_get_process_id(app.get(), &error);
      const bool answered = error == nullptr;
      if (!answered) lib.g_error_free(error);
      if (!answered || static_cast<int64_t>(app_pid) != pid) return false;
    }
    each_child(lib, app.get(), kMaxWindows, deadline, [&](const Ref<AtspiAccessible>& window) {
      Ref<AtspiStateSet> states(&lib, lib.atspi_accessible_get_state_set(window.get()));
      if (!states || !lib.atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE)) return false;
      if (auto focus = focused_in(s, window.get())) {
        out = std::make_unique<Element>(std::move(focus), window.share());
      }
      return true;  // one active window per application
    });
    return out != nullptr || pid > 0;
  });
  return out;
}

std::unique_ptr<AccessibleElement> focused_element_in(const std::string& title) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  Ref<AtspiAccessible> desktop = bus_desktop(s);
  if (!desktop) return nullptr;
  const Lib& lib = *s.lib;
  Ref<AtspiAccessible> named;
  int count = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWalkBudget;
  each_child(lib, desktop.get(), kMaxApplications, deadline, [&](const Ref<AtspiAccessible>& app) {
    each_child(lib, app.get(), kMaxWindows, deadline, [&](const Ref<AtspiAccessible>& window) {
      GError* error = nullptr;
      auto name = take_string(lib, lib.atspi_accessible_get_name(window.get(), &error));
      if (error != nullptr) lib.g_error_free(error);
      if (name == title && ++count == 1) named = window.share();
      return count > 1;
    });
    return count > 1;
  });
  // A walk cut short may have missed a second window of that name.
  if (count != 1 || std::chrono::steady_clock::now() >= deadline) return nullptr;
  Ref<AtspiStateSet> states(&lib, lib.atspi_accessible_get_state_set(named.get()));
  if (!states || !lib.atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE)) return nullptr;
  auto focus = focused_in(s, named.get());
  if (!focus) return nullptr;
  return std::make_unique<Element>(std::move(focus), named.share());
}

}  // namespace tovra::atspi
