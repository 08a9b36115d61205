// macOS displays, capture and permission probes through CoreGraphics.

#include "platform/macos/desktop_macos.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace tovra::macos {

using namespace macsdk;

CfRef<CFStringRef> cf_string(const char* utf8) {
  return CfRef<CFStringRef>(CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8));
}

std::optional<std::string> cf_type_to_string(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  auto str = static_cast<CFStringRef>(value);
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8);
  if (size < 0) return std::nullopt;
  std::string out(static_cast<size_t>(size) + 1, '\0');
  if (!CFStringGetCString(str, out.data(), static_cast<CFIndex>(out.size()),
                          kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

namespace {

constexpr uint32_t kMaxDisplays = 32;

// Pixels per point of the display's current mode; 1.0 when unknown.
float display_scale(CGDirectDisplayID id) {
  CGDisplayModeRef mode = CGDisplayCopyDisplayMode(id);
  if (!mode) return 1.0f;
  size_t points = CGDisplayModeGetWidth(mode);
  size_t pixels = CGDisplayModeGetPixelWidth(mode);
  CGDisplayModeRelease(mode);
  if (points == 0 || pixels == 0) return 1.0f;
  return static_cast<float>(static_cast<double>(pixels) / static_cast<double>(points));
}

int32_t to_i32(double v) { return static_cast<int32_t>(std::lround(v)); }
uint32_t to_u32(double v) { return v <= 0 ? 0 : static_cast<uint32_t>(std::lround(v)); }

class MacDesktop final : public DesktopPlatform {
 public:
  std::string_view platform_name() const override { return "macos"; }
  std::optional<std::string> session_refusal() override { return std::nullopt; }
  bool screen_capture_allowed() override { return CGPreflightScreenCaptureAccess(); }
  bool accessibility_trusted() override { return AXIsProcessTrusted() != 0; }

  Result<std::vector<DisplayInfo>> list_displays() override {
    CGDirectDisplayID ids[kMaxDisplays];
    uint32_t count = 0;
    if (CGError err = CGGetActiveDisplayList(kMaxDisplays, ids, &count); err != kCGErrorSuccess) {
      return fail(fmt::format("list active displays: CoreGraphics error {}", err));
    }
    CGDirectDisplayID main = CGMainDisplayID();
    std::vector<DisplayInfo> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count && i < kMaxDisplays; ++i) {
      CGRect b = CGDisplayBounds(ids[i]);
      out.push_back(DisplayInfo{ids[i], to_i32(b.origin.x), to_i32(b.origin.y),
                                to_u32(b.size.width), to_u32(b.size.height), display_scale(ids[i]),
                                ids[i] == main});
    }
    return out;
  }

  Result<RgbaImage> capture_display(const DisplayInfo& display) override {
    CGImageRef image = CGDisplayCreateImage(display.id);
    if (!image) {
      return fail(
          fmt::format("capture display {}: no image (is screen recording allowed?)", display.id));
    }
    size_t w = CGImageGetWidth(image), h = CGImageGetHeight(image);
    RgbaImage out;
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
    out.pixels.assign(w * h * 4, 0);
    // Drawing into a bitmap of our own layout converts whatever the
    // capture's pixel format is into RGBA.
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGContextRef ctx =
        space && w && h
            ? CGBitmapContextCreate(out.pixels.data(), w, h, 8, w * 4, space,
                                    kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big)
            : nullptr;
    if (ctx) {
      CGContextDrawImage(ctx, CGRect{{0, 0}, {double(w), double(h)}}, image);
      CGContextRelease(ctx);
    }
    if (space) CGColorSpaceRelease(space);
    CGImageRelease(image);
    if (!ctx) return fail(fmt::format("capture display {}: cannot convert the image", display.id));
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    return out;
  }

  Result<std::unique_ptr<InputBackend>> create_input() override { return make_input(); }

  std::unique_ptr<AccessibilityReader> accessibility() override {
    return make_accessibility_reader();
  }
};

}  // namespace

std::unique_ptr<DesktopPlatform> make_macos_desktop() { return std::make_unique<MacDesktop>(); }

}  // namespace tovra::macos
