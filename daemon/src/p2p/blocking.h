#pragma once
// Blocking work of a phone request: run on the blocking pool; a job that ends
// without a result becomes the refusal {its failure's text, "unknown"}.
#include <exception>
#include <expected>
#include <utility>

#include "json/value.h"
#include "lib/phone_error.h"
#include "runtime/runtime.h"

namespace tovix::p2p {

// `job` returns std::expected<T, core::PhoneError>. It captures by value: a cancelled
// caller resumes at once while the job runs on. Pass it as a named lambda
// (moved): a capturing lambda built inside the call is destroyed twice by g++ 12.
template <class F, class R = std::invoke_result_t<F&>>
runtime::Task<R> on_blocking_pool(F job) {
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return R(std::unexpected(core::PhoneError::literal(e.what(), core::code::kUnknown)));
  }
}

}  // namespace tovix::p2p
