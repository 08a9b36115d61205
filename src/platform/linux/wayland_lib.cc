#include "platform/linux/wayland_lib.h"

#include <poll.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/posix/shared_library.h"
// Every interface this process speaks, for the forwarding of requests below.
#include "virtual-keyboard-unstable-v1-client.h"
#include "wayland-client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"
// One of its requests names an argument "namespace", a C++ keyword.
#define namespace namespace_
#include "wlr-layer-shell-unstable-v1-client.h"
#undef namespace
#include "wlr-screencopy-unstable-v1-client.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"
#include "xdg-output-unstable-v1-client.h"
#include "xdg-shell-client.h"

namespace tovra::wayland {
namespace {

struct Functions {
#define TOVRA_WL_FN(name) decltype(&::name) name = nullptr
  TOVRA_WL_FN(wl_proxy_marshal_array_flags);
  TOVRA_WL_FN(wl_proxy_add_listener);
  TOVRA_WL_FN(wl_proxy_destroy);
  TOVRA_WL_FN(wl_proxy_get_version);
  TOVRA_WL_FN(wl_proxy_set_user_data);
  TOVRA_WL_FN(wl_proxy_get_user_data);
  TOVRA_WL_FN(wl_proxy_get_class);
  TOVRA_WL_FN(wl_display_connect);
  TOVRA_WL_FN(wl_display_disconnect);
  TOVRA_WL_FN(wl_display_get_fd);
  TOVRA_WL_FN(wl_display_dispatch_pending);
  TOVRA_WL_FN(wl_display_get_error);
  TOVRA_WL_FN(wl_display_get_protocol_error);
  TOVRA_WL_FN(wl_display_flush);
  TOVRA_WL_FN(wl_display_prepare_read);
  TOVRA_WL_FN(wl_display_cancel_read);
  TOVRA_WL_FN(wl_display_read_events);
#undef TOVRA_WL_FN
};

struct Loaded {
  Functions fn;
  std::string error;
  std::unique_ptr<SharedLibrary> library;  // kept for the life of the process
};

const Loaded& loaded() {
  static const Loaded* once = [] {
    auto* l = new Loaded;
    auto opened = SharedLibrary::open(SystemLibrary::wayland_client);
    if (!opened) {
      l->error = opened.error();
      return l;
    }
    l->library = std::make_unique<SharedLibrary>(std::move(*opened));
    Functions& f = l->fn;
    SymbolBinder bind(*l->library);
#define TOVRA_WL_BIND(name) bind(f.name, #name)
    TOVRA_WL_BIND(wl_proxy_marshal_array_flags);
    TOVRA_WL_BIND(wl_proxy_add_listener);
    TOVRA_WL_BIND(wl_proxy_destroy);
    TOVRA_WL_BIND(wl_proxy_get_version);
    TOVRA_WL_BIND(wl_proxy_set_user_data);
    TOVRA_WL_BIND(wl_proxy_get_user_data);
    TOVRA_WL_BIND(wl_proxy_get_class);
    TOVRA_WL_BIND(wl_display_connect);
    TOVRA_WL_BIND(wl_display_disconnect);
    TOVRA_WL_BIND(wl_display_get_fd);
    TOVRA_WL_BIND(wl_display_dispatch_pending);
    TOVRA_WL_BIND(wl_display_get_error);
    TOVRA_WL_BIND(wl_display_get_protocol_error);
    TOVRA_WL_BIND(wl_display_flush);
    TOVRA_WL_BIND(wl_display_prepare_read);
    TOVRA_WL_BIND(wl_display_cancel_read);
    TOVRA_WL_BIND(wl_display_read_events);
#undef TOVRA_WL_BIND
    if (!bind.ok()) l->error = bind.error();
    return l;
  }();
  return *once;
}

const Functions& fn() { return loaded().fn; }

// The interfaces by name, to find a request's signature from its proxy.
const wl_interface* const kInterfaces[] = {
    &wl_display_interface,
    &wl_registry_interface,
    &wl_callback_interface,
    &wl_compositor_interface,
    &wl_shm_interface,
    &wl_shm_pool_interface,
    &wl_buffer_interface,
    &wl_surface_interface,
    &wl_region_interface,
    &wl_seat_interface,
    &wl_pointer_interface,
    &wl_keyboard_interface,
    &wl_output_interface,
    &zxdg_output_manager_v1_interface,
    &zxdg_output_v1_interface,
    &zwlr_screencopy_manager_v1_interface,
    &zwlr_screencopy_frame_v1_interface,
    &zwlr_virtual_pointer_manager_v1_interface,
    &zwlr_virtual_pointer_v1_interface,
    &zwp_virtual_keyboard_manager_v1_interface,
    &zwp_virtual_keyboard_v1_interface,
    &zwlr_layer_shell_v1_interface,
    &zwlr_layer_surface_v1_interface,
    &zwlr_foreign_toplevel_manager_v1_interface,
    &zwlr_foreign_toplevel_handle_v1_interface,
};

const wl_interface* interface_named(const char* name) {
  for (const wl_interface* i : kInterfaces) {
    if (std::strcmp(i->name, name) == 0) return i;
  }
  return nullptr;
}

}  // namespace

Result<void> load() {
  if (!loaded().error.empty()) return fail(loaded().error);
  return {};
}

std::string connection_error(wl_display* display) {
  const wl_interface* iface = nullptr;
  uint32_t id = 0;
  const int err = fn().wl_display_get_error(display);
  if (err == EPROTO) {
    const uint32_t code = fn().wl_display_get_protocol_error(display, &iface, &id);
    return "the compositor raised protocol error " + std::to_string(code) + " on " +
           (iface != nullptr ? iface->name : "an object");
  }
  if (err != 0) return "lost the connection to the compositor (" + os_error_text(err) + ")";
  return "lost the connection to the compositor";
}

bool read_once(wl_display* display, std::chrono::milliseconds remaining) {
  const Functions& f = fn();
  while (f.wl_display_prepare_read(display) != 0) {
    if (f.wl_display_dispatch_pending(display) < 0) return false;
  }
  if (f.wl_display_flush(display) < 0 && errno != EAGAIN) {
    f.wl_display_cancel_read(display);
    return false;
  }
  pollfd p{f.wl_display_get_fd(display), POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(remaining.count()));
  if (ready <= 0) {
    f.wl_display_cancel_read(display);
    return ready == 0 || errno == EINTR;
  }
  if (f.wl_display_read_events(display) < 0) return false;
  return f.wl_display_dispatch_pending(display) >= 0;
}

Result<void> roundtrip(wl_display* display, std::chrono::milliseconds timeout, const char* step) {
  bool done = false;
  static const wl_callback_listener listener{
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* callback = wl_display_sync(display);
  if (callback == nullptr) return fail(std::string(step) + ": " + connection_error(display));
  wl_callback_add_listener(callback, &listener, &done);
  auto r = dispatch_until(display, timeout, step, [&] { return done; });
  wl_callback_destroy(callback);
  return r;
}

}  // namespace tovra::wayland

// ---- The names the generated code calls ------------------------------------
// Defined here, hidden from other libraries, and forwarded to the library
// opened by load(). Nothing calls them before load() succeeded.

using tovra::wayland::fn;

#define TOVRA_WL_HIDDEN extern "C" __attribute__((visibility("hidden")))

// Requests: the variable arguments are read by the request's signature
// (as libwayland itself reads them) and passed on as an array.
TOVRA_WL_HIDDEN wl_proxy* wl_proxy_marshal_flags(wl_proxy* proxy, uint32_t opcode,
                                                 const wl_interface* interface, uint32_t version,
                                                 uint32_t flags, ...) {
  const wl_interface* own = tovra::wayland::interface_named(fn().wl_proxy_get_class(proxy));
  if (own == nullptr || opcode >= static_cast<uint32_t>(own->method_count)) return nullptr;
  constexpr int kMaxArgs = 20;  // libwayland's own limit per message
  wl_argument args[kMaxArgs] = {};
  int n = 0;
  va_list ap;
  va_start(ap, flags);
  for (const char* s = own->methods[opcode].signature; *s != '\0' && n < kMaxArgs; ++s) {
    switch (*s) {
      case 'i': args[n++].i = va_arg(ap, int32_t); break;
      case 'u': args[n++].u = va_arg(ap, uint32_t); break;
      case 'f': args[n++].f = va_arg(ap, wl_fixed_t); break;
      case 's': args[n++].s = va_arg(ap, const char*); break;
      case 'o': args[n++].o = va_arg(ap, wl_object*); break;
      case 'n': args[n++].o = va_arg(ap, wl_object*); break;
      case 'a': args[n++].a = va_arg(ap, wl_array*); break;
      case 'h': args[n++].h = va_arg(ap, int32_t); break;
      default: break;  // '?' (nullable) and digits (since-version)
    }
  }
  va_end(ap);
  return fn().wl_proxy_marshal_array_flags(proxy, opcode, interface, version, flags, args);
}

TOVRA_WL_HIDDEN int wl_proxy_add_listener(wl_proxy* proxy, void (**implementation)(void),
                                          void* data) {
  return fn().wl_proxy_add_listener(proxy, implementation, data);
}
TOVRA_WL_HIDDEN void wl_proxy_destroy(wl_proxy* proxy) { fn().wl_proxy_destroy(proxy); }
TOVRA_WL_HIDDEN uint32_t wl_proxy_get_version(wl_proxy* proxy) {
  return fn().wl_proxy_get_version(proxy);
}
TOVRA_WL_HIDDEN void wl_proxy_set_user_data(wl_proxy* proxy, void* data) {
  fn().wl_proxy_set_user_data(proxy, data);
}
TOVRA_WL_HIDDEN void* wl_proxy_get_user_data(wl_proxy* proxy) {
  return fn().wl_proxy_get_user_data(proxy);
}
TOVRA_WL_HIDDEN wl_display* wl_display_connect(const char* name) {
  return fn().wl_display_connect(name);
}
TOVRA_WL_HIDDEN void wl_display_disconnect(wl_display* display) {
  fn().wl_display_disconnect(display);
}
TOVRA_WL_HIDDEN int wl_display_dispatch_pending(wl_display* display) {
  return fn().wl_display_dispatch_pending(display);
}
TOVRA_WL_HIDDEN int wl_display_flush(wl_display* display) {
  return fn().wl_display_flush(display);
}
TOVRA_WL_HIDDEN int wl_display_get_error(wl_display* display) {
  return fn().wl_display_get_error(display);
}
