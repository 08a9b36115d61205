#pragma once

// The desktop as computer use sees it: displays and their capture, synthetic
// input, the two permission probes, and a reader of the accessibility tree.
//
// Ownership. These are interfaces only. Everything computed above them (the
// choice of display, the screenshot scaling and both coordinate mappings,
// the action table, key chords, the availability verdict, the desktop
// context with its retries and fallbacks) is platform-neutral code in
// src/computer/, tested against the fakes in src/testing/fake_desktop.h.
// An implementation
// reports what the system says and does what it is told; it decides nothing
// that those files decide.
//
// One implementation per system, chosen by the build:
//   src/platform/linux/desktop_x11*.cc   X11 (RandR, XShm, XTest, EWMH, AT-SPI)
//   src/platform/linux/desktop_wayland*.cc  Wayland, wlroots' protocols
//   src/platform/linux/desktop_portal*.cc   Wayland, the desktop portal (GNOME, KDE)
//   src/platform/macos/desktop_*.cc      CoreGraphics, CGEvent, accessibility
//
// Threading. Every call blocks (window-server round trips) and must run on
// a worker thread of the blocking pool, never on the I/O thread. One
// DesktopPlatform serves the whole process and is called from several
// worker threads at once (a status probe while two actions run): its
// methods are thread-safe. An InputBackend, an AccessibilityReader and the
// elements it hands out belong to the one action that created them and are
// used by one thread at a time.
//
// Errors. Failures are texts (Result) that reach the agent unchanged, so
// they say what failed in plain words ("open display :0: ..."). Where the
// neutral code has a fixed text of its own ("failed to enumerate desktop
// displays", "no display detected") it puts that in place of the
// implementation's text. Readers of optional values (attributes, names)
// answer std::nullopt / nullptr instead of failing.
//
// Coordinates. "Global" points are in the desktop coordinate space in
// which input is posted: origin at the top-left corner of the primary
// display, y pointing down, in desktop units (points on macOS, pixels on
// X11, where every scale factor is 1.0).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tovra {

// ---- Displays and capture --------------------------------------------------

// One active display as the system reports it.
struct DisplayInfo {
  uint32_t id = 0;       // the system's id for the display
  int32_t origin_x = 0;  // top-left corner, global coordinates
  int32_t origin_y = 0;
  uint32_t width = 0;  // desktop units
  uint32_t height = 0;
  float scale = 1.0f;    // pixels per desktop unit, as reported (may be < 1)
  bool primary = false;  // exactly one display should carry it; X11: RandR's
                         // primary, else the monitor at the origin
};

// A captured image: `width` × `height` pixels, rows top to bottom, each
// pixel 4 bytes R, G, B, A (A is 255), no padding between rows.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

struct GlobalPoint {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const GlobalPoint&, const GlobalPoint&) = default;
};

// Where pointer_position() says the pointer is when it is on no display of
// this desktop (X11: on another screen of the same server). It lies on no
// display, so an action leaves "cursor_position" out and chooses the first
// display, and a move to a point brings the pointer back.
inline constexpr GlobalPoint kPointerElsewhere{INT32_MIN, INT32_MIN};

// ---- Input -----------------------------------------------------------------

enum class MouseButton { left, right, middle };

// The keys that have names. An implementation maps each to its system's
// key (macOS virtual key codes; X11 keysyms: option is Alt, command is
// Super).
enum class NamedKey {
  return_key,
  tab,
  space,
  backspace,       // deletes backwards
  forward_delete,  // deletes forwards
  escape,
  up_arrow,
  down_arrow,
  left_arrow,
  right_arrow,
  home,
  end,
  page_up,
  page_down,
  caps_lock,
  shift,
  control,
  option,
  command,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
};

// A key to press: either a named key, or the key that produces one ASCII
// character in the current keyboard layout. Letters arrive lower-case, so
// "a" and "A" both mean the A key (a capital needs shift in the chord).
struct Key {
  enum class Kind { named, character };
  Kind kind = Kind::named;
  NamedKey named = NamedKey::return_key;  // when kind == named
  char character = 0;                     // when kind == character: one ASCII byte

