#pragma once

// The macOS desktop, built from the pieces in desktop_macos*.cc. Internal to
// src/platform/macos and its stand-in tests; shared code sees only
// platform/desktop.h.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/desktop.h"
#include "platform/macos/sdk_decls.h"

namespace tovra::macos {

// Owns one Core Foundation object (anything released with CFRelease).
template <class T>
class CfRef {
 public:
  CfRef() = default;
  explicit CfRef(T ref) : ref_(ref) {}
  CfRef(CfRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CfRef& operator=(CfRef&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  ~CfRef() { reset(); }

  T get() const { return ref_; }
  // Gives up ownership without releasing.
  T release() { return std::exchange(ref_, nullptr); }
  explicit operator bool() const { return ref_ != nullptr; }
  void reset() {
    if (ref_) macsdk::CFRelease(reinterpret_cast<macsdk::CFTypeRef>(ref_));
    ref_ = nullptr;
  }

 private:
  T ref_ = nullptr;
};

// A CFString with the text of `utf8`.
CfRef<macsdk::CFStringRef> cf_string(const char* utf8);
// `value` as UTF-8 when it is a string; nothing for other types or a failed
// conversion.
std::optional<std::string> cf_type_to_string(macsdk::CFTypeRef value);

// The macOS virtual key code of a key; for characters, the key that types
// it on the ANSI (US) layout. Nothing for a character with no such key.
std::optional<macsdk::CGKeyCode> key_code(Key key);
// The modifier flag a held key adds to later events (0 for other keys).
macsdk::CGEventFlags modifier_flag(Key key);

// The process name for `pid` (proc_name), when it is valid UTF-8.
std::optional<std::string> process_name_from_pid(int64_t pid);

// The pieces the platform hands out.
Result<std::unique_ptr<InputBackend>> make_input();
std::unique_ptr<AccessibilityReader> make_accessibility_reader();

// The whole desktop; make_desktop_platform() returns this on a Mac.
std::unique_ptr<DesktopPlatform> make_macos_desktop();

}  // namespace tovra::macos
