#pragma once
// The projects snapshot: the hub index grouped into the phone's project list,
// newest first, with two change tags and the per-project tags from which
// list_projects answers a phone that holds an older list with only the changes.
//
// Tags are 64-bit numbers: H(bytes) is the first 8 bytes of SHA-256 read as a
// little-endian number, and a number fed into a digest is its 8 little-endian
// bytes. They are compared only within one run of the daemon.
// - etag: moves whenever anything the phone shows moves, activity times and
//   order included;
// - shape tag: moves when a project or chat is added, removed or changes
//   content; blind to activity times and to the order.
//
// Cache: the newest snapshot per include-archived flag is reused while its
// inputs are unchanged (the index by its scan end, the chat states, the live
// sessions' store times, "archived-projects.json"). The cache's mutex is held
// only to look up and to store; two builds may run side by side and the later
// store wins. Snapshots are immutable and shared: readers need no lock.
//
// A chat's live facts come from apply_live_state with the store time its
// listing read (as old as the index itself); the store is read again only for
// chats whose listing read none and for those whose session here recorded a
// store time, which is compared exactly.
//
// Everything here blocks (it may scan, read the archive file, ask agents) and
// belongs on the blocking pool; any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.h"

namespace tovix::hub {

// The tags of one project, as list_projects compares them.
struct ProjectTags {
  std::string path;
  std::vector<std::pair<std::string, std::uint64_t>> chat_tags;  // (chat id, tag) in the project's order
  std::uint64_t project_tag = 0;
};

struct HubSnapshot {
  std::vector<model::Project> projects;  // in list order, each with its chats in order
  std::string etag;               // 16 lower-case hex digits
  std::string shape_tag;          // 16 lower-case hex digits
  std::shared_ptr<const std::vector<ProjectTags>> tags;  // one per project, in list order; never null
};

// The snapshot of the current index (archived projects and chats only with
// `include_archived`); null while the index has none.
std::shared_ptr<const HubSnapshot> build_hub_snapshot(bool include_archived);

// An independent copy of a snapshot's projects, in the same order.
std::vector<model::Project> clone_projects(const std::vector<model::Project>& projects);

// A project of the list (archived ones included) has this path, or one of its
// chats has it as "projectPath"; "chats" is never known.
bool is_known_project_path(std::string_view path);

// H of a byte string (see above).
std::uint64_t digest64(std::string_view bytes);
// 16 lower-case hex digits, zero-padded.
std::string tag_hex(std::uint64_t tag);

}  // namespace tovix::hub
