#pragma once

// One computer action from start to end: choose the display, perform the
// action with synthetic input, let the interface settle, and describe what
// the agent needs for its next step (screen, pointer, screenshot, desktop
// context).
//
// perform_action_blocking is synchronous and slow (it sleeps up to 10 s for
// a wait): run it on a worker thread of the blocking pool, never on the
// I/O thread. Nothing lives from one action to the next; concurrent
// actions are not serialised against each other.

#include "core/error.h"
#include "core/protocol.h"
#include "computer/computer_display.h"
#include "computer/computer_input.h"
#include "platform/desktop.h"

namespace tovra {

// What an action works with: the platform (borrowed; it outlives every
// action), how to wait, and how to encode a screenshot.
struct ComputerEnv {
  DesktopPlatform& platform;
  Sleeper sleep;
  ScreenshotEncoder encode;
};

// Performs the action named by payload.action (trimmed, matched exactly)
// and answers with its result, or the first failure's text.
Result<ComputerActionResultPayload> perform_action_blocking(const ComputerEnv& env,
                                                            const ComputerActionPayload& payload);

// Pause after each action, so that the interface can react before the
// agent looks; 0 for screenshot and wait. Nothing for an unknown name or
// cursor_position (which answers at once).
std::optional<int> settle_ms(std::string_view action);

}  // namespace tovra
