#include "computer/desktop_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "computer/computer_display.h"
#include "computer/desktop_context_text.h"

namespace tovra {
namespace {

using Element = std::unique_ptr<AccessibleElement>;

constexpr int kFocusReads = 3;
constexpr auto kFocusRetryDelay = std::chrono::milliseconds(75);

ComputerDesktopContextPayload reduced(std::string error) {
  ComputerDesktopContextPayload out;
  out.capabilities = capabilities("unsupported", "unsupported", "unsupported");
  out.collection_error = std::move(error);
  return out;
}

std::optional<int64_t> positive_pid(const Element& e) {
  if (!e) return std::nullopt;
  auto pid = e->pid();
  if (pid && *pid > 0) return pid;
  return std::nullopt;
}

bool workspace_reports(AccessibilityReader& reader, int64_t pid) {
  auto w = reader.workspace_frontmost_app();
  return w && w->pid == pid;
}

std::optional<ComputerBoundsPayload> bounds_of(AccessibleElement& e) {
  auto raw = e.bounds();
  if (!raw) return std::nullopt;
  return round_bounds(*raw);
}

ComputerDesktopWindowPayload describe_window(AccessibleElement& w) {
  ComputerDesktopWindowPayload out;
  out.title = truncate_text(w.text(Attribute::title), 160);
  out.role = truncate_text(w.text(Attribute::role), 80);
  out.subrole = truncate_text(w.text(Attribute::subrole), 80);
  out.bounds = bounds_of(w);
  return out;
}

ComputerDesktopElementPayload describe_element(AccessibleElement& e) {
  ComputerDesktopElementPayload out;
  out.role = truncate_text(e.text(Attribute::role), 80);
  out.subrole = truncate_text(e.text(Attribute::subrole), 80);
  out.title = truncate_text(e.text(Attribute::title), 120);
  out.description = truncate_text(e.text(Attribute::description), 160);
  out.editable = e.flag(Attribute::editable);
  out.enabled = e.flag(Attribute::enabled);
  out.focused = e.flag(Attribute::focused);
  out.bounds = bounds_of(e);
  out.value_preview = truncate_text(e.text(Attribute::value), 120);
  return out;
}

bool is_desktop_state(AccessibilityReader& reader, const WorkspaceApp& app,
                      const std::optional<ComputerDesktopWindowPayload>& window,
                      const std::optional<ComputerDesktopElementPayload>& element) {
  if (!reader.is_desktop_shell(app)) return false;
  if (element && element->editable == true) return false;
  if (window && window->subrole && reader.is_desktop_window(*window->subrole)) return true;
  bool untitled = !window || !window->title;  // a blank title is already left out
  if (untitled) return true;
  if (!element || !element->role) return false;
  return reader.is_desktop_view_role(*element->role);
}

}  // namespace

ComputerDesktopCapabilitiesPayload capabilities(std::string app, std::string window,
                                                std::string element) {
  return {std::move(app), std::move(window), std::move(element)};
}

ComputerBoundsPayload round_bounds(const RawBounds& raw) {
  auto clamp32 = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return std::clamp(v, lo, hi);
  };
  constexpr std::int64_t kMin = INT32_MIN, kMax = INT32_MAX, kUMax = UINT32_MAX;
  return {
      static_cast<std::int32_t>(clamp32(round_half_away(raw.x), kMin, kMax)),
      static_cast<std::int32_t>(clamp32(round_half_away(raw.y), kMin, kMax)),
      static_cast<std::uint32_t>(clamp32(round_half_away(std::max(raw.width, 0.0)), 0, kUMax)),
      static_cast<std::uint32_t>(clamp32(round_half_away(std::max(raw.height, 0.0)), 0, kUMax))};
}

ComputerDesktopContextPayload capture_desktop_context(AccessibilityReader& reader,
                                                      const Sleeper& sleep) {
  auto root = reader.system_root();
  if (!root || !*root) {
    return reduced(root ? std::string("failed to create accessibility root")
                        : std::move(root.error()));
  }
  std::optional<WorkspaceApp> workspace = reader.workspace_frontmost_app();
  if (workspace && workspace->pid <= 0) {
    // Named without its process (a Wayland compositor's list of windows),
    // or not named at all.
    workspace->pid = 0;
    if (!workspace->name && !workspace->bundle_id) workspace.reset();
  }

  Element app, focus;
  for (int read = 1; read <= kFocusReads; ++read) {
    app = (*root)->element(Attribute::focused_application);
    focus = (*root)->element(Attribute::focused_ui_element);
    if (app || focus || read == kFocusReads) break;
    sleep(kFocusRetryDelay);
  }

  std::optional<int64_t> pid = positive_pid(app);
  if (!pid) pid = positive_pid(focus);
  if (!pid && workspace && workspace->pid > 0) pid = workspace->pid;
  // Without a process, only an application element (a window the desktop
  // names, say) is worth a context: the window and the focused element,
  // with no application, since an application is always given with its
  // process and none is made up.
  if (!pid && !app) {
    // The system says nothing is in front: the bare desktop, with nothing
    // to describe.
    if (!focus && reader.nothing_in_front()) {
      ComputerDesktopContextPayload bare;
      bare.is_desktop_state = true;
      bare.capabilities = capabilities("full", "full", "unsupported");
      return bare;
    }
    return reduced("failed to read frontmost application");
  }

  ComputerDesktopContextPayload out;
  WorkspaceApp front;
  if (workspace) {
    front = *workspace;
    if (front.pid == 0 && pid) front.pid = *pid;
  } else {
    front.pid = pid.value_or(0);
    if (app) front.name = truncate_text(app->text(Attribute::title), 120);
  }
  if (!front.name && front.pid > 0) front.name = reader.process_name(front.pid);
  if (!front.name && front.pid > 0) front.name = fmt::format("pid:{}", front.pid);
  if (front.pid > 0) {
    out.frontmost_app = ComputerDesktopAppPayload{*front.name, front.bundle_id, front.pid};
  }

  Element app_window, element_window;
  if (app) {
    app_window = app->element(Attribute::focused_window);
    if (!app_window) app_window = app->element(Attribute::main_window);
  }
  if (focus) {
    element_window = focus->element(Attribute::window);
    if (!element_window) element_window = focus->element(Attribute::top_level_ui_element);
  }
  if (AccessibleElement* w = app_window ? app_window.get() : element_window.get()) {
    out.frontmost_window = describe_window(*w);
  }
  if (focus) out.focused_element = describe_element(*focus);
  out.is_desktop_state = is_desktop_state(reader, front, out.frontmost_window, out.focused_element);

  std::string app_word = "full";
  if (!pid) {
    app_word = "unsupported";
  } else if (!app) {
    if (!workspace_reports(reader, *pid)) {
      app_word = "unsupported";
    } else {
      app_word = workspace_reports(reader, *pid) ? "full" : "partial";
    }
  }
  out.capabilities = capabilities(app_word,
                                  app_window       ? "full"
                                  : element_window ? "partial"
                                                   : "unsupported",
                                  focus ? "full" : "unsupported");
  if (!pid) {
    out.collection_error = "failed to read frontmost application";
  } else if (!app) {
    out.collection_error =
        workspace_reports(reader, *pid)
            ? "accessibility frontmost application unavailable; recovered via NSWorkspace fallback"
            : "frontmost application temporarily unavailable; recovered via focused element "
              "fallback";
  }
  return out;
}

}  // namespace tovra
