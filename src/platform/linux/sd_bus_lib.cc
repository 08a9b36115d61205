#include "platform/linux/sd_bus_lib.h"

#include <memory>

namespace tovra {
namespace {

Result<const SdBus*> load() {
  auto library = SharedLibrary::open(SystemLibrary::systemd);
  if (!library) return fail(std::move(library.error()));
  auto b = std::make_unique<SdBus>(SdBus{std::move(*library)});
  SymbolBinder bind(b->library);
  bind(b->open_system, "sd_bus_open_system")(b->open_user, "sd_bus_open_user")(
      b->unique_name, "sd_bus_get_unique_name")(b->set_timeout, "sd_bus_set_method_call_timeout")(
      b->new_call, "sd_bus_message_new_method_call")(b->append, "sd_bus_message_append")(
      b->open_container, "sd_bus_message_open_container")(
      b->close_container, "sd_bus_message_close_container")(b->call, "sd_bus_call")(
      b->call_method, "sd_bus_call_method")(b->get_property, "sd_bus_get_property_trivial")(
      b->read, "sd_bus_message_read")(b->enter, "sd_bus_message_enter_container")(
      b->exit, "sd_bus_message_exit_container")(b->peek, "sd_bus_message_peek_type")(
      b->skip, "sd_bus_message_skip")(b->match_signal, "sd_bus_match_signal")(
      b->slot_unref, "sd_bus_slot_unref")(b->process, "sd_bus_process")(b->wait, "sd_bus_wait")(
      b->error_free, "sd_bus_error_free")(b->message_unref, "sd_bus_message_unref")(
      b->close_unref, "sd_bus_flush_close_unref");
  if (!bind.ok()) return fail(bind.error());
  return b.release();
}

}  // namespace

Result<const SdBus*> sd_bus_lib() {
  static const Result<const SdBus*> api = load();
  return api;
}

}  // namespace tovra
