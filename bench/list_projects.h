// One list_projects as the phone's request handler answers it, for the
// benchmarks of the project list: the snapshot, the answer, and its text.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>

#include "hub/list.h"
#include "hub/snapshot.h"
#include "json/value.h"

namespace tovix::bench {

// The snapshot's etag (empty when there is none); `chats` counts its chats.
inline std::string list_projects(const std::optional<std::string>& etag, std::size_t& chats) {
  auto snapshot = hub::build_hub_snapshot(false);
  if (!snapshot) return {};
  chats = 0;
  for (const auto& project : snapshot->projects) chats += project.chats.size();
  auto answer = hub::chat_list_changes(*snapshot, etag, true);
  benchmark::DoNotOptimize(json::write(answer));
  return snapshot->etag;
}

}  // namespace tovix::bench
