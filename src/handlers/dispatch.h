#pragma once

// Turns one request into exactly one response. The dispatcher is the only
// place that knows the request types; it never fails: an unknown type or a
// payload that does not decode becomes a failure response too.
//
// Call from the I/O thread. Blocking handlers (files, search) run on
// `pool`; "exec" waits for its child without holding a thread.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/protocol.h"
#include "handlers/executor.h"

namespace tovra {

boost::asio::awaitable<Response> handle_request(const Executor& executor,
                                                boost::asio::thread_pool& pool, Request request);

// True for the request types whose answers may be large (file contents,
// search results), so that their encoding is best done off the I/O thread.
bool has_large_answer(std::string_view type);

}  // namespace tovra
