/*
 * Keeps the paired-phone list in devices.json, together with the JSON field table that reads and
 * writes each record. Reads go through load_devices, which calls stat on the file and returns a
 * copy of a one-entry, process-wide cache when the path and stamp still match. Otherwise it reads
 * and parses the file and refills the cache. Every updater runs inside update_devices: it takes
 * the process mutex, then a flock on devices.lock, loads, lets a lambda edit the vector and return
 * (save, result), and writes only when save is true. Saving drops the cache, so the next load
 * parses the new file.
 */
#include "state/devices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/core.h>

#include "json/record.h"
#include "lib/keys.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "state/home.h"

namespace tovix::state {

namespace fs = std::filesystem;
using platform::IoError;

namespace {

}  // namespace

// The table is built once and shared by every read and write. pushKinds and relayKeys get the
// kList flags; the other optional members get kOmitDefault only. key, name, addedAt and lastSeen
// carry no flags.
const json::Record<Device>& Device::json_record() {
  using json::field;
  constexpr unsigned kOptional = json::kOmitDefault;
  constexpr unsigned kList = json::kDefault | json::kNullAsDefault | json::kOmitDefault;
  static const json::Record<Device> record(
      "Device", {
                    field("key", &Device::key),
                    field("name", &Device::name),
                    field("phoneId", &Device::phone_id, kOptional),
                    field("addedAt", &Device::added_at),
                    field("lastSeen", &Device::last_seen),
                    field("pushToken", &Device::push_token, kOptional),
                    field("pushCredential", &Device::push_credential, kOptional),
                    field("pushKey", &Device::push_key, kOptional),
                    field("pushEnv", &Device::push_env, kOptional),
                    field("pushKinds", &Device::push_kinds, kList),
                    field("lang", &Device::lang, kOptional),
                    field("relayKeys", &Device::relay_keys, kList),
                });
  return record;
}

namespace {

// The file's identity as the cache compares it.
struct FileStamp {
  // Modification time in seconds and nanoseconds, size and inode, all taken from stat. A change in
  // any one of them makes the next load read the file again.
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// Only one entry exists: loading another path replaces it.
struct CacheEntry {
  fs::path path;
  FileStamp stamp;
  std::vector<Device> devices;
};

// This lock guards only the cache. It is held briefly around a lookup or a store, never while the
// file is read or parsed.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::optional<CacheEntry>& cache() {
  static std::optional<CacheEntry> entry;
  return entry;
}

// Serialises the load-change-save cycles of this process; the file lock below
// does the same between processes.
std::mutex& devices_lock() {
  static std::mutex m;
  return m;
}

// An exclusive advisory lock on "devices.lock" beside the file, held for one
// update. The home folder is created (private) when it doesn't exist yet.
class FileLock {
 public:
  // Creates the home folder if needed, opens the lock file and blocks in flock until the exclusive
  // lock is granted. O_NOFOLLOW makes the open fail when the last path component is a symbolic
  // link.
  static std::expected<FileLock, IoError> acquire(const fs::path& folder) {
    if (auto made = create_private_folder(folder); !made) {
      return std::unexpected(describe(folder, made.error()));
    }
    const fs::path path = folder / kDevicesLockName;
    // O_CLOEXEC keeps this descriptor out of any program spawned while the lock is held; an
    // inherited copy would hold the flock lock as well.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(describe(path, IoError::last()));
    // An interrupted wait is retried. Any other flock failure closes the descriptor and returns
    // the error with the path prefixed.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      IoError e = describe(path, IoError::last());
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    return FileLock(fd);
  }

  // The moved-from lock keeps -1, so only one object ever closes the descriptor. The move is
  // needed because acquire returns the lock inside std::expected.
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  // Keeps the error's code and puts "can't lock {path}: " before its message.
  static IoError describe(const fs::path& path, IoError e) {
    e.message = fmt::format("can't lock {}: {}", path.string(), e.message);
    return e;
  }
  int fd_;
};

// One update: both locks, then load, change, save. `change` returns whether
// the list must be saved, and the caller's result.
template <class R, class F>
std::expected<R, IoError> update_devices(F&& change) {
  // The in-process mutex is always taken before the file lock, and both are released only after
  // the save, in reverse order.
  std::lock_guard guard(devices_lock());
  const fs::path path = home_devices_path();
  auto file_lock = FileLock::acquire(path.parent_path());
  if (!file_lock) return std::unexpected(file_lock.error());
  // The load happens under both locks, so a change made by another process before the lock was
  // taken is seen here.
  auto devices = load_devices(path);
  if (!devices) return std::unexpected(devices.error());
  auto [save, result] = change(*devices);
  // When the lambda reports no change, for example because no phone has the key, the file is left
  // untouched.
  if (save) {
    if (auto saved = save_devices(path, *devices); !saved) return std::unexpected(saved.error());
  }
  return std::move(result);
}

// Only the first match is returned; any later record with the same key is ignored.
Device* first_with_key(std::vector<Device>& devices, std::string_view key) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.key == key; });
  return it == devices.end() ? nullptr : &*it;
}

