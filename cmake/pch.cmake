# Precompiled headers: the standard library, Asio's coroutine core, JSON and fmt
# take several seconds to parse in every unit, longer than many units' own code.
# One header is precompiled for the libraries and one (with GoogleTest) for the
# tests; every other target reuses them, which needs identical compile flags and
# definitions (extra definitions the headers never read are harmless).
# -DTOVIX_PCH=OFF turns them off (e.g. to check that every file includes what it uses).
option(TOVIX_PCH "Precompile the heavy third-party headers" ON)

set(TOVIX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque>
  <exception> <expected> <filesystem> <functional> <list> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <system_error> <thread> <tuple>
  <unordered_map> <unordered_set> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/dispatch.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/system/error_code.hpp>
  <fmt/core.h> <nlohmann/json.hpp>)

# tovix_pch(<first target> <other targets...>): precompile for the first target,
# reuse in the others. TEST adds GoogleTest.
function(tovix_pch)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  if(NOT TOVIX_PCH OR NOT P_UNPARSED_ARGUMENTS)
    return()
  endif()
  list(POP_FRONT P_UNPARSED_ARGUMENTS first)
  set(headers ${TOVIX_PCH_HEADERS})
  if(P_TEST)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  target_precompile_headers(${first} PRIVATE ${headers})
  foreach(t IN LISTS P_UNPARSED_ARGUMENTS)
    if(TARGET ${t})
      target_precompile_headers(${t} REUSE_FROM ${first})
    endif()
  endforeach()
endfunction()
