#pragma once
// The subcommands that talk to the running daemon: `pair`, `relay` and `doctor`.
//
// The dispatcher calls them on a blocking thread:
//   pair_command(simulator)            -> success or an error text
//   relay_command(choice, url, key)    -> success or an error text
//   doctor_command()                   -> never fails
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/checks.h"

namespace tovix::cli {

// What the commands use of the outside world; tests give their own.
struct DaemonCommandIo {
  std::function<std::expected<nlohmann::json, std::string>(
      std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body)>
      call;
  std::function<void(std::string_view text)> print;
  // Runs `xcrun simctl openurl booted LINK` on the terminal; true when it exited 0.
  std::function<bool(const std::string& link)> open_in_simulator;
  std::function<nlohmann::json()> local_checks;
};
// The real ones: the control API through curl, standard output, xcrun on PATH.
DaemonCommandIo default_daemon_command_io();

std::expected<void, std::string> pair_command(bool simulator);
std::expected<void, std::string> pair_command(bool simulator, const DaemonCommandIo& io);

std::expected<void, std::string> relay_command(std::optional<std::string> choice,
                                               std::optional<std::string> url,
                                               std::optional<std::string> key);
std::expected<void, std::string> relay_command(std::optional<std::string> choice,
                                               std::optional<std::string> url,
                                               std::optional<std::string> key,
                                               const DaemonCommandIo& io);

void doctor_command();
void doctor_command(const DaemonCommandIo& io);

// The path of the relay route for a choice word: the word percent-encoded as one
// path segment, so that no word can reach another route.
std::string relay_route_path(std::string_view choice);

}  // namespace tovix::cli
