// macOS accessibility reader: AXUIElement attributes, the process name from
// libproc, and NSWorkspace's frontmost application through the Objective-C
// runtime.

#include <cstring>
#include <type_traits>

#include "core/utf8.h"
#include "platform/macos/desktop_macos.h"

namespace tovra::macos {

using namespace macsdk;

namespace {

// How long a read waits for an application that does not answer (the
// system's default is 6 s per read). Set on the system-wide element, it
// holds for every element read from then on, so a hung application costs
// an action this once per attribute rather than seconds.
constexpr float kMessagingTimeoutSeconds = 0.4f;

const char* attribute_name(Attribute a) {
  switch (a) {
    case Attribute::title:
      return "AXTitle";
    case Attribute::role:
      return "AXRole";
    case Attribute::subrole:
      return "AXSubrole";
    case Attribute::description:
      return "AXDescription";
    case Attribute::value:
      return "AXValue";
    case Attribute::editable:
      return "AXEditable";
    case Attribute::enabled:
      return "AXEnabled";
    case Attribute::focused:
      return "AXFocused";
    case Attribute::focused_application:
      return "AXFocusedApplication";
    case Attribute::focused_ui_element:
      return "AXFocusedUIElement";
    case Attribute::focused_window:
      return "AXFocusedWindow";
    case Attribute::main_window:
      return "AXMainWindow";
    case Attribute::window:
      return "AXWindow";
    case Attribute::top_level_ui_element:
      return "AXTopLevelUIElement";
  }
  return "";
}

// The attribute's value when the call succeeds and yields one; the caller
// owns it.
CfRef<CFTypeRef> copy_attribute(AXUIElementRef element, const char* name) {
  auto attr = cf_string(name);
  if (!attr) return {};
  CFTypeRef value = nullptr;
  if (AXUIElementCopyAttributeValue(element, attr.get(), &value) != kAXErrorSuccess) {
    if (value) CFRelease(value);
    return {};
  }
  return CfRef<CFTypeRef>(value);
}

template <class T>
bool ax_value(const CfRef<CFTypeRef>& v, AXValueType type, T& out) {
  if (!v || CFGetTypeID(v.get()) != AXValueGetTypeID()) return false;
  auto value = static_cast<AXValueRef>(v.get());
  return AXValueGetType(value) == type && AXValueGetValue(value, type, &out);
}

class MacElement final : public AccessibleElement {
 public:
  explicit MacElement(AXUIElementRef ref) : ref_(ref) {}

  std::optional<std::string> text(Attribute a) override {
    auto v = copy_attribute(ref_.get(), attribute_name(a));
    return cf_type_to_string(v.get());
  }

  std::optional<bool> flag(Attribute a) override {
    auto v = copy_attribute(ref_.get(), attribute_name(a));
    if (!v || CFGetTypeID(v.get()) != CFBooleanGetTypeID()) return std::nullopt;
    return CFBooleanGetValue(static_cast<CFBooleanRef>(v.get())) != 0;
  }

  std::unique_ptr<AccessibleElement> element(Attribute a) override {
    auto v = copy_attribute(ref_.get(), attribute_name(a));
    if (!v || CFGetTypeID(v.get()) != AXUIElementGetTypeID()) return nullptr;
    return std::make_unique<MacElement>(static_cast<AXUIElementRef>(v.release()));
  }

  std::optional<RawBounds> bounds() override {
    CGPoint p{};
    CGSize s{};
    if (!ax_value(copy_attribute(ref_.get(), "AXPosition"), kAXValueCGPointType, p) ||
        !ax_value(copy_attribute(ref_.get(), "AXSize"), kAXValueCGSizeType, s)) {
      return std::nullopt;
    }
    return RawBounds{p.x, p.y, s.width, s.height};
  }

  std::optional<int64_t> pid() override {
    int32_t pid = 0;
    if (AXUIElementGetPid(ref_.get(), &pid) != kAXErrorSuccess) return std::nullopt;
    return pid;
  }

 private:
  CfRef<AXUIElementRef> ref_;
};

// Objective-C messages with no argument, typed by their result.
template <class R>
R send(id receiver, const char* selector) {
  SEL sel = sel_registerName(selector);
  if (!receiver || !sel) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R{};
    }
  }
  using Fn = R (*)(id, SEL);
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(objc_msgSend))(receiver, sel);
}

// An autorelease pool for the objects the workspace hands back on a thread
// that has none.
class AutoreleasePool {
 public:
  AutoreleasePool()
      : pool_(send<id>(send<id>(objc_getClass("NSAutoreleasePool"), "alloc"), "init")) {}
  ~AutoreleasePool() {
    if (pool_) send<void>(pool_, "drain");
  }

 private:
  id pool_;
};

class MacAccessibility final : public AccessibilityReader {
 public:
  Result<std::unique_ptr<AccessibleElement>> system_root() override {
    AXUIElementRef root = AXUIElementCreateSystemWide();
    if (!root) return fail("failed to create macOS accessibility root");
    AXUIElementSetMessagingTimeout(root, kMessagingTimeoutSeconds);
    return std::unique_ptr<AccessibleElement>(std::make_unique<MacElement>(root));
  }

  std::optional<WorkspaceApp> workspace_frontmost_app() override {
    AutoreleasePool pool;
    id workspace = send<id>(objc_getClass("NSWorkspace"), "sharedWorkspace");
    id app = send<id>(workspace, "frontmostApplication");
    if (!app) return std::nullopt;
    int32_t pid = send<int32_t>(app, "processIdentifier");
    if (pid <= 0) return std::nullopt;
    WorkspaceApp out;
    out.pid = pid;
    // NSString is toll-free bridged to CFString.
    out.name = cf_type_to_string(reinterpret_cast<CFTypeRef>(send<id>(app, "localizedName")));
    if (!out.name) out.name = process_name_from_pid(pid);
    out.bundle_id =
        cf_type_to_string(reinterpret_cast<CFTypeRef>(send<id>(app, "bundleIdentifier")));
    return out;
  }

  std::optional<std::string> process_name(int64_t pid) override {
    return process_name_from_pid(pid);
  }

  bool is_desktop_shell(const WorkspaceApp& app) override {
    if (!app.name || app.name->size() != 6) return false;
    for (size_t i = 0; i < 6; ++i) {
      char c = (*app.name)[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "finder"[i]) return false;
    }
    return true;
  }
};

}  // namespace

std::optional<std::string> process_name_from_pid(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  char buffer[1024] = {};
  if (proc_name(static_cast<int>(pid), buffer, sizeof buffer) <= 0) return std::nullopt;
  std::string name(buffer, strnlen(buffer, sizeof buffer));
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::unique_ptr<AccessibilityReader> make_accessibility_reader() {
  return std::make_unique<MacAccessibility>();
}

}  // namespace tovra::macos
