#pragma once

// Private to the X11 desktop (src/platform/linux/desktop_x11*.cc): the
// Xlib headers define macros such as Status, None and Bool, so nothing
// outside these files may include this header.
//
// The X libraries are opened with dlopen on first use, not linked: most
// runs never touch the desktop, and every library linked is loaded (with
// its own dependencies) at the start of every command.

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovra::x11 {

// The functions used, bound from libX11, libXext, libXtst and libXrandr.
// Filled once per process and immutable afterwards: any thread may call
// through it.
struct Lib {
#define TOVRA_X11_FN(name) decltype(&::name) name = nullptr
  TOVRA_X11_FN(XInitThreads);
  TOVRA_X11_FN(XOpenDisplay);
  TOVRA_X11_FN(XCloseDisplay);
  TOVRA_X11_FN(XSetErrorHandler);
  TOVRA_X11_FN(XSetIOErrorHandler);
  TOVRA_X11_FN(XSync);
  TOVRA_X11_FN(XFlush);
  TOVRA_X11_FN(XFree);
  TOVRA_X11_FN(XGetImage);
  TOVRA_X11_FN(XQueryPointer);
  TOVRA_X11_FN(XWarpPointer);
  TOVRA_X11_FN(XInternAtom);
  TOVRA_X11_FN(XGetAtomName);
  TOVRA_X11_FN(XGetWindowProperty);
  TOVRA_X11_FN(XGetGeometry);
  TOVRA_X11_FN(XTranslateCoordinates);
  TOVRA_X11_FN(XGetClassHint);
  TOVRA_X11_FN(XFetchName);
  TOVRA_X11_FN(XKeysymToKeycode);
  TOVRA_X11_FN(XGetKeyboardMapping);
  TOVRA_X11_FN(XChangeKeyboardMapping);
  TOVRA_X11_FN(XDisplayKeycodes);
  TOVRA_X11_FN(XQueryExtension);
  TOVRA_X11_FN(XkbGetMap);
  TOVRA_X11_FN(XkbChangeMap);
  TOVRA_X11_FN(XkbFreeKeyboard);
  TOVRA_X11_FN(XkbChangeTypesOfKey);
  TOVRA_X11_FN(XkbResizeKeySyms);
  TOVRA_X11_FN(XkbAllocServerMap);
  TOVRA_X11_FN(XShmQueryExtension);
  TOVRA_X11_FN(XShmCreateImage);
  TOVRA_X11_FN(XShmAttach);
  TOVRA_X11_FN(XShmDetach);
  TOVRA_X11_FN(XShmGetImage);
  TOVRA_X11_FN(XTestQueryExtension);
  TOVRA_X11_FN(XTestFakeMotionEvent);
  TOVRA_X11_FN(XTestFakeButtonEvent);
  TOVRA_X11_FN(XTestFakeKeyEvent);
  TOVRA_X11_FN(XRRQueryExtension);
  TOVRA_X11_FN(XRRGetMonitors);
  TOVRA_X11_FN(XRRFreeMonitors);
#undef TOVRA_X11_FN
  // libX11 1.7 and later: lets a lost connection fail the call instead of
  // ending the process. Null on older libraries.
  decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler = nullptr;
  // libXRes, when installed: the process behind a window that does not
  // name it (_NET_WM_PID). Null otherwise.
  decltype(&::XResQueryClientIds) XResQueryClientIds = nullptr;
  decltype(&::XResGetClientPid) XResGetClientPid = nullptr;
  decltype(&::XResClientIdsDestroy) XResClientIdsDestroy = nullptr;
};

// The bound functions, or why they could not be loaded ("cannot load
// libX11.so.6: ..."). Loads once; later calls return the same answer.
Result<const Lib*> lib();

// One connection to the X server named by $DISPLAY, owned by one thread at
// a time. Protocol errors are caught (never fatal): `trap` clears the
// record, `caught` waits for the server and returns the first error since.
// Once a call has found the server gone, libX11 leaves the display locked
// to the thread that found it: any later call from another thread, closing
// included, waits forever. So a lost connection is dropped by that thread.
class Connection {
 public:
  // "DISPLAY is not set", "cannot open display :3", or lib()'s error.
  static Result<std::shared_ptr<Connection>> open();
  // The same through `lib`, a copy of lib()'s table that must outlive the
  // connection: tests wrap a function to see what the library is given.
  static Result<std::shared_ptr<Connection>> open(const Lib& lib);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Lib& x() const { return *lib_; }
  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  const std::string& name() const { return name_; }
  Atom atom(const char* name) const { return lib_->XInternAtom(display_, name, False); }

  // Whether the server was found gone. Only the thread that found it may
  // use the connection again (to close it).
  bool is_lost() const { return lost_; }

  void trap();
  // The X error code of the first failed request since trap(), 0 for
  // none, or kLost once the connection to the server is gone.
  int caught();
  static constexpr int kLost = -1;

  // "{step}: X error {code}", or "{step}: lost the connection to the X
  // server" for kLost.
  static std::string failure(std::string_view step, int code);

 private:
  Connection(const Lib* lib, Display* display, std::string name)
      : lib_(lib), display_(display), name_(std::move(name)) {}
  static void lost(Display*, void* self);
  const Lib* lib_;
  Display* display_;
  std::string name_;
  bool lost_ = false;  // set by Xlib's exit handler, on the thread using the connection
};

}  // namespace tovra::x11
