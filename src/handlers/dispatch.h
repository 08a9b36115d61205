#pragma once

// Turns one request into exactly one response. The dispatcher is the only
// place that knows the request types; it never fails: an unknown type, a
// payload that does not decode and a handler that throws all become
// failure responses too.
//
// Call from the I/O thread. Blocking handlers (files, search) run on the
// pool; "exec" waits for its child without holding a thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/protocol.h"
#include "handlers/executor.h"

namespace tovra {

class PtyManager;
class ComputerService;
class BudgetHold;

// What the handlers work with. Everything here outlives every request.
struct Services {
  const Executor& executor;
  boost::asio::thread_pool& pool;
  // Computer use; the process's own (runner_computer) when not given.
  ComputerService* computer = nullptr;
  PtyManager* pty = nullptr;  // without one, terminal requests are not available
  // The request's share of the memory budget, which its answer grows into
  // (a command's output as it arrives); none in tests.
  BudgetHold* hold = nullptr;
};

boost::asio::awaitable<Response> handle_request(const Services& services, Request request);

// True for the request types whose answers may be large (file contents,
// search results), so that their encoding is best done off the I/O thread.
bool has_large_answer(std::string_view type);

// The answer to a request whose handling ended by an exception instead of
// a result: "task {} panicked with message {}" (the exception's text,
// quoted), "task {} panicked" when it has none, "task {} was cancelled"
// for a cancelled wait. `task` numbers the
// request's task. Running out of memory (std::bad_alloc) is answered with
// the system's text, after the route's context: "list directory: Cannot
// allocate memory (os error 12)".
Response abnormal_end(const Request& request, std::uint64_t task, std::exception_ptr error);

}  // namespace tovra
