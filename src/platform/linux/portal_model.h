#pragma once

// The desktop portal's side of computer use in plain data: what a remote
// desktop session was granted and what that means for the status, where
// its screen-cast streams lie on the desktop, how a point becomes a
// stream's coordinates and a cursor position a point, the file that keeps
// the restore token, and frames turned into RGBA. No D-Bus or PipeWire
// here (desktop_portal*.cc speak to those).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/desktop.h"
#include "platform/linux/xkb_layout.h"

namespace tovra::portal {

// The portal's device types (RemoteDesktop.AvailableDeviceTypes and the
// "devices" of Start's results) and source types (ScreenCast).
inline constexpr uint32_t kKeyboard = 1;
inline constexpr uint32_t kPointer = 2;
inline constexpr uint32_t kMonitorSource = 1;
// ScreenCast cursor modes: drawn into the frames, or sent beside them.
inline constexpr uint32_t kCursorEmbedded = 2;
inline constexpr uint32_t kCursorMetadata = 4;
// RemoteDesktop.SelectDevices' persist_mode: until the user revokes it.
inline constexpr uint32_t kPersistUntilRevoked = 2;

// The object path of the Request that a call with handle_token `token`
// creates for the connection whose unique name is `unique_name`
// (":1.42" → /org/freedesktop/portal/desktop/request/1_42/{token}), so
// that its Response can be watched before the call is made.
std::string request_path(std::string_view unique_name, std::string_view token);

// What the Request's Response code means, for an error text: 0 is success,
// 1 the user cancelled, 2 anything else.
std::string response_text(uint32_t code);

// One screen-cast stream of a started session: its PipeWire node and, when
// the portal says, where it lies on the desktop in logical pixels.
struct Stream {
  uint32_t node = 0;
  std::optional<int32_t> x, y;
  std::optional<int32_t> width, height;
  std::optional<uint32_t> source_type;
};

// What Start answered.
struct Started {
  uint32_t devices = 0;  // granted device types
  std::vector<Stream> streams;
  std::optional<std::string> restore_token;
};

// Why a started session cannot serve computer use, in words that say what
// the user should switch on; nothing when it has pointer, keyboard and at
// least one stream.
std::optional<std::string> shortfall(const Started& s);

// The displays the streams are. A stream's frame size (pixels), once
// known, gives its scale over the logical size; a stream without a logical
// size takes its frame size at scale 1, and one without a position stands
// to the right of those before it. Streams of unknown frame and logical
// size are left out. The primary is the display at the origin, else the
// first. Ids are the streams' node ids.
struct FrameSize {
  uint32_t node = 0;
  uint32_t width = 0, height = 0;
};
std::vector<DisplayInfo> displays_of(const std::vector<Stream>& streams,
                                     const std::vector<FrameSize>& frames);

// A point in a stream's own logical coordinates, which the portal's
// absolute pointer motion takes.
struct StreamPoint {
  uint32_t node = 0;
  double x = 0, y = 0;
  friend bool operator==(const StreamPoint&, const StreamPoint&) = default;
};

// The stream whose display holds `p`, and `p` inside it; a point on no
// display goes to the nearest point of the nearest display. Nothing when
// there is no display.
std::optional<StreamPoint> to_stream(GlobalPoint p, const std::vector<DisplayInfo>& displays);

// A cursor position from a stream's metadata (frame pixels) as a global
// point; nothing when the stream is not among the displays.
std::optional<GlobalPoint> from_stream(uint32_t node, int32_t px, int32_t py,
                                       const std::vector<DisplayInfo>& displays);

// The keysyms that type `utf8` on the desktop's layout, one per
// character: line breaks (LF, CR, CR LF) are Return, tab is Tab, every
// other character must be on a key of `layout` (sorted by character, as
// xkb_layout::characters_of gives it). The portal posts keysyms and the
// compositor drops those its layout lacks, so a character without a key
// fails the whole text before anything is typed.
Result<std::vector<uint32_t>> text_keysyms(std::string_view utf8,
                                           const std::vector<xkb_layout::Typed>& layout);

// ---- The restore token ---------------------------------------------------------

// Where the token is kept: $XDG_STATE_HOME/tovra/desktop-portal-token, else
// $HOME/.local/state/tovra/desktop-portal-token. Empty when neither
// variable is set.
std::string token_path();

// The token in `path`; nothing when the file is missing, empty, larger
// than a token can be, or readable by others than its owner (then it is
// not trusted).
std::optional<std::string> read_token(const std::string& path);

// Writes `token` to `path` with mode 0600, creating its directory (0700)
// when missing; the file is replaced whole, never seen half-written.
Result<void> write_token(const std::string& path, std::string_view token);

// ---- Frames ------------------------------------------------------------------

// The pixel layouts the capture accepts, as PipeWire names them (SPA video
// formats: byte order in memory).
enum class PixelLayout { bgrx, bgra, rgbx, rgba };

// Copies a frame of `width` × `height` pixels, rows `stride` bytes apart,
// into RGBA with A 255. `bytes` must hold stride × (height - 1) + width × 4
// bytes; fails otherwise.
Result<RgbaImage> to_rgba(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height,
                          int32_t stride, PixelLayout layout);

}  // namespace tovra::portal