  static Key of(NamedKey k) { return Key{Kind::named, k, 0}; }
  static Key of(char c) { return Key{Kind::character, NamedKey::return_key, c}; }
  friend bool operator==(const Key&, const Key&) = default;
};

enum class ScrollAxis { vertical, horizontal };

// A handle to the system's synthetic-input facility, created for one action
// and destroyed at its end. Every call posts its events before returning;
// a failure returns the system's (or the implementation's) text.
//
// Held keys: the neutral code remembers which keys it pressed and releases
// them itself before the backend is destroyed, so an implementation need
// not track them. A mouse button pressed with button_down stays pressed in
// the system after the backend is gone (a later action releases it).
class InputBackend {
 public:
  virtual ~InputBackend() = default;

  // The pointer's position in global coordinates.
  virtual Result<GlobalPoint> pointer_position() = 0;

  // One movement of the pointer by (dx, dy), which lands on `target` (the
  // position just read plus the delta). Post whichever form is exact on the
  // system: a relative motion may be accelerated, an absolute one is not.
  virtual Result<void> move_pointer(GlobalPoint target, int32_t dx, int32_t dy) = 0;

  // Press or release one button where the pointer is. `click_count` (1, 2,
  // 3) is the rank of this click in a run of clicks of the same button, so
  // that applications see double and triple clicks; systems that count
  // clicks themselves (X11) ignore it.
  virtual Result<void> button_down(MouseButton button, int click_count) = 0;
  virtual Result<void> button_up(MouseButton button, int click_count) = 0;

  // Press or release one key. A character with no key in the current
  // layout may be produced by any means that types it (X11: a spare keycode
  // remapped for the moment); a character that cannot be produced at all
  // fails.
  virtual Result<void> key_down(Key key) = 0;
  virtual Result<void> key_up(Key key) = 0;

  // Types `utf8` as Unicode text, whatever the layout; "" types nothing.
  // May type only a leading part, whole code points, when the applications
  // must catch up before the rest can be typed (X11: every spare key is
  // bound to a character they may not have read yet); the caller then
  // waits `resume_after` and types the rest.
  struct Typed {
    std::size_t bytes = 0;  // of `utf8`, typed
    std::chrono::milliseconds resume_after{0};
  };
  virtual Result<Typed> type_text(std::string_view utf8) = 0;

  // Scrolls by `lines` lines at the pointer: positive is down (vertical) or
  // right (horizontal), negative up or left. Never called with 0. May
  // scroll only a part, when the applications must catch up before the
  // rest (Wayland: a client that falls too far behind is disconnected);
  // the caller then waits `resume_after` and scrolls the rest.
  struct Scrolled {
    int32_t lines = 0;  // of `lines`, scrolled (the same sign)
    std::chrono::milliseconds resume_after{0};
  };
  virtual Result<Scrolled> scroll_lines(ScrollAxis axis, int32_t lines) = 0;
};

// ---- Accessibility ----------------------------------------------------------

// Attributes the desktop context reads. On macOS each is the AX attribute
// of the same name (AXTitle, AXFocusedApplication, ...); elsewhere the
// implementation maps them to what its system offers and answers nothing
// for the rest.
enum class Attribute {
  // texts
  title,
  role,
  subrole,
  description,
  value,
  // booleans
  editable,
  enabled,
  focused,
  // elements
  focused_application,  // of the system-wide root
  focused_ui_element,   // of the system-wide root
  focused_window,
  main_window,  // of an application
  window,
  top_level_ui_element,  // of an element
};

// A rectangle as the accessibility interface reports it (AXPosition and
// AXSize), unrounded; the neutral code rounds it.
struct RawBounds {
  double x = 0, y = 0, width = 0, height = 0;
};

// One accessibility object. Destroying it releases the system's object.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;

  // The attribute when it holds a string (UTF-8); nothing for a missing
  // attribute, another type (number, boolean), or a failed conversion.
  virtual std::optional<std::string> text(Attribute attribute) = 0;
  // The attribute when it holds a boolean; nothing otherwise.
  virtual std::optional<bool> flag(Attribute attribute) = 0;
  // The attribute when it holds an element; nullptr otherwise.
  virtual std::unique_ptr<AccessibleElement> element(Attribute attribute) = 0;
  // Position and size when both are present and of the right kind.
  virtual std::optional<RawBounds> bounds() = 0;
  // The owning process id as the system reports it (may be <= 0, which the
  // neutral code ignores); nothing when the call fails.
  virtual std::optional<int64_t> pid() = 0;
};

