#pragma once

// Stand-ins for the macOS functions declared in
// src/platform/macos/sdk_decls.h, so that the macOS desktop code runs on
// Linux against a scripted world. Tests set up world() (displays, pointer,
// accessibility tree, workspace, permissions), run the code, and read back
// what was posted and whether every object handed out was released.
// Single-threaded.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/macos/sdk_decls.h"

namespace standins {

struct Display {
  uint32_t id;
  macsdk::CGRect bounds;  // points
  size_t mode_width = 0;  // points; 0: no display mode
  size_t mode_pixel_width = 0;
};

struct AxNode;
// An attribute value: text, boolean, number, element, point or size.
using AxValue = std::variant<std::string, bool, double, std::shared_ptr<AxNode>, macsdk::CGPoint,
                             macsdk::CGSize>;
struct AxNode {
  std::map<std::string, AxValue> attributes;
  std::optional<int32_t> pid;  // AXUIElementGetPid fails without one
};

struct RunningApp {
  std::optional<std::string> localized_name;
  std::optional<std::string> bundle_identifier;
  int32_t pid = 0;
};

struct World {
  // Displays and capture.
  std::vector<Display> displays;
  uint32_t main_display = 0;
  macsdk::CGError list_error = 0;
  size_t image_width = 0, image_height = 0;  // 0: no image
  uint8_t image_rgb[3] = {0, 0, 0};
  bool screen_capture_access = true;

  // Input.
  bool event_source_fails = false;
  macsdk::CGPoint mouse{0, 0};
  bool buttons[3] = {false, false, false};
  std::vector<std::string> posted;  // "left_down (10, 20) clicks 2", "key_down 0x08 flags 0x100000"

  // Accessibility and workspace.
  bool trusted = true;
  bool system_wide_fails = false;
  std::shared_ptr<AxNode> system_wide = std::make_shared<AxNode>();
  float messaging_timeout = 0;  // set on the system-wide element; 0: the system's default
  std::optional<RunningApp> frontmost;
  std::map<int, std::string> process_names;

  // Bookkeeping.
  int live_objects = 0;  // CF objects handed out and not yet released
  int open_pools = 0;    // autorelease pools not yet drained
  int ax_reads = 0;
};

World& world();
// A fresh world: no displays, pointer at the origin, everything allowed.
void reset_world();

}  // namespace standins
