#include "antigravity/env.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "util/text.h"

namespace tovix::antigravity {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 7> kAllowedNames = {
    "AGY_ADC_AUTH",          "GEMINI_API_KEY",         "GOOGLE_API_KEY",
    "GOOGLE_CLOUD_PROJECT",  "GOOGLE_CLOUD_LOCATION",  "GOOGLE_GEMINI_BASE_URL",
    "GOOGLE_APPLICATION_CREDENTIALS"};
constexpr std::string_view kGatewayPrefix = "AGY_LLM_GATEWAY_";

// The shell prints the markers itself, so that whatever its startup files print
// can be told from the environment.
constexpr const char* kCaptureScript = "printf '\\0tovix-env\\0'; /usr/bin/env -0; printf '\\0tovix-end\\0'";
constexpr std::string_view kStartMarker{"\0tovix-env\0", 11};
constexpr std::string_view kEndMarker{"\0tovix-end\0", 11};

constexpr auto kCaptureLimit = 5s;
constexpr int kBusyRetries = 20;
constexpr auto kBusyPause = 50ms;
constexpr std::size_t kReadChunk = 8192;

// Keeps secrets from lingering in freed memory.
void wipe(std::string& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

std::optional<platform::Child> start_shell(const platform::Command& command) {
  for (int attempt = 0;; ++attempt) {
    auto child = platform::spawn(command);
    if (child) return std::move(*child);
    // The program file is still being written (an update of the shell): try again.
    if (!child.error().is(std::errc::text_file_busy) || attempt == kBusyRetries) return std::nullopt;
    std::this_thread::sleep_for(kBusyPause);
  }
}

// Reads the pipe until the end marker, its end, a read error, the deadline or
// the byte limit.
void read_capture(int fd, std::chrono::steady_clock::time_point deadline, std::string& buffer) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t searched = 0;  // the end marker isn't in buffer[0, searched)
  char chunk[kReadChunk];
  while (true) {
    if (buffer.find(kEndMarker, searched) != std::string::npos) return;
    searched = buffer.size() >= kEndMarker.size() ? buffer.size() - kEndMarker.size() + 1 : 0;
    if (buffer.size() >= kMaxLoginOutputBytes) return;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    pollfd wanted{fd, POLLIN, 0};
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<std::int64_t>(wait_ms, 60'000)));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const std::size_t room = std::min(kReadChunk, kMaxLoginOutputBytes - buffer.size());
    const ssize_t n = ::read(fd, chunk, room);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      sodium_memzero(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return;
    }
  }
}

LoginEnvironmentCache& process_cache() {
  // Never destroyed: detached warm-up threads may still use it while the
  // process exits.
  static auto* cache = new LoginEnvironmentCache({.capture = [] {
    const char* home = std::getenv("HOME");
    return run_login_shell(login_shell_path(), home != nullptr ? fs::path(home) : fs::path(), kCaptureLimit);
  }});
  return *cache;
}

void capture_on_detached_thread() {
  try {
    std::thread([] { (void)process_cache().read(true); }).detach();
  } catch (const std::system_error&) {
    // No thread: the next capturing read captures instead.
  }
}

bool own_gemini_key_set() { return std::getenv("GEMINI_API_KEY") != nullptr; }

}  // namespace

bool antigravity_env_allowed(std::string_view name) {
  if (name.starts_with(kGatewayPrefix)) return true;
  for (auto allowed : kAllowedNames) {
    if (name == allowed) return true;
  }
  return false;
}

bool login_pair_allowed(std::string_view name, std::string_view value) {
  return antigravity_env_allowed(name) && !value.empty();
}

fs::path login_shell_path() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr) {
    const std::string_view text(shell);
    if (!text.empty() && text.front() == '/' && util::is_valid_utf8(text)) return fs::path(text);
  }
  return "/bin/zsh";
}

