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

// Hands memory that is free but kept in the allocator's heaps (many small
// blocks freed after a burst) back to the system. Takes a few milliseconds
// for a heap of hundreds of megabytes: call it off the I/O thread, after a
// burst, not after every request. Any thread.
void release_free_memory();

}  // namespace tovra
