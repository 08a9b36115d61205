// What is in front, read from the window manager's EWMH properties: the
// active window (_NET_ACTIVE_WINDOW), its process (_NET_WM_PID, else the
// server's X-Resource record of the client; named from /proc), title (_NET_WM_NAME, else WM_NAME),
// type (_NET_WM_WINDOW_TYPE), class (WM_CLASS, reported as the bundle id) and geometry. X11 itself
// knows nothing of the controls inside a window: the focused element comes
// from the accessibility bus (desktop_atspi.cc) when the desktop runs one.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/desktop_atspi.h"
#include "platform/linux/desktop_x11.h"
#include "platform/linux/desktop_x11_lib.h"

namespace tovra {
namespace {

using x11::Connection;

// A window property of 32-bit items (returned by Xlib as longs).
std::vector<unsigned long> long_property(Connection& c, Window w, const char* name, Atom type) {
  Atom actual_type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  c.trap();
  if (c.x().XGetWindowProperty(c.display(), w, c.atom(name), 0, 64, False, type, &actual_type,
                               &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) c.x().XFree(data);
  c.caught();  // a window that went away meanwhile reads as no property
  return out;
}

std::optional<std::string> text_property(Connection& c, Window w, const char* name, Atom type) {
  Atom actual_type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  c.trap();
  if (c.x().XGetWindowProperty(c.display(), w, c.atom(name), 0, 4096, False, type, &actual_type,
                               &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8 && actual_type == type) {
    out.emplace(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) c.x().XFree(data);
  c.caught();
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xc0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
    }
  }
  return out;
}

std::optional<std::string> read_process_name(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

// The active window and what the window manager says about it.
struct ActiveWindow {
  Window id = 0;
  int64_t pid = 0;

  static std::optional<ActiveWindow> read(Connection& c) {
    auto active = long_property(c, c.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    ActiveWindow w{static_cast<Window>(active[0]), 0};
    auto pid = long_property(c, w.id, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty()) {
      w.pid = static_cast<int64_t>(pid[0]);
    } else {
      w.pid = client_pid(c, w.id);
    }
    return w;
  }

  // The process of the client that made `window`, as the server knows it
  // (X-Resource); 0 when it cannot say (a remote client, no libXRes).
  static int64_t client_pid(Connection& c, Window window) {
    const x11::Lib& x = c.x();
    if (x.XResQueryClientIds == nullptr) return 0;
    XResClientIdSpec wanted{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    c.trap();
    const bool ok = x.XResQueryClientIds(c.display(), 1, &wanted, &count, &ids) == Success;
    const bool clean = c.caught() == 0;
    int64_t pid = 0;
    for (long i = 0; ok && clean && i < count && pid <= 0; ++i) pid = x.XResGetClientPid(&ids[i]);
    if (ids != nullptr) x.XResClientIdsDestroy(count, ids);
    return pid > 0 ? pid : 0;
  }
};

std::optional<std::string> window_title(Connection& c, Window w) {
  if (auto name = text_property(c, w, "_NET_WM_NAME", c.atom("UTF8_STRING"))) return name;
  if (auto name = text_property(c, w, "WM_NAME", XA_STRING)) return latin1_to_utf8(*name);
  return std::nullopt;
}

// "normal", "dialog", "desktop", ...: the first _NET_WM_WINDOW_TYPE.
std::optional<std::string> window_type(Connection& c, Window w) {
  auto types = long_property(c, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (types.empty()) return std::nullopt;
  c.trap();
  char* name = c.x().XGetAtomName(c.display(), static_cast<Atom>(types[0]));
  c.caught();
  if (name == nullptr) return std::nullopt;
  std::string type = name;
  c.x().XFree(name);
  constexpr std::string_view kPrefix = "_NET_WM_WINDOW_TYPE_";
  if (type.starts_with(kPrefix)) type.erase(0, kPrefix.size());
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return type;
}

std::optional<std::string> window_class(Connection& c, Window w) {
  XClassHint hint{};
  c.trap();
  const bool ok = c.x().XGetClassHint(c.display(), w, &hint) != 0;
  c.caught();
  std::optional<std::string> out;
  if (ok && hint.res_class != nullptr && *hint.res_class != '\0') {
    out = latin1_to_utf8(hint.res_class);
  }
  if (hint.res_name != nullptr) c.x().XFree(hint.res_name);
  if (hint.res_class != nullptr) c.x().XFree(hint.res_class);
  return out;
}

// What the active window and its application have in common: the window
// they describe, and its process.
class ActiveWindowElement : public AccessibleElement {
 public:
  ActiveWindowElement(std::shared_ptr<Connection> c, ActiveWindow w) : c_(std::move(c)), w_(w) {}
  std::optional<bool> flag(Attribute) override { return std::nullopt; }
  std::optional<int64_t> pid() override {
    if (w_.pid <= 0) return std::nullopt;
    return w_.pid;
  }

 protected:
  std::shared_ptr<Connection> c_;
  ActiveWindow w_;
};

class WindowElement final : public ActiveWindowElement {
 public:
  using ActiveWindowElement::ActiveWindowElement;
  std::optional<std::string> text(Attribute a) override {
    switch (a) {
      case Attribute::title:
        return window_title(*c_, w_.id);
      case Attribute::role:
        return std::string("window");
      case Attribute::subrole:
        return window_type(*c_, w_.id);
      default:
        return std::nullopt;
    }
  }
  std::unique_ptr<AccessibleElement> element(Attribute) override { return nullptr; }
  std::optional<RawBounds> bounds() override {
    Window root, child;
    int x, y, gx, gy;
    unsigned w, h, border, depth;
    const x11::Lib& lib = c_->x();
    c_->trap();
    bool ok = lib.XGetGeometry(c_->display(), w_.id, &root, &x, &y, &w, &h, &border, &depth) &&
              lib.XTranslateCoordinates(c_->display(), w_.id, c_->root(), 0, 0, &gx, &gy, &child);
    if (c_->caught() != 0 || !ok) return std::nullopt;
    return RawBounds{double(gx), double(gy), double(w), double(h)};
  }
};

// The application that owns the active window.
class AppElement final : public ActiveWindowElement {
 public:
  using ActiveWindowElement::ActiveWindowElement;
  std::optional<std::string> text(Attribute a) override {
    if (a == Attribute::title) return read_process_name(w_.pid);
    return std::nullopt;
  }
  std::unique_ptr<AccessibleElement> element(Attribute a) override {
    if (a == Attribute::focused_window || a == Attribute::main_window) {
      return std::make_unique<WindowElement>(c_, w_);
    }
    return nullptr;
  }
  std::optional<RawBounds> bounds() override { return std::nullopt; }
};

class RootElement final : public AccessibleElement {
 public:
  explicit RootElement(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  std::optional<std::string> text(Attribute) override { return std::nullopt; }
  std::optional<bool> flag(Attribute) override { return std::nullopt; }
  std::unique_ptr<AccessibleElement> element(Attribute a) override {
    if (a == Attribute::focused_ui_element) {
      auto active = ActiveWindow::read(*c_);
      return atspi::focused_element(active ? active->pid : 0);
    }
    if (a != Attribute::focused_application) return nullptr;
    auto active = ActiveWindow::read(*c_);
    if (!active) return nullptr;
    return std::make_unique<AppElement>(c_, *active);
  }
  std::optional<RawBounds> bounds() override { return std::nullopt; }
  std::optional<int64_t> pid() override { return std::nullopt; }

 private:
  std::shared_ptr<Connection> c_;
};

class X11Accessibility final : public AccessibilityReader {
 public:
  Result<std::unique_ptr<AccessibleElement>> system_root() override {
    auto c = connection();
    if (!c) return fail("failed to read the X11 desktop: " + c.error());
    return std::unique_ptr<AccessibleElement>(std::make_unique<RootElement>(*c));
  }

  std::optional<WorkspaceApp> workspace_frontmost_app() override {
    auto c = connection();
    if (!c) return std::nullopt;
    auto active = ActiveWindow::read(**c);
    if (!active || active->pid <= 0) return std::nullopt;
    return WorkspaceApp{read_process_name(active->pid), window_class(**c, active->id), active->pid};
  }

  std::optional<std::string> process_name(int64_t pid) override { return read_process_name(pid); }

  bool is_desktop_shell(const WorkspaceApp&) override {
    auto c = connection();
    if (!c) return false;
    auto active = ActiveWindow::read(**c);
    return !active || window_type(**c, active->id) == "desktop";
  }

  bool is_desktop_window(std::string_view subrole) override { return subrole == "desktop"; }

  // The toolkits' names for the lists, panels and icon views a desktop
  // shows its files in, and for their items: focus there usually sits on
  // an item, not on the list.
  bool is_desktop_view_role(std::string_view role) override {
    for (std::string_view view : {"list", "list box", "list item", "panel", "tree", "tree table",
                                  "table cell", "scroll pane", "layered pane", "icon"}) {
      if (role == view) return true;
    }
    return false;
  }

 private:
  Result<std::shared_ptr<Connection>> connection() {
    if (!connection_) {
      auto opened = Connection::open();
      if (!opened) return fail(std::move(opened.error()));
      connection_ = std::move(*opened);
    }
    return connection_;
  }

  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<AccessibilityReader> make_x11_accessibility() {
  return std::make_unique<X11Accessibility>();
}

}  // namespace tovra
