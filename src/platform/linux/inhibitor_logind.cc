// Linux: keeps the machine awake with a "block" inhibitor lock on sleep and
// idle, taken from the login manager over the system D-Bus. The lock is a
// file descriptor: it lasts exactly as long as some process holds it open,
// so it ends with the runner even when the runner is killed. The system bus
// is found as sd-bus finds it (DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket). libsystemd is loaded at the first start(), so that commands
// which never take the lock do not load it and the libraries it links.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/linux/sd_bus_lib.h"
#include "platform/power.h"

namespace tovra {
namespace {

constexpr char kErrorPrefix[] = "failed to inhibit sleep through the login manager: ";

class LogindInhibitor final : public SleepInhibitor {
 public:
  LogindInhibitor() = default;
  ~LogindInhibitor() override { stop(); }
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

  Result<void> start() override {
    if (lock_fd_ != -1) return {};
    auto fd = take_lock();
    if (!fd) return fail(kErrorPrefix + fd.error());
    lock_fd_ = *fd;
    return {};
  }

  void stop() override {
    if (lock_fd_ == -1) return;
    ::close(lock_fd_);
    lock_fd_ = -1;
  }

 private:
  // Asks the login manager for the lock and returns our own (close-on-exec)
  // copy of its descriptor, or the cause of the failure.
  static Result<int> take_lock() {
    auto api = sd_bus_lib();
    if (!api) return fail(std::move(api.error()));
    const SdBus& sd = **api;

    sd_bus* bus = nullptr;
    int r = sd.open_system(&bus);
    if (r < 0) return fail("cannot connect to the system bus: " + os_error_text(-r));

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd.call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                       "sleep:idle", "tovra", "Runner is connected", "block");
    Result<int> result = fail(std::string());
    if (r < 0) {
      result = fail(error.message != nullptr ? std::string(error.message) : os_error_text(-r));
    } else {
      int borrowed = -1;
      r = sd.read(reply, "h", &borrowed);
      if (r < 0) {
        result = fail("unexpected reply: " + os_error_text(-r));
      } else if (int own = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3); own == -1) {
        result = fail("keep the lock: " + os_error_text(errno));
      } else {
        result = own;
      }
    }
    sd.error_free(&error);
    sd.message_unref(reply);
    sd.close_unref(bus);
    return result;
  }

  int lock_fd_ = -1;
};

}  // namespace

std::unique_ptr<SleepInhibitor> create_inhibitor() { return std::make_unique<LogindInhibitor>(); }

}  // namespace tovra
