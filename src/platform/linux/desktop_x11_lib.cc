#include "platform/linux/desktop_x11_lib.h"

#include <csetjmp>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/posix/shared_library.h"

namespace tovra::x11 {
namespace {

// Protocol errors land here instead of in Xlib's default handler, which
// ends the process. Each connection is used by one thread at a time, and
// Xlib reports an error on the thread that waits for the reply.
thread_local int t_error_code = 0;

int record_error(Display*, XErrorEvent* event) {
  if (t_error_code == 0) t_error_code = event->error_code;
  return 0;
}

// Set while this thread is inside XOpenDisplay (open_display).
thread_local std::jmp_buf* t_opening = nullptr;
thread_local Display* t_lost_while_opening = nullptr;

// Xlib's own report of a lost connection would go to the runner's
// terminal; the failing call says enough (Connection::lost). A server lost
// while XOpenDisplay still runs its own requests would end the process:
// the display's exit handler cannot be set before XOpenDisplay returns, and
// the default one exits. So XOpenDisplay is left from here instead, by a
// jump out of the handler (which Xlib's handlers may do); only libX11's C
// frames lie between.
int quiet_io_error(Display* display) {
  if (t_opening != nullptr) {
    t_lost_while_opening = display;
    std::longjmp(*t_opening, 1);
  }
  return 0;
}

void ignore_lost(Display*, void*) {}

// XOpenDisplay, or null when it fails or the server goes away meanwhile.
// No object with a destructor is alive here when the jump lands.
Display* open_display(const Lib& x, const char* name) {
  std::jmp_buf opening;
  if (setjmp(opening) != 0) {
    t_opening = nullptr;
    Display* lost = std::exchange(t_lost_while_opening, nullptr);
    // The display is locked to this thread and marked broken, so closing
    // it here sends nothing; the handler keeps its close from exiting. But
    // closing frees each screen's default GC, and the server may have gone
    // before those were made: such a display is kept, never used again.
    bool whole = true;
    for (int i = 0; i < ScreenCount(lost); ++i) {
      whole = whole && ScreenOfDisplay(lost, i)->default_gc != nullptr;
    }
    if (whole) {
      x.XSetIOErrorExitHandler(lost, ignore_lost, nullptr);
      x.XCloseDisplay(lost);
    } else {
      static std::mutex kept_mutex;
      static auto* kept = new std::vector<Display*>;
      std::lock_guard lock(kept_mutex);
      kept->push_back(lost);
    }
    return nullptr;
  }
  t_opening = &opening;
  Display* display = x.XOpenDisplay(name);
  t_opening = nullptr;
  return display;
}

struct Loaded {
  Lib lib;
  std::string error;
  // Kept open for the life of the process: the pointers in `lib` point
  // into them.
  std::unique_ptr<SharedLibrary> x11, xext, xtst, xrandr, xres;
};

Loaded load() {
  Loaded l;
  auto open = [&](SystemLibrary which) -> std::unique_ptr<SharedLibrary> {
    if (!l.error.empty()) return nullptr;
    auto opened = SharedLibrary::open(which);
    if (!opened) {
      l.error = opened.error();
      return nullptr;
    }
    return std::make_unique<SharedLibrary>(std::move(*opened));
  };
  l.x11 = open(SystemLibrary::x11);
  l.xext = open(SystemLibrary::xext);
  l.xtst = open(SystemLibrary::xtst);
  l.xrandr = open(SystemLibrary::xrandr);
  if (!l.error.empty()) return l;
  Lib& x = l.lib;
  SymbolBinder x11(*l.x11), xext(*l.xext), xtst(*l.xtst), xrandr(*l.xrandr);
#define X11(name) x11(x.name, #name)
#define XEXT(name) xext(x.name, #name)
#define XTST(name) xtst(x.name, #name)
#define XRANDR(name) xrandr(x.name, #name)
  X11(XInitThreads), X11(XOpenDisplay), X11(XCloseDisplay), X11(XSetErrorHandler),
      X11(XSetIOErrorHandler), X11(XSync), X11(XFlush), X11(XFree), X11(XGetImage),
      X11(XQueryPointer), X11(XWarpPointer), X11(XInternAtom), X11(XGetAtomName),
      X11(XGetWindowProperty), X11(XGetGeometry), X11(XTranslateCoordinates), X11(XGetClassHint),
      X11(XFetchName), X11(XKeysymToKeycode), X11(XGetKeyboardMapping), X11(XChangeKeyboardMapping),
      X11(XDisplayKeycodes), X11(XQueryExtension), X11(XkbGetMap), X11(XkbChangeMap),
      X11(XkbFreeKeyboard), X11(XkbChangeTypesOfKey), X11(XkbResizeKeySyms), X11(XkbAllocServerMap);
  XEXT(XShmQueryExtension), XEXT(XShmCreateImage), XEXT(XShmAttach), XEXT(XShmDetach),
      XEXT(XShmGetImage);
  XTST(XTestQueryExtension), XTST(XTestFakeMotionEvent), XTST(XTestFakeButtonEvent),
      XTST(XTestFakeKeyEvent);
  XRANDR(XRRQueryExtension), XRANDR(XRRGetMonitors), XRANDR(XRRFreeMonitors);
#undef X11
#undef XEXT
#undef XTST
#undef XRANDR
  for (const SymbolBinder* b : {&x11, &xext, &xtst, &xrandr}) {
    if (!b->ok()) {
      l.error = b->error();
      return l;
    }
  }
  // Optional: older libX11 lacks it, and libXRes may not be installed.
  SymbolBinder(*l.x11)(x.XSetIOErrorExitHandler, "XSetIOErrorExitHandler");
  if (auto xres = SharedLibrary::open(SystemLibrary::xres)) {
    l.xres = std::make_unique<SharedLibrary>(std::move(*xres));
    SymbolBinder bind(*l.xres);
    bind(x.XResQueryClientIds, "XResQueryClientIds")(x.XResGetClientPid, "XResGetClientPid")(
        x.XResClientIdsDestroy, "XResClientIdsDestroy");
    if (!bind.ok()) x.XResQueryClientIds = nullptr;
  }
  // Before any other Xlib call: connections are used from several threads.
  x.XInitThreads();
  x.XSetErrorHandler(record_error);
  if (x.XSetIOErrorExitHandler != nullptr) x.XSetIOErrorHandler(quiet_io_error);
  return l;
}

}  // namespace

Result<const Lib*> lib() {
  // Never unloaded: objects destroyed at exit (a desktop kept in a static)
  // still call through these pointers.
  static const Loaded* loaded = new Loaded(load());
  if (!loaded->error.empty()) return fail(loaded->error);
  return &loaded->lib;
}

namespace {

Result<const char*> display_name() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fail("DISPLAY is not set");
  return name;
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::open() {
  if (auto name = display_name(); !name) return fail(std::move(name.error()));
  auto x = lib();
  if (!x) return fail(std::move(x.error()));
  return open(**x);
}

Result<std::shared_ptr<Connection>> Connection::open(const Lib& x) {
  auto name = display_name();
  if (!name) return fail(std::move(name.error()));
  Display* display =
      x.XSetIOErrorExitHandler != nullptr ? open_display(x, *name) : x.XOpenDisplay(*name);
  if (display == nullptr) return fail(std::string("cannot open display ") + *name);
  std::shared_ptr<Connection> c(new Connection(&x, display, *name));
  if (x.XSetIOErrorExitHandler != nullptr) {
    x.XSetIOErrorExitHandler(display, &Connection::lost, c.get());
  }
  return c;
}

// Called when the connection to the server is lost. Returning, instead of
// Xlib's default exit(), leaves the display marked broken: the calls in
// progress fail and the action reports it.
void Connection::lost(Display*, void* self) { static_cast<Connection*>(self)->lost_ = true; }

std::string Connection::failure(std::string_view step, int code) {
  if (code == kLost) return std::string(step) + ": lost the connection to the X server";
  return std::string(step) + ": X error " + std::to_string(code);
}

Connection::~Connection() { lib_->XCloseDisplay(display_); }

void Connection::trap() {
  if (!lost_) lib_->XSync(display_, False);
  t_error_code = 0;
}

int Connection::caught() {
  if (!lost_) lib_->XSync(display_, False);
  const int code = std::exchange(t_error_code, 0);
  return lost_ ? kLost : code;
}

}  // namespace tovra::x11
