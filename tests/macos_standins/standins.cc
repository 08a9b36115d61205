#include "standins.h"

#include <fmt/format.h>

#include <cstdarg>
#include <cstring>
#include <set>

using namespace macsdk;

namespace standins {
namespace {

World* g_world = nullptr;

enum class Kind {
  string,
  boolean,
  number,
  element,
  point,
  size,
  event,
  source,
  image,
  space,
  context,
  mode,
  object
};

// Every object the stand-ins hand out.
struct Object {
  Kind kind;
  int refs = 1;
  std::string text;              // string
  bool flag = false;             // boolean
  std::shared_ptr<AxNode> node;  // element
  CGPoint point{};               // point, event location
  CGSize size{};                 // size
  std::string event;             // event description
  std::vector<UniChar> unicode;  // key event text
  int64_t clicks = 0;
  CGEventFlags flags = 0;
  void* data = nullptr;  // context
  size_t width = 0, height = 0, row = 0;
  CGBitmapInfo info = 0;
  uint32_t type = 0;  // mouse event type
  std::string cls;    // objc object class
};

Object class_object(std::string cls) {
  Object o{};
  o.kind = Kind::object;
  o.cls = std::move(cls);
  return o;
}

Object* make(Kind k) {
  ++world().live_objects;
  auto* o = new Object{};
  o->kind = k;
  return o;
}
Object* obj(const void* p) { return const_cast<Object*>(static_cast<const Object*>(p)); }
void release(const void* p) {
  Object* o = obj(p);
  if (--o->refs == 0) {
    --world().live_objects;
    delete o;
  }
}

constexpr CFTypeID kAxValueTypeId = 1000;
CFTypeID type_id(Kind k) {
  if (k == Kind::point || k == Kind::size) return kAxValueTypeId;
  return static_cast<CFTypeID>(k) + 1;
}

std::string utf8(const std::vector<UniChar>& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Object* ax_value_object(const AxValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    Object* o = make(Kind::string);
    o->text = *s;
    return o;
  }
  if (auto* b = std::get_if<bool>(&v)) {
    Object* o = make(Kind::boolean);
    o->flag = *b;
    return o;
  }
  if (std::holds_alternative<double>(v)) return make(Kind::number);
  if (auto* n = std::get_if<std::shared_ptr<AxNode>>(&v)) {
    Object* o = make(Kind::element);
    o->node = *n;
    return o;
  }
  if (auto* p = std::get_if<CGPoint>(&v)) {
    Object* o = make(Kind::point);
    o->point = *p;
    return o;
  }
  Object* o = make(Kind::size);
  o->size = std::get<CGSize>(v);
  return o;
}

const char* button_word(CGEventType t) {
  switch (t) {
    case kCGEventLeftMouseDown:
      return "left_down";
    case kCGEventLeftMouseUp:
      return "left_up";
    case kCGEventRightMouseDown:
      return "right_down";
    case kCGEventRightMouseUp:
      return "right_up";
    case kCGEventOtherMouseDown:
      return "other_down";
    case kCGEventOtherMouseUp:
      return "other_up";
    case kCGEventMouseMoved:
      return "moved";
    case kCGEventLeftMouseDragged:
      return "left_dragged";
    case kCGEventRightMouseDragged:
      return "right_dragged";
    case kCGEventOtherMouseDragged:
      return "other_dragged";
    default:
      return "?";
  }
}

}  // namespace

World& world() { return *g_world; }
void reset_world() {
  delete g_world;
  g_world = new World{};
}

}  // namespace standins

using standins::Kind;
using standins::make;
using standins::obj;
using standins::world;

