#pragma once
// Subcommands that work on this Mac's files without asking the running daemon:
// `list`, `devices` and `unpair`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "state/devices.h"

namespace tovix::cli {

// "-", "just now", "{}m ago", "{}h ago" or "{}d ago" for a time in ms since the
// Unix epoch, measured from `now` (the wall clock by default).
std::string format_age(std::optional<std::int64_t> time);
std::string format_age(std::optional<std::int64_t> time, std::int64_t now);

// `tovix list [--all] [--json]`: prints the projects and chats. When no chat
// index is available it prints why on standard error and ends the process
// with status 1.
void print_project_list(bool all, bool json);
// The output of `list` for these projects (text, or the JSON array).
std::string project_list_output(const std::vector<model::Project>& projects, bool json, std::int64_t now);

// `tovix devices`: prints the paired phones; never fails.
void devices_command();
std::string devices_output(const std::vector<state::Device>& devices, std::int64_t now);

// `tovix unpair <WHICH>`: removes the one phone that a key, key prefix or name
// designates; the error text otherwise.
std::expected<void, std::string> unpair_command(std::string_view which);

}  // namespace tovix::cli