// The registration's identity: the environment with the token of a simulator
// registration or the credential of any other; none while incomplete.
std::optional<std::pair<std::string, std::string>> push_identity(const Device& d) {
  // An env of "relay" with credential "c" gives ("relay", "c"). "simulator" uses the token
  // instead. Any env whose secret is missing, and any other env, which has neither secret stored,
  // gives none.
  if (!d.push_env) return std::nullopt;
  const auto& secret = *d.push_env == "simulator" ? d.push_token : d.push_credential;
  if (!secret) return std::nullopt;
  return std::pair(*d.push_env, *secret);
}

}  // namespace

json::OrderedValue Device::to_record() const { return json_record().write(*this); }

json::Value Device::to_json() const { return json::to_value(to_record()); }

// Clears all five push members; name, lang, last_seen and relay_keys stay as they are.
void Device::clear_push_registration() {
  push_token.reset();
  push_credential.reset();
  push_key.reset();
  push_env.reset();
  push_kinds.clear();
}

// Records are written in vector order, each in the field table's member order.
std::string devices_file_text(const std::vector<Device>& devices) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& d : devices) list.push_back(d.to_record());
  return json::write_pretty(list);
}

json::Result<std::vector<Device>> parse_devices(std::string_view text) {
  return json::from_text<std::vector<Device>>(text);
}

std::expected<std::vector<Device>, IoError> load_devices(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is an empty list, and the cache is left as it is.
    if (errno == ENOENT) return std::vector<Device>{};
    return std::unexpected(IoError::last());
  }
  const FileStamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size,
                        static_cast<std::uint64_t>(st.st_ino)};
  {
    std::lock_guard lock(cache_mutex());
    // The cached vector is copied into the result, so callers may change their list without
    // touching the cache.
    if (cache() && cache()->path == path && cache()->stamp == stamp) return cache()->devices;
  }

  auto read = read_state_file(path);
  if (!read) return std::unexpected(read.error());
  // A read that finds no file, for example one removed after the stat, gives an empty list.
  if (!*read) return std::vector<Device>{};
  const std::string& text = **read;

  auto devices = parse_devices(text);
  if (!devices) {
    return std::unexpected(IoError::other(
        std::errc::invalid_argument,
        fmt::format("{} can't be read: {}", path.string(), devices.error().display())));
  }
  {
    std::lock_guard lock(cache_mutex());
    // The stamp stored here is the one taken before the read. If the file changed in between, the
    // next stat will differ and the file is read again.
    cache() = CacheEntry{path, stamp, *devices};
  }
  return std::move(*devices);
}

std::expected<void, IoError> save_devices(const fs::path& path, const std::vector<Device>& devices) {
  auto written = write_private_file(path, devices_file_text(devices));
  if (!written) return written;
  std::lock_guard lock(cache_mutex());
  // The cache is dropped only after a successful write, so the next load parses the file just
  // written.
  cache().reset();
  return {};
}

fs::path home_devices_path() { return home_dir() / kDevicesFileName; }

std::expected<std::vector<Device>, IoError> load_home_devices() {
  return load_devices(home_devices_path());
}

std::vector<Device> load_devices_or_empty() {
  auto devices = load_home_devices();
  if (devices) return std::move(*devices);
  // The error is logged on every call that fails; the caller sees an empty list.
  log::err("{}paired phones: {}\n", log::log_timestamp(), devices.error().message);
  return {};
}

std::expected<std::optional<Device>, IoError> lookup_device(std::string_view key) {
  auto devices = load_home_devices();
  if (!devices) return std::unexpected(devices.error());
  if (Device* d = first_with_key(*devices, key)) return std::optional<Device>(std::move(*d));
  return std::optional<Device>();
}

std::optional<Device> find_device(std::string_view key) {
  auto devices = load_devices_or_empty();
  if (Device* d = first_with_key(devices, key)) return std::move(*d);
  return std::nullopt;
}