extern "C" {

// ---- CoreFoundation ----
void CFRelease(CFTypeRef cf) { standins::release(cf); }
CFTypeID CFGetTypeID(CFTypeRef cf) { return standins::type_id(obj(cf)->kind); }
CFTypeID CFStringGetTypeID(void) { return standins::type_id(Kind::string); }
CFTypeID CFBooleanGetTypeID(void) { return standins::type_id(Kind::boolean); }
Boolean CFBooleanGetValue(CFBooleanRef b) { return obj(b)->flag; }
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* s, CFStringEncoding) {
  auto* o = make(Kind::string);
  o->text = s;
  return reinterpret_cast<CFStringRef>(o);
}
CFIndex CFStringGetLength(CFStringRef s) { return static_cast<CFIndex>(obj(s)->text.size()); }
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) { return length * 3; }
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding) {
  const std::string& t = obj(s)->text;
  if (static_cast<CFIndex>(t.size()) + 1 > size) return 0;
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return 1;
}

// ---- Displays and capture ----
CGError CGGetActiveDisplayList(uint32_t max, CGDirectDisplayID* ids, uint32_t* count) {
  if (world().list_error) return world().list_error;
  uint32_t n = 0;
  for (const auto& d : world().displays) {
    if (n < max) ids[n++] = d.id;
  }
  *count = n;
  return 0;
}
CGDirectDisplayID CGMainDisplayID(void) { return world().main_display; }
static const standins::Display* find_display(CGDirectDisplayID id) {
  for (const auto& d : world().displays) {
    if (d.id == id) return &d;
  }
  return nullptr;
}
CGRect CGDisplayBounds(CGDirectDisplayID id) {
  auto* d = find_display(id);
  return d ? d->bounds : CGRect{};
}
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID id) {
  auto* d = find_display(id);
  if (!d || d->mode_width == 0) return nullptr;
  auto* o = make(Kind::mode);
  o->width = d->mode_width;
  o->height = d->mode_pixel_width;
  return reinterpret_cast<CGDisplayModeRef>(o);
}
size_t CGDisplayModeGetWidth(CGDisplayModeRef m) { return obj(m)->width; }
size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef m) { return obj(m)->height; }
void CGDisplayModeRelease(CGDisplayModeRef m) { standins::release(m); }
CGImageRef CGDisplayCreateImage(CGDirectDisplayID) {
  if (world().image_width == 0) return nullptr;
  auto* o = make(Kind::image);
  o->width = world().image_width;
  o->height = world().image_height;
  return reinterpret_cast<CGImageRef>(o);
}
size_t CGImageGetWidth(CGImageRef i) { return obj(i)->width; }
size_t CGImageGetHeight(CGImageRef i) { return obj(i)->height; }
void CGImageRelease(CGImageRef i) { standins::release(i); }
CGColorSpaceRef CGColorSpaceCreateDeviceRGB(void) {
  return reinterpret_cast<CGColorSpaceRef>(make(Kind::space));
}
void CGColorSpaceRelease(CGColorSpaceRef s) { standins::release(s); }
CGContextRef CGBitmapContextCreate(void* data, size_t w, size_t h, size_t bits, size_t row,
                                   CGColorSpaceRef, CGBitmapInfo info) {
  if (bits != 8) return nullptr;
  auto* o = make(Kind::context);
  o->data = data;
  o->width = w;
  o->height = h;
  o->row = row;
  o->info = info;
  return reinterpret_cast<CGContextRef>(o);
}
// Paints the world's colour in the byte order the context asked for.
void CGContextDrawImage(CGContextRef c, CGRect, CGImageRef) {
  auto* o = obj(c);
  bool rgba = o->info == (kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big);
  auto* bytes = static_cast<uint8_t*>(o->data);
  const uint8_t* rgb = world().image_rgb;
  for (size_t y = 0; y < o->height; ++y) {
    for (size_t x = 0; x < o->width; ++x) {
      uint8_t* p = bytes + y * o->row + x * 4;
      if (rgba) {
        p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
      } else {
        p[0] = rgb[2], p[1] = rgb[1], p[2] = rgb[0], p[3] = 255;
      }
    }
  }
}
void CGContextRelease(CGContextRef c) { standins::release(c); }
bool CGPreflightScreenCaptureAccess(void) { return world().screen_capture_access; }

