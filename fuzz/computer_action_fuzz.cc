// An agent's computer action, from the request payload's bytes through the
// whole action against a fake desktop: key names and chords, display ids,
// coordinates at and beyond the screenshot's edges, scroll amounts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/record.h"
#include "computer/computer.h"
#include "testing/fake_desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = tovra::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto payload = tovra::record::decode<tovra::ComputerActionPayload>(*value);
  if (!payload) return 0;
  tovra::testing::FakeDesktop desk;
  desk.displays.push_back({9, -1000, 900, 1000, 1, 1.5f, false});
  desk.state.pointer = {-500, 900};
  auto env = desk.env();
  env.sleep = [](std::chrono::milliseconds) {};
  (void)tovra::perform_action_blocking(env, *payload);
  return 0;
}
