#include "platform/linux/xkb_layout.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <memory>

#include "platform/posix/shared_library.h"

namespace tovra::xkb_layout {
namespace {

struct XkbApi {
  SharedLibrary library;
  decltype(&xkb_context_new) context_new = nullptr;
  decltype(&xkb_context_unref) context_unref = nullptr;
  decltype(&xkb_keymap_new_from_string) keymap_new = nullptr;
  decltype(&xkb_keymap_unref) keymap_unref = nullptr;
  decltype(&xkb_keymap_min_keycode) min_keycode = nullptr;
  decltype(&xkb_keymap_max_keycode) max_keycode = nullptr;
  decltype(&xkb_keymap_num_levels_for_key) num_levels = nullptr;
  decltype(&xkb_keymap_key_get_syms_by_level) syms_by_level = nullptr;
  decltype(&xkb_keysym_to_utf32) to_utf32 = nullptr;
};

Result<const XkbApi*> load_xkb() {
  auto library = SharedLibrary::open(SystemLibrary::xkbcommon);
  if (!library) return fail(std::move(library.error()));
  auto api = std::make_unique<XkbApi>(XkbApi{std::move(*library)});
  SymbolBinder bind(api->library);
  bind(api->context_new, "xkb_context_new")(api->context_unref, "xkb_context_unref")(
      api->keymap_new, "xkb_keymap_new_from_string")(api->keymap_unref, "xkb_keymap_unref")(
      api->min_keycode, "xkb_keymap_min_keycode")(api->max_keycode, "xkb_keymap_max_keycode")(
      api->num_levels, "xkb_keymap_num_levels_for_key")(api->syms_by_level,
                                                        "xkb_keymap_key_get_syms_by_level")(
      api->to_utf32, "xkb_keysym_to_utf32");
  if (!bind.ok()) return fail(bind.error());
  return api.release();
}

Result<const XkbApi*> xkb() {
  static const Result<const XkbApi*> api = load_xkb();
  return api;
}

}  // namespace

Result<std::vector<Typed>> characters_of(const std::string& keymap_text) {
  auto api = xkb();
  if (!api) return fail(std::move(api.error()));
  const XkbApi& x = **api;
  xkb_context* context = x.context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (context == nullptr) return fail("cannot create an XKB context");
  xkb_keymap* keymap = x.keymap_new(context, keymap_text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    x.context_unref(context);
    return fail("the keyboard layout does not compile");
  }
  std::vector<Typed> out;
  const xkb_keycode_t last = x.max_keycode(keymap);
  for (xkb_keycode_t code = x.min_keycode(keymap); code <= last && code != 0; ++code) {
    const xkb_level_index_t levels = x.num_levels(keymap, code, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = x.syms_by_level(keymap, code, 0, level, &syms);
      for (int i = 0; i < n; ++i) {
        const uint32_t cp = x.to_utf32(syms[i]);
        if (cp != 0) out.push_back({static_cast<char32_t>(cp), syms[i]});
      }
    }
    if (code == UINT32_MAX) break;
  }
  x.keymap_unref(keymap);
  x.context_unref(context);
  std::stable_sort(out.begin(), out.end(),
                   [](const Typed& a, const Typed& b) { return a.character < b.character; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Typed& a, const Typed& b) { return a.character == b.character; }),
            out.end());
  return out;
}

}  // namespace tovra::xkb_layout