// ---- Events ----
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID) {
  if (world().event_source_fails) return nullptr;
  return reinterpret_cast<CGEventSourceRef>(make(Kind::source));
}
bool CGEventSourceButtonState(CGEventSourceStateID, CGMouseButton b) {
  return b < 3 && world().buttons[b];
}
CGEventRef CGEventCreate(CGEventSourceRef) {
  auto* o = make(Kind::event);
  o->point = world().mouse;
  o->event = "null";
  return reinterpret_cast<CGEventRef>(o);
}
CGPoint CGEventGetLocation(CGEventRef e) { return obj(e)->point; }
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType type, CGPoint at, CGMouseButton) {
  auto* o = make(Kind::event);
  o->event = standins::button_word(type);
  o->point = at;
  o->type = type;
  return reinterpret_cast<CGEventRef>(o);
}
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode key, bool down) {
  auto* o = make(Kind::event);
  o->event = fmt::format("{} {:#04x}", down ? "key_down" : "key_up", key);
  return reinterpret_cast<CGEventRef>(o);
}
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef, CGScrollEventUnit unit, uint32_t count,
                                         int32_t wheel1, ...) {
  auto* o = make(Kind::event);
  o->event = fmt::format("scroll unit {} wheel1 {}", static_cast<int>(unit), wheel1);
  if (count > 1) {
    va_list args;
    va_start(args, wheel1);
    o->event += fmt::format(" wheel2 {}", va_arg(args, int32_t));
    va_end(args);
  }
  return reinterpret_cast<CGEventRef>(o);
}
void CGEventKeyboardSetUnicodeString(CGEventRef e, UniCharCount n, const UniChar* s) {
  obj(e)->unicode.assign(s, s + n);
}
void CGEventSetIntegerValueField(CGEventRef e, CGEventField f, int64_t v) {
  if (f == kCGMouseEventClickState) obj(e)->clicks = v;
}
void CGEventSetFlags(CGEventRef e, CGEventFlags f) { obj(e)->flags = f; }
// Records the event and moves the world's pointer and buttons as the
// window server would.
void CGEventPost(CGEventTapLocation, CGEventRef e) {
  auto* o = obj(e);
  std::string line = o->event;
  auto type = static_cast<CGEventType>(o->type);
  if (line.starts_with("key_")) {
    if (!o->unicode.empty()) line += " text \"" + standins::utf8(o->unicode) + "\"";
    line += fmt::format(" flags {:#x}", o->flags);
  } else if (!line.starts_with("scroll")) {
    line += fmt::format(" ({}, {})", o->point.x, o->point.y);
    if (o->clicks) line += fmt::format(" clicks {}", o->clicks);
    world().mouse = o->point;
    int b = type <= 2 ? 0 : type <= 4 ? 1 : 2;
    if (type == kCGEventLeftMouseDown || type == kCGEventRightMouseDown ||
        type == kCGEventOtherMouseDown) {
      world().buttons[b] = true;
    }
    if (type == kCGEventLeftMouseUp || type == kCGEventRightMouseUp ||
        type == kCGEventOtherMouseUp) {
      world().buttons[b] = false;
    }
  }
  world().posted.push_back(line);
}

