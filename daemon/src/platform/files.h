#pragma once
// File facilities that differ between systems.
#include <filesystem>
#include <optional>

namespace tovix::platform {

// The path of the file open on descriptor `fd`, or none when the system can't name
// it. A terminal gives its device path; a pipe or socket gives no usable file name.
std::optional<std::filesystem::path> descriptor_path(int fd);

}  // namespace tovix::platform
