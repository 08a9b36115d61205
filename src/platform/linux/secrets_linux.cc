#include <sys/prctl.h>

#include <atomic>
#include <mutex>

#include "platform/secrets.h"

namespace tovra {
namespace {

std::atomic<bool> protected_{false};
std::mutex window_mu;
int windows_open = 0;  // guarded by window_mu

}  // namespace

bool protect_process_memory() {
  std::lock_guard lock(window_mu);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  protected_ = true;
  return true;
}

InspectionWindow::InspectionWindow() {
  std::lock_guard lock(window_mu);
  if (windows_open++ == 0 && protected_) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

InspectionWindow::~InspectionWindow() {
  std::lock_guard lock(window_mu);
  if (--windows_open == 0 && protected_) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace tovra