// ---- Accessibility ----
Boolean AXIsProcessTrusted(void) { return world().trusted; }
AXUIElementRef AXUIElementCreateSystemWide(void) {
  if (world().system_wide_fails) return nullptr;
  auto* o = make(Kind::element);
  o->node = world().system_wide;
  return reinterpret_cast<AXUIElementRef>(o);
}
AXError AXUIElementCopyAttributeValue(AXUIElementRef e, CFStringRef attr, CFTypeRef* value) {
  ++world().ax_reads;
  const auto& attrs = obj(e)->node->attributes;
  auto it = attrs.find(obj(attr)->text);
  if (it == attrs.end()) return -25212;  // no value
  *value = standins::ax_value_object(it->second);
  return 0;
}
AXError AXUIElementGetPid(AXUIElementRef e, int32_t* pid) {
  auto& p = obj(e)->node->pid;
  if (!p) return -25200;
  *pid = *p;
  return 0;
}
AXError AXUIElementSetMessagingTimeout(AXUIElementRef e, float seconds) {
  if (obj(e)->node == world().system_wide) world().messaging_timeout = seconds;
  return 0;
}
CFTypeID AXUIElementGetTypeID(void) { return standins::type_id(Kind::element); }
CFTypeID AXValueGetTypeID(void) { return standins::type_id(Kind::point); }
AXValueType AXValueGetType(AXValueRef v) {
  return obj(v)->kind == Kind::point ? kAXValueCGPointType : kAXValueCGSizeType;
}
Boolean AXValueGetValue(AXValueRef v, AXValueType type, void* out) {
  auto* o = obj(v);
  if (type == kAXValueCGPointType && o->kind == Kind::point) {
    std::memcpy(out, &o->point, sizeof(CGPoint));
    return 1;
  }
  if (type == kAXValueCGSizeType && o->kind == Kind::size) {
    std::memcpy(out, &o->size, sizeof(CGSize));
    return 1;
  }
  return 0;
}

// ---- libproc ----
int proc_name(int pid, void* buffer, uint32_t size) {
  auto it = world().process_names.find(pid);
  if (it == world().process_names.end() || size == 0) return 0;
  size_t n = std::min<size_t>(it->second.size(), size - 1);
  std::memcpy(buffer, it->second.data(), n);
  static_cast<char*>(buffer)[n] = 0;
  return static_cast<int>(n);
}

// ---- Objective-C runtime ----
id objc_getClass(const char* name) {
  static std::map<std::string, standins::Object> classes;
  auto it = classes.try_emplace(name, standins::class_object(std::string("class ") + name)).first;
  return reinterpret_cast<id>(&it->second);
}
SEL sel_registerName(const char* name) {
  static std::set<std::string> names;
  return reinterpret_cast<SEL>(names.insert(name).first->c_str());
}

}  // extern "C"

// The runtime's one entry point, called through casts to each method's type;
// every method used takes no argument and returns a pointer or an integer.
extern "C" void* standin_msg_send(void* self, const char* sel) __asm__("objc_msgSend");
extern "C" void* standin_msg_send(void* self, const char* sel) {
  static standins::Object workspace = standins::class_object("NSWorkspace");
  static standins::Object app = standins::class_object("NSRunningApplication");
  static standins::Object pool = standins::class_object("NSAutoreleasePool");
  // Autoreleased strings live until the pool drains.
  static std::vector<void*> autoreleased;
  std::string s = sel;
  auto* o = obj(self);
  if (o->cls == "class NSAutoreleasePool" && s == "alloc") return &pool;
  if (o == &pool && s == "init") {
    ++world().open_pools;
    return &pool;
  }
  if (o == &pool && s == "drain") {
    --world().open_pools;
    for (void* p : autoreleased) standins::release(p);
    autoreleased.clear();
    return nullptr;
  }
  if (o->cls == "class NSWorkspace" && s == "sharedWorkspace") return &workspace;
  if (o == &workspace && s == "frontmostApplication") {
    return world().frontmost ? &app : nullptr;
  }
  if (o == &app && s == "processIdentifier") {
    return reinterpret_cast<void*>(static_cast<intptr_t>(world().frontmost->pid));
  }
  if (o == &app && (s == "localizedName" || s == "bundleIdentifier")) {
    auto& text = s == "localizedName" ? world().frontmost->localized_name
                                      : world().frontmost->bundle_identifier;
    if (!text) return nullptr;
    auto* str = make(Kind::string);
    str->text = *text;
    autoreleased.push_back(str);
    return str;
  }
  return nullptr;
}
