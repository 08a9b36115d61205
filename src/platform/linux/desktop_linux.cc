// Which desktop computer use drives on Linux: Wayland when the process has
// a compositor to talk to (WAYLAND_DISPLAY), X11 otherwise. An X11 program
// started on Xwayland sees both variables; the compositor is the desktop
// then, and X11 would reach only Xwayland's windows.
//
// On Wayland the compositor's offer decides: wlroots' protocols (screen
// copy, virtual pointer and keyboard) first, else the desktop portal with
// remote desktop and screen cast, else nothing, with a reason naming what
// both lack. The desktop's name appears in messages only.

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/desktop_portal.h"
#include "platform/linux/desktop_wayland.h"

namespace tovra {
namespace {

class WaylandChoice final : public DesktopPlatform {
 public:
  std::string_view platform_name() const override { return "linux"; }

  std::optional<std::string> session_refusal() override {
    auto d = chosen();
    if (!d) return d.error();
    return (*d)->session_refusal();
  }
  bool screen_capture_allowed() override {
    auto d = chosen();
    return d && (*d)->screen_capture_allowed();
  }
  bool accessibility_trusted() override {
    auto d = chosen();
    return d && (*d)->accessibility_trusted();
  }
  Result<std::vector<DisplayInfo>> list_displays() override {
    auto d = chosen();
    if (!d) return fail(std::move(d.error()));
    return (*d)->list_displays();
  }
  Result<RgbaImage> capture_display(const DisplayInfo& display) override {
    auto d = chosen();
    if (!d) return fail(std::move(d.error()));
    return (*d)->capture_display(display);
  }
  Result<std::unique_ptr<InputBackend>> create_input() override {
    auto d = chosen();
    if (!d) return fail(std::move(d.error()));
    return (*d)->create_input();
  }
  std::unique_ptr<AccessibilityReader> accessibility() override {
    return make_wayland_accessibility();
  }

 private:
  // The backend, chosen once one serves; until then each call looks again
  // (a compositor or portal may come up after the runner).
  Result<DesktopPlatform*> chosen() {
    std::lock_guard g(lock_);
    if (chosen_ != nullptr) return chosen_;
    auto wlroots = wlroots_missing();
    if (!wlroots) return fail(std::move(wlroots.error()));
    if (wlroots->empty()) {
      wlroots_ = make_wayland_desktop();
      return chosen_ = wlroots_.get();
    }
    auto portal = portal_missing();
    if (portal && portal->empty()) {
      portal_ = make_portal_desktop();
      return chosen_ = portal_.get();
    }
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return fail(fmt::format(
        "computer use on Wayland needs either screen copy, a virtual pointer and a virtual "
        "keyboard (wlroots' protocols) or the desktop portal's remote desktop and screen cast; "
        "this compositor{} offers no {}, and {}",
        desktop != nullptr && *desktop != '\0' ? fmt::format(" ({})", desktop) : "", *wlroots,
        portal ? "the desktop portal on the session bus offers no " + *portal
               : "the desktop portal cannot be asked: " + portal.error()));
  }

  std::mutex lock_;
  DesktopPlatform* chosen_ = nullptr;
  std::unique_ptr<DesktopPlatform> wlroots_, portal_;
};

}  // namespace

std::unique_ptr<DesktopPlatform> make_desktop_platform() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return std::make_unique<WaylandChoice>();
  return make_x11_desktop();
}

}  // namespace tovra
