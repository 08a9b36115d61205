#include "computer/computer_status.h"

#include "computer/computer_display.h"

namespace tovra {

ComputerUseStatus computer_use_status(DesktopPlatform& platform) {
  ComputerUseStatus status;
  status.platform = std::string(platform.platform_name());
  bool capture = platform.screen_capture_allowed();
  bool trusted = platform.accessibility_trusted();
  status.screen_capture_permission = capture ? "granted" : "denied";
  status.accessibility_permission = trusted ? "granted" : "denied";

  if (auto why = platform.session_refusal()) {
    status.reason = std::move(*why);
    return status;
  }
  if (!list_screens(platform)) {
    status.reason = "failed to enumerate desktop displays";
    return status;
  }
  if (auto input = platform.create_input(); !input) {
    status.reason = "failed to initialize desktop input backend: " + input.error();
    return status;
  }
  if (capture && trusted) {
    status.supported = true;
  } else if (capture) {
    status.reason = "accessibility permission is required";
  } else if (trusted) {
    status.reason = "screen capture permission is required";
  } else {
    status.reason = "screen capture and accessibility permissions are required";
  }
  return status;
}

ComputerStatusPayload computer_status_payload(DesktopPlatform& platform) {
  ComputerUseStatus s = computer_use_status(platform);
  return {s.supported, std::move(s.platform), std::move(s.screen_capture_permission),
          std::move(s.accessibility_permission), std::move(s.reason)};
}

std::optional<std::string> refusal(const ComputerUseStatus& status) {
  if (status.supported) return std::nullopt;
  return status.reason.value_or("computer use is not available on this host");
}

}  // namespace tovra
