/*
 * Decides whether a hook-based agent's tool call may run without asking the phone. The two name
 * tables sort tools into read-only, edit, delete, shell, MCP or other. For edits and deletes, the
 * input's path is resolved through symbolic links against the project folder, screened for hidden
 * components, and checked against protected configuration names and the git hooks folder. The
 * helpers answer false or none on whatever they can't resolve, and is_auto_allowed combines them
 * per mode.
 */
#include "agents/tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "runner/git.h"
#include "util/text.h"

namespace tovix::agents {

namespace fs = std::filesystem;

namespace {

// Matched by exact case; Task and task are both listed, and outside the edits and full modes
// is_auto_allowed excludes them again.
constexpr std::array<std::string_view, 12> kReadOnlyTools = {
    "LS",        "Read",        "Grep",           "Glob",           "List",
    "Task",      "task",        "ReadLints",      "TodoWrite",      "updateTodos",
    "SemanticSearch", "ListMcpResources"};

constexpr std::array<std::string_view, 6> kEditTools = {"Edit",       "Write",      "MultiEdit",
                                                        "StrReplace", "ApplyPatch", "EditNotebook"};

// lstat, not stat: a dangling symbolic link counts as existing, so resolve_existing_prefix stops
// at it and canonical then fails instead of the walk skipping past it.
bool status_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The path's components without empty ones (a trailing "/" gives an empty one).
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p.relative_path()) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// The deepest part of `path` that exists (own status), made canonical, with the
// missing components appended in order. None when no part exists or the existing
// part can't be made canonical (a dangling symbolic link, a loop).
std::optional<fs::path> resolve_existing_prefix(const fs::path& path) {
  auto parts = components(path);
  fs::path root = path.root_path();
  std::size_t existing = parts.size();
  // Shortens the path by one component each round; e.g. for /p/new/f.txt with only /p existing, it
  // tries /p/new/f.txt, /p/new, then /p, canonicalises /p and appends new and f.txt.
  for (;;) {
    fs::path candidate = root;
    for (std::size_t i = 0; i < existing; ++i) candidate /= parts[i];
    if (status_exists(candidate)) {
      std::error_code ec;
      fs::path resolved = fs::canonical(candidate, ec);
      if (ec) return std::nullopt;
      for (std::size_t i = existing; i < parts.size(); ++i) resolved /= parts[i];
      return resolved;
    }
    if (existing == 0) return std::nullopt;
    --existing;
  }
}

// The components of `inner` below `outer` (compared as whole components), or none
// when `inner` doesn't lie at or below `outer`.
std::optional<std::vector<fs::path>> relative_below(const fs::path& outer, const fs::path& inner) {
  if (outer.root_path() != inner.root_path()) return std::nullopt;
  auto o = components(outer);
  auto i = components(inner);
  // Whole components are compared, so /p/ab is not below /p/a; an equal path gives an empty
  // vector.
  if (i.size() < o.size() || !std::equal(o.begin(), o.end(), i.begin())) return std::nullopt;
  return std::vector<fs::path>(i.begin() + static_cast<std::ptrdiff_t>(o.size()), i.end());
}

// Lower case as far as the names below care: ASCII letters, and the Kelvin sign,
// whose lower case is the ASCII "k". Text that is not UTF-8 counts as empty.
std::string lower_name(const fs::path& name) {
  std::string s = name.string();
  // An invalid name becomes empty, which matches none of the protected names.
  if (!util::is_valid_utf8(s)) return {};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool is_protected_name(std::string_view name, std::string_view folder) {
  for (std::string_view base : {"lefthook", "lefthook-local"}) {
    for (std::string_view ext : {"yml", "yaml", "json", "toml"}) {
      // The length test allows nothing between base, dot and extension, so a name like base.x.yml
      // fails.
      if (name.size() == base.size() + 1 + ext.size() && name.starts_with(base) &&
          name[base.size()] == '.' && name.ends_with(ext))
        return true;
    }
  }
  if (name.starts_with("mise.") && name.ends_with(".toml")) return true;
  // Config names are protected only inside a folder of that name; both names arrive lowercased.
  if (folder == "mise" && name.starts_with("config") && name.ends_with(".toml")) return true;
  for (std::string_view fixed : {"flake.nix", "shell.nix", "devenv.nix", "devbox.json", "devenv.yaml"}) {
    if (name == fixed) return true;
  }
  return false;
}

}  // namespace

std::string_view tool_kind_name(ToolKind kind) {
  switch (kind) {
    case ToolKind::mcp: return "mcp";
    case ToolKind::edit: return "edit";
    case ToolKind::remove: return "delete";
    case ToolKind::shell: return "shell";
    case ToolKind::other: return "other";
  }
  return "other";
}

bool is_read_only_tool(std::string_view tool) {
  return std::find(kReadOnlyTools.begin(), kReadOnlyTools.end(), tool) != kReadOnlyTools.end();
}

std::optional<ToolKind> classify_tool_kind(std::string_view tool) {
  if (is_read_only_tool(tool)) return std::nullopt;
  if (std::find(kEditTools.begin(), kEditTools.end(), tool) != kEditTools.end()) return ToolKind::edit;
  if (tool == "Delete") return ToolKind::remove;
  if (tool == "Shell" || tool == "WriteShellStdin") return ToolKind::shell;
  if (tool == "FetchMcpResource" || tool.starts_with("MCP:")) return ToolKind::mcp;
  return ToolKind::other;
}

std::string tool_input_path(ToolKind kind, const json::Value& input) {
  // A non-object input or a non-string member yields null here, and the caller gets an empty
  // string.
  auto member = [&](const char* key) -> const json::Value* {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return nullptr;
    return &*it;
  };
  const json::Value* found = nullptr;
  switch (kind) {
    case ToolKind::shell:
      found = member("command");
      break;
    case ToolKind::edit:
    case ToolKind::remove:
      found = member("file_path");
      if (!found) found = member("path");
      break;
    default:
      break;
  }
  return found ? found->get<std::string>() : std::string();
}

bool path_inside_project(const fs::path& project, const fs::path& path) {
  // An empty path, which tool_input_path gives for a missing member, is not absolute and fails
  // here.
  if (!path.is_absolute()) return false;
  for (const auto& c : path) {
    // Any ".." is refused before resolution, even one that would stay inside the project.
    if (c == "..") return false;
  }
  auto target = resolve_existing_prefix(path);
  if (!target) return false;
  std::error_code ec;
  fs::path root = fs::canonical(project, ec);
  // An uncanonicalisable project is compared as given; a resolved target may then not lie below
  // it, and the phone is asked.
  if (ec) root = project;
  auto relative = relative_below(root, *target);
  // The project folder itself isn't editable: an empty relative part fails.
  if (!relative || relative->empty()) return false;
  fs::path rel;
  for (const auto& c : *relative) {
    // One hidden component is enough, so .git, .env and anything in a dot folder go to the phone.
    if (c.string().starts_with('.')) return false;
    rel /= c;
  }
  return !is_protected_project_file(rel, root);
}

bool is_protected_project_file(const fs::path& relative_path, const fs::path& project) {
  const fs::path full = project / relative_path;
  if (is_protected_name(lower_name(full.filename()), lower_name(full.parent_path().filename())))
    return true;

  // When git names a hooks folder, membership in it alone decides; the walk below runs only when
  // it can't.
  if (auto hooks = runner::git_hooks_path(project)) {
    fs::path folder = resolve_existing_prefix(*hooks).value_or(fs::path(*hooks));
    return relative_below(folder, full).has_value();
  }
  // Git can't say where the hooks are: inside any repository, every file might be one.
  for (fs::path dir = project;; dir = dir.parent_path()) {
    if (status_exists(dir / ".git")) return true;
    if (dir == dir.parent_path() || dir.empty()) return false;
  }
}

bool is_dir_or_symlink(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
}

bool is_auto_allowed(std::string_view mode, std::string_view tool, const json::Value& input,
                     const fs::path& project) {
  if (mode == "full") return true;
  if (mode == "edits") {
    if (is_read_only_tool(tool)) return true;
    auto kind = classify_tool_kind(tool);
    if (kind == ToolKind::edit) return path_inside_project(project, tool_input_path(*kind, input));
    if (kind == ToolKind::remove) {
      std::string path = tool_input_path(*kind, input);
      return path_inside_project(project, path) && !is_dir_or_symlink(path);
    }
    return false;
  }
  // Covers ask and every unknown mode: read-only tools without the two Task spellings.
  return is_read_only_tool(tool) && tool != "Task" && tool != "task";
}

}  // namespace tovix::agents
