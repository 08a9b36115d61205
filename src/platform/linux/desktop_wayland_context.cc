// What is in front on a Wayland desktop. Wayland gives clients no view of
// other clients' windows; sway answers through its IPC socket (SWAYSOCK):
// the focused window's title, app id (or X11 class under Xwayland), process
// and geometry. The focused control comes from the accessibility bus by
// that process, as on X11 (desktop_atspi.cc), without its place.
//
// Without sway's IPC, a wlroots compositor's list of windows names the
// activated one: its title and app id, but neither its process nor its
// place. The focused control is then taken from the accessibility bus only
// from the one window published there under that title, and the process
// is that control's; otherwise both are left out.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/json.h"
#include "platform/linux/desktop_atspi.h"
#include "platform/linux/desktop_wayland.h"

namespace tovra {
namespace {

std::optional<std::string> comm_of(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

// The focused window as the compositor describes it.
struct FocusedWindow {
  std::optional<std::string> title;
  std::optional<std::string> app_id;  // app id, or the X11 class of an Xwayland window
  int64_t pid = 0;                    // 0: not named (the list of windows)
  std::optional<RawBounds> bounds;
};

// What the compositor says is in front: `known` when it could be asked at
// all, then the focused window or none (an empty workspace).
struct Front {
  bool known = false;
  std::optional<FocusedWindow> window;
};

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool recv_all(int fd, char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = recv(fd, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// One request to sway's IPC and its reply's body; nothing when there is no
// socket or it does not answer within a second.
std::optional<std::string> sway_request(uint32_t type) {
  const char* path = std::getenv("SWAYSOCK");
  if (path == nullptr || *path == '\0') return std::nullopt;
  sockaddr_un addr{};
  if (std::strlen(path) >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closer{fd};
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  std::string request = "i3-ipc";
  const uint32_t header[2] = {0, type};  // payload length, message type (host order)
  request.append(reinterpret_cast<const char*>(header), sizeof header);
  if (!send_all(fd, request)) return std::nullopt;
  char reply_header[14];
  if (!recv_all(fd, reply_header, sizeof reply_header)) return std::nullopt;
  if (std::memcmp(reply_header, "i3-ipc", 6) != 0) return std::nullopt;
  uint32_t length = 0;
  std::memcpy(&length, reply_header + 6, 4);
  if (length > (64u << 20)) return std::nullopt;
  std::string body(length, '\0');
  if (!recv_all(fd, body.data(), length)) return std::nullopt;
  return body;
}

const json::Value* focused_node(const json::Value& node) {
  if (!node.is_object()) return nullptr;
  if (const auto* f = node.find("focused"); f != nullptr && f->is_bool() && f->as_bool()) {
    return &node;
  }
  for (const char* list : {"nodes", "floating_nodes"}) {
    const auto* children = node.find(list);
    if (children == nullptr || !children->is_array()) continue;
    for (const auto& child : children->as_array()) {
      if (const auto* found = focused_node(child)) return found;
    }
  }
  return nullptr;
}

std::optional<std::string> string_member(const json::Value& v, const char* name) {
  const auto* m = v.find(name);
  if (m == nullptr || !m->is_string() || m->as_string().empty()) return std::nullopt;
  return m->as_string();
}

double number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  switch (v->kind()) {
    case json::Value::Kind::kInt: return static_cast<double>(v->as_int());
    case json::Value::Kind::kUint: return static_cast<double>(v->as_uint());
    default: return v->as_double();
  }
}

constexpr uint32_t kGetTree = 4;

// What sway says is in front; unknown when it cannot be asked.
Front sway_front() {
  auto body = sway_request(kGetTree);
  if (!body) return {};
  auto tree = json::parse(*body);
  if (!tree) return {};
  const json::Value* node = focused_node(*tree);
  if (node == nullptr) return {true, std::nullopt};
  const auto type = string_member(*node, "type");
  if (type != "con" && type != "floating_con") return {true, std::nullopt};
  FocusedWindow w;
  w.title = string_member(*node, "name");
  w.app_id = string_member(*node, "app_id");
  if (!w.app_id) {
    if (const auto* props = node->find("window_properties"); props != nullptr) {
      w.app_id = string_member(*props, "class");
    }
  }
  w.pid = static_cast<int64_t>(number(node->find("pid")));
  if (const auto* rect = node->find("rect"); rect != nullptr && rect->is_object()) {
    w.bounds = RawBounds{number(rect->find("x")), number(rect->find("y")),
                         number(rect->find("width")), number(rect->find("height"))};
  }
  return {true, std::move(w)};
}

// What is in front: sway's answer, else the compositor's list of windows.
Front front() {
  if (Front f = sway_front(); f.known) return f;
  auto listed = activated_window();
  if (!listed) return {};
  if (!*listed) return {true, std::nullopt};
  return {true, FocusedWindow{std::move((*listed)->title), std::move((*listed)->app_id), 0,
                              std::nullopt}};
}

class WindowElement final : public AccessibleElement {
 public:
  explicit WindowElement(FocusedWindow w) : w_(std::move(w)) {}
  std::optional<std::string> text(Attribute a) override {
    if (a == Attribute::title) return w_.title;
    if (a == Attribute::role) return std::string("window");
    return std::nullopt;
  }
  std::optional<bool> flag(Attribute) override { return std::nullopt; }
  std::unique_ptr<AccessibleElement> element(Attribute) override { return nullptr; }
  std::optional<RawBounds> bounds() override { return w_.bounds; }
  std::optional<int64_t> pid() override {
    if (w_.pid <= 0) return std::nullopt;
    return w_.pid;
  }

 private:
  FocusedWindow w_;
};

class AppElement final : public AccessibleElement {
 public:
  explicit AppElement(FocusedWindow w) : w_(std::move(w)) {}
  std::optional<std::string> text(Attribute a) override {
    if (a == Attribute::title) return comm_of(w_.pid);
    return std::nullopt;
  }
  std::optional<bool> flag(Attribute) override { return std::nullopt; }
  std::unique_ptr<AccessibleElement> element(Attribute a) override {
    if (a == Attribute::focused_window || a == Attribute::main_window) {
      return std::make_unique<WindowElement>(w_);
    }
    return nullptr;
  }
  std::optional<RawBounds> bounds() override { return std::nullopt; }
  std::optional<int64_t> pid() override {
    if (w_.pid <= 0) return std::nullopt;
    return w_.pid;
  }

 private:
  FocusedWindow w_;
};

// An element of the accessibility bus on Wayland: a client does not know
// where its windows are, so the positions it publishes are its window's
// own, not the desktop's (a control at the top left of a window on the
// second output says x 0, even where sway places the window). They are
// left out rather than misplaced.
class UnplacedElement final : public AccessibleElement {
 public:
  explicit UnplacedElement(std::unique_ptr<AccessibleElement> e) : e_(std::move(e)) {}
  static std::unique_ptr<AccessibleElement> wrap(std::unique_ptr<AccessibleElement> e) {
    if (!e) return nullptr;
    return std::make_unique<UnplacedElement>(std::move(e));
  }
  std::optional<std::string> text(Attribute a) override { return e_->text(a); }
  std::optional<bool> flag(Attribute a) override { return e_->flag(a); }
  std::unique_ptr<AccessibleElement> element(Attribute a) override { return wrap(e_->element(a)); }
  std::optional<RawBounds> bounds() override { return std::nullopt; }
  std::optional<int64_t> pid() override { return e_->pid(); }

 private:
  std::unique_ptr<AccessibleElement> e_;
};

class RootElement final : public AccessibleElement {
 public:
  std::optional<std::string> text(Attribute) override { return std::nullopt; }
  std::optional<bool> flag(Attribute) override { return std::nullopt; }
  std::unique_ptr<AccessibleElement> element(Attribute a) override {
    if (a == Attribute::focused_ui_element) {
      auto w = front().window;
      if (!w) return UnplacedElement::wrap(atspi::focused_element(0));
      // Its window's own coordinates, whoever places the window.
      if (w->pid > 0) return UnplacedElement::wrap(atspi::focused_element(w->pid));
      // Known by its title alone: only the one window of that title.
      if (!w->title) return nullptr;
      return UnplacedElement::wrap(atspi::focused_element_in(*w->title));
    }
    if (a != Attribute::focused_application) return nullptr;
    auto w = front().window;
    if (!w) return nullptr;
    return std::make_unique<AppElement>(std::move(*w));
  }
  std::optional<RawBounds> bounds() override { return std::nullopt; }
  std::optional<int64_t> pid() override { return std::nullopt; }
};

class WaylandAccessibility final : public AccessibilityReader {
 public:
  Result<std::unique_ptr<AccessibleElement>> system_root() override {
    return std::unique_ptr<AccessibleElement>(std::make_unique<RootElement>());
  }

  std::optional<WorkspaceApp> workspace_frontmost_app() override {
    auto w = front().window;
    if (!w) return std::nullopt;
    return WorkspaceApp{comm_of(w->pid), w->app_id, std::max<int64_t>(w->pid, 0)};
  }

  std::optional<std::string> process_name(int64_t pid) override { return comm_of(pid); }

  // Nothing focused: the user looks at an empty workspace.
  bool is_desktop_shell(const WorkspaceApp&) override { return nothing_in_front(); }
  bool nothing_in_front() override {
    Front f = front();
    return f.known && !f.window;
  }
};

}  // namespace

std::unique_ptr<AccessibilityReader> make_wayland_accessibility() {
  return std::make_unique<WaylandAccessibility>();
}

}  // namespace tovra