EnvPairs parse_login_environment(std::string_view output) {
  const auto start = output.find(kStartMarker);
  if (start == std::string_view::npos) return {};
  std::string_view rest = output.substr(start + kStartMarker.size());
  if (const auto end = rest.find(kEndMarker); end != std::string_view::npos) rest = rest.substr(0, end);
  EnvPairs pairs;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view entry = rest.substr(0, nul);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && util::is_valid_utf8(entry)) {
      const auto name = entry.substr(0, eq);
      const auto value = entry.substr(eq + 1);
      if (login_pair_allowed(name, value)) pairs.emplace_back(name, value);
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return pairs;
}

EnvPairs run_login_shell(const fs::path& shell, const fs::path& folder, std::chrono::nanoseconds limit) {
  platform::Command command(shell.string());
  command.args({"-ilc", kCaptureScript})
      .cwd(folder)
      .stdin_mode(platform::Stdio::null)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::null)
      .new_process_group();
  auto child = start_shell(command);
  if (!child) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string buffer;
  {
    platform::UniqueFd out = child->take_stdout();
    if (out) read_capture(out.get(), deadline, buffer);
  }
  // Whatever the startup files started goes with the shell.
  child->signal_group(SIGKILL);
  (void)child->wait();
  EnvPairs pairs = parse_login_environment(buffer);
  wipe(buffer);
  return pairs;
}

LoginEnvironmentCache::LoginEnvironmentCache(Options options) : options_(std::move(options)) {}

EnvPairs LoginEnvironmentCache::read(bool capture) {
  std::unique_lock lock(mutex_);
  touched_ = true;
  const bool due = !list_ || stale_ || options_.now() - captured_at_ >= options_.max_age;
  if (!capture || !due) return list_.value_or(EnvPairs{});
  if (capturing_) {
    captured_.wait_for(lock, options_.wait_limit, [this] { return !capturing_; });
    return list_.value_or(EnvPairs{});
  }
  capturing_ = true;
  stale_ = false;
  lock.unlock();
  EnvPairs result;
  try {
    result = options_.capture();
  } catch (...) {
    // Stored as an empty capture, like any other failure.
  }
  lock.lock();
  list_ = result;
  captured_at_ = options_.now();
  capturing_ = false;
  captured_.notify_all();
  return result;
}

bool LoginEnvironmentCache::claim_warm_up(std::chrono::nanoseconds max_age) {
  std::lock_guard lock(mutex_);
  touched_ = true;
  if (capturing_ || (list_ && options_.now() - captured_at_ < max_age)) return false;
  stale_ = true;
  return true;
}

void LoginEnvironmentCache::mark_stale() {
  std::lock_guard lock(mutex_);
  if (touched_) stale_ = true;
}

EnvPairs capture_login_environment(bool capture) { return process_cache().read(capture); }

EnvPairs antigravity_env(bool use_login, bool capture) {
  EnvPairs env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || !util::is_valid_utf8(entry)) continue;
    const std::string_view name = entry.substr(0, eq);
    if (antigravity_env_allowed(name)) env.emplace_back(name, entry.substr(eq + 1));
  }
  if (!use_login || env_has_gemini_key(env)) return env;
  for (auto& [name, value] : capture_login_environment(capture)) {
    bool known = false;
    for (const auto& own : env) known = known || own.first == name;
    if (!known) env.emplace_back(std::move(name), std::move(value));
  }
  return env;
}

bool env_has_gemini_key(const EnvPairs& env) {
  for (const auto& pair : env) {
    if (pair.first == "GEMINI_API_KEY") return true;
  }
  return false;
}

bool gemini_key_available(bool use_login) {
  return !use_login || env_has_gemini_key(antigravity_env(true, false));
}

void warm_login_environment(std::chrono::nanoseconds max_age) {
  if (process_cache().claim_warm_up(max_age)) capture_on_detached_thread();
}

void warm_login_environment_at_start(bool use_login) {
  if (use_login && !own_gemini_key_set()) capture_on_detached_thread();
}

void refresh_login_environment() { process_cache().mark_stale(); }

}  // namespace tovix::antigravity
