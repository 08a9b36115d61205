// Placeholder until the X11 desktop lands (it replaces this file): no
// display can be listed, so computer use reports itself unavailable.

#include "platform/desktop.h"

namespace tovra {
namespace {

class NoAccessibility final : public AccessibilityReader {
 public:
  Result<std::unique_ptr<AccessibleElement>> system_root() override {
    return fail("failed to create accessibility root");
  }
  std::optional<WorkspaceApp> workspace_frontmost_app() override { return std::nullopt; }
  std::optional<std::string> process_name(int64_t) override { return std::nullopt; }
  bool is_desktop_shell(const WorkspaceApp&) override { return false; }
};

class NoDesktop final : public DesktopPlatform {
 public:
  std::string_view platform_name() const override { return "linux"; }
  std::optional<std::string> session_refusal() override { return std::nullopt; }
  bool screen_capture_allowed() override { return false; }
  bool accessibility_trusted() override { return false; }
  Result<std::vector<DisplayInfo>> list_displays() override {
    return fail("no desktop support in this build");
  }
  Result<RgbaImage> capture_display(const DisplayInfo&) override {
    return fail("no desktop support in this build");
  }
  Result<std::unique_ptr<InputBackend>> create_input() override {
    return fail("no desktop support in this build");
  }
  std::unique_ptr<AccessibilityReader> accessibility() override {
    return std::make_unique<NoAccessibility>();
  }
};

}  // namespace

std::unique_ptr<DesktopPlatform> make_desktop_platform() { return std::make_unique<NoDesktop>(); }

}  // namespace tovra
