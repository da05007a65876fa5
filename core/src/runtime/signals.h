// Waiting for operating-system signals on the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace tovix::runtime {

// Completes when `signo` (SIGINT, SIGTERM, ...) arrives; returns it. The
// process's handler for the signal is installed for the duration of the
// wait. Throws boost::system::system_error when the signal cannot be
// registered, and operation_aborted when cancelled (e.g. a lost race).
boost::asio::awaitable<int> wait_for_signal(int signo);

}  // namespace tovix::runtime
