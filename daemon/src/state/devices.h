#pragma once
// The paired phones, kept in "devices.json" in the home folder.
//
// Readers serve from a process-wide cache that is refreshed only when the file's
// modification time, size or serial number changes. Every update is one
// load-change-save cycle under the devices lock: a mutex within the process and
// an advisory lock on "devices.lock" in the home folder, because `tovix unpair`
// changes the file from another process while the daemon runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "platform/io_error.h"

namespace tovix::json {
template <class T>
class Record;
}  // namespace tovix::json

namespace tovix::state {

inline constexpr std::string_view kDevicesFileName = "devices.json";
inline constexpr std::string_view kDevicesLockName = "devices.lock";

struct Device {
  std::string key;  // the phone's public key, 64 lowercase hex characters
  std::string name;
  std::optional<std::string> phone_id;
  std::int64_t added_at = 0;  // ms since the Unix epoch
  std::optional<std::int64_t> last_seen;
  // The push registration: the four texts and the kinds.
  std::optional<std::string> push_token;       // "simulator" registrations
  std::optional<std::string> push_credential;  // "relay" registrations
  std::optional<std::string> push_key;
  std::optional<std::string> push_env;  // "relay" or "simulator"
  std::vector<std::string> push_kinds;
  std::optional<std::string> lang;
  bool relay_keys = false;

  // The record in the file's member order and omission rules.
  json::OrderedValue to_record() const;
  // The same members as a generic object (keys in byte order).
  json::Value to_json() const;

  void clear_push_registration();

  // The field table of the reader and writer.
  static const json::Record<Device>& json_record();

  bool operator==(const Device&) const = default;
};

// The argument of store_push_registration; an absent env withdraws the
// registration.
struct PushRegistration {
  std::vector<std::string> kinds;
  std::optional<std::string> env;
  std::optional<std::string> token;
  std::optional<std::string> credential;
  std::optional<std::string> key;
};

// The file's text: the array pretty-printed by two blanks, no line feed at the end.
std::string devices_file_text(const std::vector<Device>& devices);
// Reads the file's text: a JSON array of records, then only white space.
json::Result<std::vector<Device>> parse_devices(std::string_view text);

// The list in the file at `path`; a missing file is an empty list. A file that
// can't be parsed fails with "{path} can't be read: {reader's description}".
std::expected<std::vector<Device>, platform::IoError> load_devices(const std::filesystem::path& path);
// Writes the list through the atomic private write, then drops the cache.
std::expected<void, platform::IoError> save_devices(const std::filesystem::path& path,
                                                   const std::vector<Device>& devices);
std::filesystem::path home_devices_path();
std::expected<std::vector<Device>, platform::IoError> load_home_devices();
// load_home_devices, but an error is printed ("paired phones: …" on standard
// error) and read as no phones.
std::vector<Device> load_devices_or_empty();
// The first record with exactly this key, none, or the load error.
std::expected<std::optional<Device>, platform::IoError> lookup_device(std::string_view key);
// lookup_device on load_devices_or_empty.
std::optional<Device> find_device(std::string_view key);

// Updaters. Each holds the devices lock from its load to the end of its save; a
// load error is returned at once and nothing is written.

// Drops every record with this key (and with this phone id, when given), then
// appends a new record seen now. Returns how many records it dropped.
std::expected<std::size_t, platform::IoError> add_device(std::string_view key, std::string_view name,
                                                        std::optional<std::string_view> phone_id);
// Removes the one phone whose key equals or begins with `which`, or whose name
// equals it; the removed record, or an error text for users.
std::expected<Device, std::string> remove_device(std::string_view which);
// Stores the registration on the phone with this key and clears the same
// registration from every other phone. False when no phone has the key.
std::expected<bool, platform::IoError> store_push_registration(std::string_view key,
                                                              const PushRegistration& registration);
std::expected<bool, platform::IoError> forget_push_registration(std::string_view key);
std::expected<bool, platform::IoError> set_relay_keys(std::string_view key);
// Marks the phone seen now; replaces its language when one is given; a true
// relay flag sets "relayKeys".
std::expected<bool, platform::IoError> note_device_seen(std::string_view key,
                                                       std::optional<std::string_view> lang,
                                                       bool relay);

}  // namespace tovix::state
