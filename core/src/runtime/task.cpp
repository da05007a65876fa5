/*
 * Turns a task's exception into a TaskError, and prints failures of tasks whose handle was dropped
 * to standard error.
 */
#include "runtime/task.h"

#include <boost/asio/error.hpp>

#include <cstdio>
#include <exception>

namespace tovix::runtime::detail {

void report_dropped_task_failure(const TaskError& e) {
  std::fprintf(stderr, "task failed: %s\n", e.message.c_str());
}

TaskError describe_task_failure(std::exception_ptr ep, bool abort_requested) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    // Operation_aborted counts as cancellation only after abort() was requested; otherwise it is
    // an ordinary failure.
    if (abort_requested && e.code() == asio::error::operation_aborted)
      return {"task was cancelled", true};
    return {e.what(), false};
  } catch (const std::exception& e) {
    return {e.what(), false};
  } catch (...) {
    return {"task failed with an unknown exception", false};
  }
}

}  // namespace tovix::runtime::detail
