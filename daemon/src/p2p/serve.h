#pragma once
// The body of `tovix run`: prepares the daemon's state, serves until Ctrl+C or
// SIGTERM, then stops in order.
#include <expected>

#include "platform/io_error.h"
#include "runtime/runtime.h"

namespace tovix::p2p {

// Runs the daemon until an interrupt or SIGTERM; an error only when a start-up
// step fails (for example when the device key can't be read or made).
runtime::Task<std::expected<void, platform::IoError>> serve_daemon();

}  // namespace tovix::p2p
