#pragma once

// Keeping the runner token out of reach of other programs of the same user
// once the settings hold it.
//
// Other processes can read what a process started with: its environment
// block and argument vector (/proc/<pid>/environ and cmdline, `ps`), and on
// Linux its whole memory (/proc/<pid>/mem, ptrace) wherever the kernel
// allows a same-user peer that. unsetenv only unlinks a variable; its bytes
// stay in the block. These calls overwrite the bytes the runner no longer
// needs, and close the process to same-user readers where the system can.
//
// Call from the start-up thread, before other threads read the environment.

#include <optional>
#include <string>
#include <string_view>

namespace tovra {

// Overwrites, in place, the value of every `name=value` entry of the
// process's environment (the block that /proc/self/environ and `ps e`
// show) with NUL bytes, then removes the variable, so that children do not
// inherit it either.
void scrub_environment(const char* name);

// Overwrites, in place, every argument after the first that equals
// `secret`, and what follows `option=` in an argument that begins with it
// ("--token=..."), so that /proc/self/cmdline and `ps` no longer show it.
// Nothing is done for an empty `secret`.
void scrub_arguments(int argc, char** argv, std::string_view option, std::string_view secret);

// Overwrites the bytes of `text` (its whole capacity) and empties it, in a
// way the compiler cannot drop as a dead store.
void wipe(std::string& text);

// Keeps other processes of the same user from reading the process's memory
// and descriptors and from attaching to it, and keeps it out of core dumps:
// PR_SET_DUMPABLE 0 on Linux. Children are unaffected: the setting goes
// back to the default when they exec. On macOS there is no such switch
// short of denying debuggers outright (PT_DENY_ATTACH, which also breaks
// crash reports): nothing is done there; a same-user reader still needs
// task_for_pid, which the system grants only to debuggers and root.
// Returns false when the system refused.
bool protect_process_memory();

// While one lives, the protection above is lifted. For the one call that
// needs it: the desktop portal identifies its caller through
// /proc/<pid>/root, which a protected process does not let it open, and
// refuses the call then; it does so once per bus connection (at
// CreateSession) and remembers the answer. Any thread; may nest.
class InspectionWindow {
 public:
  InspectionWindow();
  ~InspectionWindow();
  InspectionWindow(const InspectionWindow&) = delete;
  InspectionWindow& operator=(const InspectionWindow&) = delete;
};

}  // namespace tovra
