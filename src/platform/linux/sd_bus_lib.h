#pragma once

// Private to the Linux code that speaks D-Bus (keep-awake's login-manager
// lock, the desktop portal). libsystemd's sd-bus is opened with dlopen on
// first use, not linked: most runs never touch the bus.

#include <systemd/sd-bus.h>

#include "core/error.h"
#include "platform/posix/shared_library.h"

namespace tovra {

// The sd-bus calls this program makes.
struct SdBus {
  SharedLibrary library;
  decltype(&sd_bus_open_system) open_system = nullptr;
  decltype(&sd_bus_open_user) open_user = nullptr;
  decltype(&sd_bus_get_unique_name) unique_name = nullptr;
  decltype(&sd_bus_set_method_call_timeout) set_timeout = nullptr;
  decltype(&sd_bus_message_new_method_call) new_call = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_message_open_container) open_container = nullptr;
  decltype(&sd_bus_message_close_container) close_container = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_call_method) call_method = nullptr;
  decltype(&sd_bus_get_property_trivial) get_property = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_message_enter_container) enter = nullptr;
  decltype(&sd_bus_message_exit_container) exit = nullptr;
  decltype(&sd_bus_message_peek_type) peek = nullptr;
  decltype(&sd_bus_message_skip) skip = nullptr;
  decltype(&sd_bus_match_signal) match_signal = nullptr;
  decltype(&sd_bus_slot_unref) slot_unref = nullptr;
  decltype(&sd_bus_process) process = nullptr;
  decltype(&sd_bus_wait) wait = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_flush_close_unref) close_unref = nullptr;
};

// sd-bus, or why it cannot be loaded. The first caller loads it, once; it
// stays loaded for the life of the process.
Result<const SdBus*> sd_bus_lib();

}  // namespace tovra
