#pragma once

// Memory that goes back to the system after big work.
//
// A runner idles most of its life between bursts of work that can need
// tens of megabytes at once: a 64 MiB message, a listing of a huge
// directory. Those megabytes must not stay with the process afterwards.

namespace tovra {

// Call once at start-up, before other threads run. Large blocks (a
// message, an answer, a file's contents) are then mapped on their own and
// unmapped as soon as they are freed, whatever came before.
void tune_allocator();

}  // namespace tovra
