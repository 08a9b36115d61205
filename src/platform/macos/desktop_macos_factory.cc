#include "platform/macos/desktop_macos.h"

namespace tovra {

std::unique_ptr<DesktopPlatform> make_desktop_platform() { return macos::make_macos_desktop(); }

}  // namespace tovra