// The frontmost application as the workspace (not the accessibility tree)
// reports it. NSWorkspace on macOS; the active window's process on X11.
// A desktop that names the application but not its process (a Wayland
// compositor's list of windows) leaves pid 0 and gives a name or bundle id.
struct WorkspaceApp {
  std::optional<std::string> name;       // localizedName
  std::optional<std::string> bundle_id;  // bundleIdentifier; X11: WM_CLASS; Wayland: app id
  int64_t pid = 0;
};

// Reads the accessibility tree for one action; see the threading note.
class AccessibilityReader {
 public:
  virtual ~AccessibilityReader() = default;

  // The system-wide root element (AXUIElementCreateSystemWide), or the
  // text that becomes the context's collection error ("failed to create
  // macOS accessibility root").
  virtual Result<std::unique_ptr<AccessibleElement>> system_root() = 0;

  // The workspace's frontmost application, asked afresh on every call (the
  // neutral code calls it several times and compares the answers).
  virtual std::optional<WorkspaceApp> workspace_frontmost_app() = 0;

  // The system's name for a process (proc_name), if it has one in UTF-8.
  virtual std::optional<std::string> process_name(int64_t pid) = 0;

  // Whether `app` is the desktop shell, so that the user may be looking at
  // the bare desktop: macOS, the application named "finder" in any ASCII
  // case; X11, the active window is of type desktop or there is none. The
  // neutral code adds the conditions on the window and focused element.
  virtual bool is_desktop_shell(const WorkspaceApp& app) = 0;

  // Whether a window of this subrole is the desktop itself, whatever its
  // title or focus: on X11, a window of the EWMH type desktop (its subrole
  // is the window type). None on macOS.
  virtual bool is_desktop_window(std::string_view /*subrole*/) { return false; }

  // Whether the system says that nothing at all is in front (a Wayland
  // compositor's empty workspace): no application, window or element, and
  // the user looks at the bare desktop. False where it cannot tell.
  virtual bool nothing_in_front() { return false; }

  // Whether the focused element's role is one in which the desktop shell
  // shows the bare desktop's icons, so that focus there still counts as
  // looking at the desktop. The default is macOS's roles (AXList, AXGroup,
  // AXOutline, AXScrollArea).
  virtual bool is_desktop_view_role(std::string_view role) {
    return role == "AXList" || role == "AXGroup" || role == "AXOutline" || role == "AXScrollArea";
  }
};

// ---- The platform ------------------------------------------------------------

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  // "linux" or "macos": the "platform" word of the status.
  virtual std::string_view platform_name() const = 0;

  // Why this session cannot be driven at all, before anything is probed:
  // e.g. a Wayland session, where X11 reaches only XWayland windows.
  // Becomes the status's reason; nothing when there is no such obstacle.
  virtual std::optional<std::string> session_refusal() = 0;

  // Permission probes; they only ask, never prompt.
  virtual bool screen_capture_allowed() = 0;  // CGPreflightScreenCaptureAccess;
                                              // X11: the root window can be read
  virtual bool accessibility_trusted() = 0;   // AXIsProcessTrusted; X11: XTest present

  // Every active display, in any order (the neutral code sorts them and
  // treats an empty list as "no display detected").
  virtual Result<std::vector<DisplayInfo>> list_displays() = 0;

  // Captures one display, as listed by list_displays, at its pixel size
  // (normally width × scale by height × scale).
  virtual Result<RgbaImage> capture_display(const DisplayInfo& display) = 0;

  // A new input backend with default settings. The error text becomes part
  // of "failed to initialize desktop input backend: {}".
  virtual Result<std::unique_ptr<InputBackend>> create_input() = 0;

  // A reader of the accessibility tree for one action. Never null.
  virtual std::unique_ptr<AccessibilityReader> accessibility() = 0;
};

// The platform's desktop. Cheap, never fails, touches no window server:
// whatever is missing shows in the calls. Defined once per platform.
std::unique_ptr<DesktopPlatform> make_desktop_platform();

}  // namespace tovra
