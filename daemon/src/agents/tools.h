#pragma once
// Whether a hook-based agent's tool call may run without asking the phone.
//
// The tool names are the Cursor CLI's. The permission modes are "ask", "edits" and
// "full"; any other mode behaves as "ask". Every test answers yes or no and never
// an error: whatever can't be resolved (a path, a repository's hooks folder) counts
// against running on its own, so the phone is asked.
//
// The path tests read file status and canonical paths on every call and may run
// `git` once (2 s limit); nothing is cached. They block: call them from the
// blocking pool or a thread, not from a runtime worker's task body.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tovix::agents {

// How the phone is asked about a call.
enum class ToolKind {
  mcp,     // "mcp": FetchMcpResource and every "MCP:" tool
  edit,    // "edit"
  remove,  // "delete"
  shell,   // "shell"
  other,   // "other"
};

// "mcp", "edit", "delete", "shell", "other".
std::string_view tool_kind_name(ToolKind kind);

// Tools that only read: LS, Read, Grep, Glob, List, Task, task, ReadLints,
// TodoWrite, updateTodos, SemanticSearch, ListMcpResources (exact case).
bool is_read_only_tool(std::string_view tool);

// The kind of a tool call; none for a read-only tool.
std::optional<ToolKind> classify_tool_kind(std::string_view tool);

// What the call acts on: "command" for a shell call; "file_path", else "path", for
// edit and delete; "" when that member is missing or not a string, and for every
// other kind.
std::string tool_input_path(ToolKind kind, const json::Value& input);

// Whether `path` is a file that the "edits" mode may change on its own: an absolute
// path without "..", that lies strictly inside the project folder once symbolic
// links are resolved (missing trailing components are allowed), with no component
// of the relative path starting with ".", and not a protected project file.
bool path_inside_project(const std::filesystem::path& project, const std::filesystem::path& path);

// Files that set up the project's tools and so run code on the user's next command:
// lefthook and mise configuration, nix/devenv/devbox files, and anything inside the
// repository's git hooks folder (or, when git can't tell where that is while a
// ".git" entry exists in the project or above it, every file). `relative_path` is
// relative to `project`.
bool is_protected_project_file(const std::filesystem::path& relative_path,
                               const std::filesystem::path& project);

// Whether the path itself (not following a symbolic link) is a folder or a symbolic
// link; false when its status can't be read.
bool is_dir_or_symlink(const std::filesystem::path& path);

// Whether a call of `tool` with `input` may run in `mode` without asking the phone:
// "full" allows everything; "edits" allows read-only tools, edits of editable paths
// and deletes of editable paths that are neither folders nor symbolic links; any
// other mode allows read-only tools except Task and task.
bool is_auto_allowed(std::string_view mode, std::string_view tool, const json::Value& input,
                     const std::filesystem::path& project);

}  // namespace tovix::agents
