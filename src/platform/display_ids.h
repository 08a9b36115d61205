#pragma once

// Display ids an agent can find: small numbers that follow the displays'
// names (a Wayland output's name, an X11 RandR monitor's), 1, 2, 3 in the
// order the process first saw each name, the same for as long as the
// process runs (a display unplugged and plugged again, or a display server
// restarted, keeps its id). Thread-safe.

#include <cstdint>
#include <string>

namespace tovra {

uint32_t display_id_for(const std::string& display_name);

}  // namespace tovra