std::expected<std::size_t, IoError> add_device(std::string_view key, std::string_view name,
                                               std::optional<std::string_view> phone_id) {
  // Records are dropped by key, or by phone id when both the new and the old record have one. For
  // example, with A holding key k and B holding phone id p, adding key k with phone id p drops
  // both and returns 2. The new record is appended last, and the list is always saved.
  return update_devices<std::size_t>([&](std::vector<Device>& devices) {
    const std::size_t removed = std::erase_if(devices, [&](const Device& d) {
      return d.key == key || (phone_id && d.phone_id && *d.phone_id == *phone_id);
    });
    // added_at and last_seen share one clock reading.
    const std::int64_t now = core::now_ms();
    Device device;
    device.key = std::string(key);
    device.name = std::string(name);
    if (phone_id) device.phone_id = std::string(*phone_id);
    device.added_at = now;
    device.last_seen = now;
    devices.push_back(std::move(device));
    return std::pair(true, removed);
  });
}

std::expected<Device, std::string> remove_device(std::string_view which) {
  auto result = update_devices<std::expected<Device, std::string>>([&](std::vector<Device>& devices) {
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const Device& d = devices[i];
      // Keys match by prefix and names only exactly. If "ab" prefixes two keys, the result is the
      // "matches more than one phone" error and nothing is saved. An empty `which` prefixes every
      // key.
      if (d.key.starts_with(which) || d.name == which) matches.push_back(i);
    }
    if (matches.empty()) {
      return std::pair(false, std::expected<Device, std::string>(
                                  std::unexpected(fmt::format("no paired phone matches {}", which))));
    }
    if (matches.size() > 1) {
      return std::pair(false, std::expected<Device, std::string>(
                                  std::unexpected(fmt::format("{} matches more than one phone", which))));
    }
    Device removed = std::move(devices[matches.front()]);
    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(matches.front()));
    return std::pair(true, std::expected<Device, std::string>(std::move(removed)));
  });
  // An I/O error is passed on as its message text only.
  if (!result) return std::unexpected(result.error().message);
  return std::move(*result);
}

std::expected<bool, IoError> store_push_registration(std::string_view key,
                                                     const PushRegistration& registration) {
  return update_devices<bool>([&](std::vector<Device>& devices) {
    Device* device = first_with_key(devices, key);
    if (!device) return std::pair(false, false);
    // The old registration is always cleared first, so a registration without an env withdraws it
    // and the list is still saved.
    device->clear_push_registration();
    if (registration.env) {
      const std::string& env = *registration.env;
      device->push_env = env;
      // A simulator env keeps only the token, a relay env only the credential. Any other env
      // string stores env, key and kinds but no secret, so push_identity gives none and no other
      // phone is cleared.
      if (env == "simulator") device->push_token = registration.token;
      if (env == "relay") device->push_credential = registration.credential;
      device->push_key = registration.key;
      device->push_kinds = registration.kinds;
      if (const auto identity = push_identity(*device)) {
        for (Device& other : devices) {
          // If phones A and B both hold ("relay", "c1") and A stores ("relay", "c1"), B's
          // registration is cleared. Phones without an identity never compare equal and are
          // skipped.
          if (other.key == key || push_identity(other) != identity) continue;
          log::out("{}[push] {} had this phone's push registration too; cleared it\n",
                   log::log_timestamp(), log::log_safe(other.name));
          other.clear_push_registration();
        }
      }
    }
    return std::pair(true, true);
  });
}

std::expected<bool, IoError> forget_push_registration(std::string_view key) {
  return update_devices<bool>([&](std::vector<Device>& devices) {
    Device* device = first_with_key(devices, key);
    if (!device) return std::pair(false, false);
    // Always saves when the phone exists, even if it had no registration.
    device->clear_push_registration();
    return std::pair(true, true);
  });
}

std::expected<bool, IoError> set_relay_keys(std::string_view key) {
  return update_devices<bool>([&](std::vector<Device>& devices) {
    Device* device = first_with_key(devices, key);
    if (!device) return std::pair(false, false);
    // The flag is only ever set here, never cleared.
    device->relay_keys = true;
    return std::pair(true, true);
  });
}

std::expected<bool, IoError> note_device_seen(std::string_view key, std::optional<std::string_view> lang,
                                              bool relay) {
  return update_devices<bool>([&](std::vector<Device>& devices) {
    Device* device = first_with_key(devices, key);
    if (!device) return std::pair(false, false);
    // last_seen always changes, so every call that finds the phone writes the file. A false
    // `relay` leaves relay_keys as it was.
    device->last_seen = core::now_ms();
    if (lang) device->lang = std::string(*lang);
    if (relay) device->relay_keys = true;
    return std::pair(true, true);
  });
}

}  // namespace tovix::state
