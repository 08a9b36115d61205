#include "core/task_group.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/logging.h"
#include "core/text.h"

namespace tovra {

void TaskGroup::log_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == boost::asio::error::operation_aborted) return;  // cancelled
    logger("tovra_runner::client")
        ->warn("A connection task failed: {}", quote_cut(err.what(), 1000));
  } catch (const std::exception& err) {
    logger("tovra_runner::client")
        ->warn("A connection task failed: {}", quote_cut(err.what(), 1000));
  } catch (...) {
    logger("tovra_runner::client")->warn("A connection task failed");
  }
}

}  // namespace tovra
