#include "platform/linux/desktop_x11_lib.h"

#include <cstdlib>
#include <mutex>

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

// Xlib's own report of a lost connection would go to the runner's
// terminal; the failing call says enough (Connection::lost).
int quiet_io_error(Display*) { return 0; }

struct Loaded {
  Lib lib;
  std::string error;
  // Kept open for the life of the process: the pointers in `lib` point
  // into them.
  std::unique_ptr<SharedLibrary> x11, xext, xtst, xrandr, xres;
};

template <class F>
bool bind_symbol(const SharedLibrary& from, F*& fn, const char* symbol, std::string& error) {
  if (!error.empty()) return false;
  auto bound = from.bind(fn, symbol);
  if (!bound) error = bound.error();
  return bool(bound);
}

Loaded load() {
  Loaded l;
  auto open = [&](const char* name) -> std::unique_ptr<SharedLibrary> {
    if (!l.error.empty()) return nullptr;
    auto opened = SharedLibrary::open(name);
    if (!opened) {
      l.error = opened.error();
      return nullptr;
    }
    return std::make_unique<SharedLibrary>(std::move(*opened));
  };
  l.x11 = open("libX11.so.6");
  l.xext = open("libXext.so.6");
  l.xtst = open("libXtst.so.6");
  l.xrandr = open("libXrandr.so.2");
  if (!l.error.empty()) return l;
  Lib& x = l.lib;
  std::string& e = l.error;
#define X11(name) bind_symbol(*l.x11, x.name, #name, e)
#define XEXT(name) bind_symbol(*l.xext, x.name, #name, e)
#define XTST(name) bind_symbol(*l.xtst, x.name, #name, e)
#define XRANDR(name) bind_symbol(*l.xrandr, x.name, #name, e)
  X11(XInitThreads), X11(XOpenDisplay), X11(XCloseDisplay), X11(XSetErrorHandler),
      X11(XSetIOErrorHandler), X11(XSync), X11(XFlush), X11(XFree), X11(XGetImage),
      X11(XQueryPointer), X11(XInternAtom), X11(XGetAtomName), X11(XGetWindowProperty),
      X11(XGetGeometry), X11(XTranslateCoordinates), X11(XGetClassHint), X11(XFetchName),
      X11(XKeysymToKeycode), X11(XGetKeyboardMapping), X11(XChangeKeyboardMapping),
      X11(XDisplayKeycodes), X11(XQueryExtension);
  XEXT(XShmQueryExtension), XEXT(XShmCreateImage), XEXT(XShmAttach), XEXT(XShmDetach),
      XEXT(XShmGetImage);
  XTST(XTestQueryExtension), XTST(XTestFakeMotionEvent), XTST(XTestFakeButtonEvent),
      XTST(XTestFakeKeyEvent);
  XRANDR(XRRQueryExtension), XRANDR(XRRGetMonitors), XRANDR(XRRFreeMonitors);
#undef X11
#undef XEXT
#undef XTST
#undef XRANDR
  if (!e.empty()) return l;
  std::string optional_error;
  bind_symbol(*l.x11, x.XSetIOErrorExitHandler, "XSetIOErrorExitHandler", optional_error);
  if (auto xres = SharedLibrary::open("libXRes.so.1")) {
    l.xres = std::make_unique<SharedLibrary>(std::move(*xres));
    std::string xres_error;
    if (!(bind_symbol(*l.xres, x.XResQueryClientIds, "XResQueryClientIds", xres_error) &&
          bind_symbol(*l.xres, x.XResGetClientPid, "XResGetClientPid", xres_error) &&
          bind_symbol(*l.xres, x.XResClientIdsDestroy, "XResClientIdsDestroy", xres_error))) {
      x.XResQueryClientIds = nullptr;
    }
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

Result<std::shared_ptr<Connection>> Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fail("DISPLAY is not set");
  auto x = lib();
  if (!x) return fail(std::move(x.error()));
  Display* display = (*x)->XOpenDisplay(name);
  if (display == nullptr) return fail(std::string("cannot open display ") + name);
  std::shared_ptr<Connection> c(new Connection(*x, display, name));
  if ((*x)->XSetIOErrorExitHandler != nullptr) {
    (*x)->XSetIOErrorExitHandler(display, &Connection::lost, c.get());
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
