// Placeholder until the screenshot encoder lands (screenshot.cc replaces
// this file).

#include "handlers/screenshot.h"

namespace tovra {

Result<EncodedScreenshot> encode_screenshot(const RgbaImage&, uint32_t, uint32_t) {
  return fail("screenshot encoding is not built in");
}

}  // namespace tovra
