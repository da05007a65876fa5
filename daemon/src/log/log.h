#pragma once
// Log lines of the program: the time-stamp prefix of `run`, the one printing path to
// standard output and standard error, and the hourly rotation of "daemon.log".
//
// Every line is printed through out() or err(), never through std::cout/printf, so
// that the rotation can hold the same lock while it swaps the file behind stdout:
//     log::out("{}[claude] started {}\n", log::log_timestamp(), id);
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/io_error.h"

namespace tovix::log {

// The time-stamp switch: off at start; `run` turns it on once, before any other
// thread or task exists. Nothing turns it off again.
void set_timestamps(bool on);
bool timestamps_enabled();

// "YYYY-MM-DD HH:MM:SS " in local time when the switch is on, "" when it is off.
std::string log_timestamp();
// The stamp text for a broken-down local time (the formatting step alone).
std::string format_timestamp(const std::tm& local);

// Writes `text` whole to standard output (or standard error) under that stream's
// process-wide lock. Output is unbuffered: each call reaches the descriptor before
// it returns, so lines of different threads never interleave mid-line.
void write_out(std::string_view text);
void write_err(std::string_view text);

template <typename... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  write_out(fmt::vformat(format, fmt::make_format_args(args...)));
}
template <typename... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
  write_err(fmt::vformat(format, fmt::make_format_args(args...)));
}

// One line on standard output after the time stamp.
inline void out_line(std::string_view text) { out("{}{}\n", log_timestamp(), text); }

// Rotation constants.
inline constexpr std::uint64_t kLogSizeLimit = 5'000'000;
inline constexpr std::string_view kLogFileName = "daemon.log";

// The thread body of the hourly rotation; started once by `run`, never returns.
[[noreturn]] void rotate_daemon_log();

// One check of the rotation loop: when standard output is a file named "daemon.log"
// larger than `limit`, rotates it (descriptors 1 and 2) and prints the outcome line.
void check_daemon_log(std::uint64_t limit = kLogSizeLimit);

// Moves the file at `path` to "{path}.1" when it is larger than `limit`, opens a new
// file at `path` and points each descriptor of `fds` at it, in order, while holding
// the standard-output lock. Returns true (rotated), false (not needed) or the error.
std::expected<bool, platform::IoError> rotate_log_file(const std::filesystem::path& path,
                                                      std::span<const int> fds,
                                                      std::uint64_t limit);

}  // namespace tovix::log
