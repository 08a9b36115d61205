#pragma once

// The session driver: one `tovra connect` run from the banner to the end.
// It checks for a newer release, resolves and shows the settings, keeps
// the machine awake if asked, and hands over to the client's connect loop
// until the session is over. Runs on the I/O thread; blocking steps go to
// `pool`, which must outlive it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/cli.h"
#include "core/error.h"

namespace tovra {

// Ends with the process's exit status (0 unless a service manager asked for
// its own statuses through TOVRA_SERVICE_MANAGER: app/exit_status.h), or
// with the settings error to print (exit status 1).
boost::asio::awaitable<Result<int>> run_connect(ConnectArgs args, boost::asio::thread_pool& pool);

}  // namespace tovra
