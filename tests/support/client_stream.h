#pragma once
// One `tovix client` run of a streaming method, read line by line as it comes.
// Header-only because it needs the daemon library's process spawner.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/tovix_run.h"

namespace tovix::test {

class ClientStream {
 public:
  explicit ClientStream(const platform::Command& command) {
    auto child = spawn_child(command);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    fd_ = child_->take_stdout().release();
  }
  ~ClientStream() {
    if (child_) {
      child_->kill();
      (void)child_->wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next event line of the stream ("  12 ms  {...}"), or none when the
  // stream ended or nothing came within the limit (roomy by default: the
  // client, the daemon and the stand-ins start slowly on a loaded machine).
  std::optional<nlohmann::json> next(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        seen_ += line + "\n";
        auto brace = line.find("  {");
        if (brace == std::string::npos || line.find(" ms  {") == std::string::npos) continue;
        auto event = nlohmann::json::parse(line.substr(brace + 2), nullptr, false);
        if (!event.is_discarded()) return event;
      }
      if (!test::read_until(fd_, buffer_, [](const std::string& s) { return s.find('\n') != std::string::npos; },
                            deadline)) {
        return std::nullopt;
      }
    }
  }
  // Events up to and including the first of type `type`; fails the test when it doesn't come.
  std::vector<nlohmann::json> until(std::string_view type, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<nlohmann::json> events;
    while (auto event = next(limit)) {
      events.push_back(*event);
      if ((*event)["type"] == type) return events;
    }
    ADD_FAILURE() << "no \"" << type << "\" event; the client printed:\n" << seen_;
    return events;
  }
  // Whether the stream ends (the client exits) within the limit, with no further event.
  bool ends(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto event = next(limit);
    if (event) ADD_FAILURE() << "unexpected event " << event->dump();
    return !event && child_ && child_->wait_for(limit).value_or(std::nullopt).has_value();
  }
  const std::string& seen() const { return seen_; }

 private:
  std::optional<platform::Child> child_;
  int fd_ = -1;
  std::string buffer_;
  std::string seen_;
};

// The first event of the type, or null.
inline nlohmann::json first_of(const std::vector<nlohmann::json>& events, std::string_view type) {
  for (const auto& event : events) {
    if (event["type"] == type) return event;
  }
  return nullptr;
}

}  // namespace tovix::test
