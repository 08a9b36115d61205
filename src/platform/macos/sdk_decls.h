#pragma once

// The few macOS types and C functions the desktop code calls, declared here
// from their documented signatures so that the files in this directory
// compile without the system's framework headers. On a Mac they link to
// CoreFoundation, CoreGraphics, ApplicationServices, libproc and the
// Objective-C runtime; on Linux the macos_standins test target links them to
// stand-ins that tests drive (tests/macos_standins/).
//
// Only what is used is declared. Types are those of the 64-bit ABI (CGFloat
// is double; Boolean is an unsigned char; CFIndex is a signed long).
// Nothing here may be included by a header that shared code includes.

#include <cstddef>
#include <cstdint>

namespace macsdk {

// ---- CoreFoundation -------------------------------------------------------

using Boolean = unsigned char;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = uint32_t;
using UniChar = uint16_t;
using UniCharCount = unsigned long;

using CFTypeRef = const void*;
using CFAllocatorRef = const struct OpaqueAllocator*;
using CFStringRef = const struct OpaqueString*;
using CFBooleanRef = const struct OpaqueBoolean*;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// ---- CoreGraphics -----------------------------------------------------------

using CGFloat = double;
struct CGPoint {
  CGFloat x, y;
};
struct CGSize {
  CGFloat width, height;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};

using CGError = int32_t;
using CGDirectDisplayID = uint32_t;
using CGDisplayModeRef = struct OpaqueDisplayMode*;
using CGImageRef = struct OpaqueImage*;
using CGColorSpaceRef = struct OpaqueColorSpace*;
using CGContextRef = struct OpaqueContext*;
using CGEventRef = struct OpaqueEvent*;
using CGEventSourceRef = struct OpaqueEventSource*;
using CGKeyCode = uint16_t;
using CGEventFlags = uint64_t;
using CGBitmapInfo = uint32_t;

inline constexpr CGError kCGErrorSuccess = 0;

enum CGEventType : uint32_t {
  kCGEventLeftMouseDown = 1,
  kCGEventLeftMouseUp = 2,
  kCGEventRightMouseDown = 3,
  kCGEventRightMouseUp = 4,
  kCGEventMouseMoved = 5,
  kCGEventLeftMouseDragged = 6,
  kCGEventRightMouseDragged = 7,
  kCGEventKeyDown = 10,
  kCGEventKeyUp = 11,
  kCGEventScrollWheel = 22,
  kCGEventOtherMouseDown = 25,
  kCGEventOtherMouseUp = 26,
  kCGEventOtherMouseDragged = 27,
};

enum CGMouseButton : uint32_t {
  kCGMouseButtonLeft = 0,
  kCGMouseButtonRight = 1,
  kCGMouseButtonCenter = 2,
};

enum CGEventTapLocation : uint32_t { kCGHIDEventTap = 0 };

enum CGEventSourceStateID : int32_t {
  kCGEventSourceStateCombinedSessionState = 0,
  kCGEventSourceStateHIDSystemState = 1,
};

enum CGScrollEventUnit : uint32_t { kCGScrollEventUnitLine = 1 };

enum CGEventField : uint32_t { kCGMouseEventClickState = 1 };

inline constexpr CGEventFlags kCGEventFlagMaskAlphaShift = 0x00010000;
inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x00020000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x00040000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x00080000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x00100000;

inline constexpr CGBitmapInfo kCGImageAlphaPremultipliedLast = 1;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Big = 4u << 12;

// ---- Accessibility ------------------------------------------------------------

using AXError = int32_t;
using AXUIElementRef = const struct OpaqueAXUIElement*;
using AXValueRef = const struct OpaqueAXValue*;
enum AXValueType : uint32_t { kAXValueCGPointType = 1, kAXValueCGSizeType = 2 };
inline constexpr AXError kAXErrorSuccess = 0;

// ---- Objective-C runtime --------------------------------------------------------

using id = struct OpaqueObject*;
using SEL = const struct OpaqueSelector*;

extern "C" {

// CoreFoundation
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef boolean);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* c_str,
                                      CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef str);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding);

// CoreGraphics: displays and capture
CGError CGGetActiveDisplayList(uint32_t max_displays, CGDirectDisplayID* active_displays,
                               uint32_t* display_count);
CGDirectDisplayID CGMainDisplayID(void);
CGRect CGDisplayBounds(CGDirectDisplayID display);
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
size_t CGDisplayModeGetWidth(CGDisplayModeRef mode);
size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode);
void CGDisplayModeRelease(CGDisplayModeRef mode);
CGImageRef CGDisplayCreateImage(CGDirectDisplayID display);
size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetHeight(CGImageRef image);
void CGImageRelease(CGImageRef image);
CGColorSpaceRef CGColorSpaceCreateDeviceRGB(void);
void CGColorSpaceRelease(CGColorSpaceRef space);
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height,
                                   size_t bits_per_component, size_t bytes_per_row,
                                   CGColorSpaceRef space, CGBitmapInfo bitmap_info);
void CGContextDrawImage(CGContextRef context, CGRect rect, CGImageRef image);
void CGContextRelease(CGContextRef context);
bool CGPreflightScreenCaptureAccess(void);

// CoreGraphics: events
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state);
bool CGEventSourceButtonState(CGEventSourceStateID state, CGMouseButton button);
CGEventRef CGEventCreate(CGEventSourceRef source);
CGPoint CGEventGetLocation(CGEventRef event);
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType type,
                                   CGPoint mouse_cursor_position, CGMouseButton button);
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key,
                                      bool key_down);
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                         uint32_t wheel_count, int32_t wheel1, ...);
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount length,
                                     const UniChar* unicode_string);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

// ApplicationServices: accessibility
Boolean AXIsProcessTrusted(void);
AXUIElementRef AXUIElementCreateSystemWide(void);
AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                      CFTypeRef* value);
AXError AXUIElementGetPid(AXUIElementRef element, int32_t* pid);
AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeout_seconds);
CFTypeID AXUIElementGetTypeID(void);
CFTypeID AXValueGetTypeID(void);
AXValueType AXValueGetType(AXValueRef value);
Boolean AXValueGetValue(AXValueRef value, AXValueType type, void* value_ptr);

// libproc
int proc_name(int pid, void* buffer, uint32_t buffer_size);

// Objective-C runtime. objc_msgSend is called through a cast to the
// method's own function type, never through this declaration.
id objc_getClass(const char* name);
SEL sel_registerName(const char* name);
void objc_msgSend(void);

}  // extern "C"

}  // namespace macsdk
