/*
 * Maps four named permission modes to and from Codex's approval policy and sandbox type through
 * the single table kModes. codex_permission_policies builds the approval text and a sandbox object
 * for a mode. codex_mode_of_policies looks for the row whose pair matches, taking the sandbox
 * either as an object with "type" or as a bare string, in hyphenated or camel-case form.
 * codex_mode_choices lists the rows, in table order, as model choices.
 */
#include "codex/policies.h"

#include <array>

#include "agents/helpers.h"

namespace tovix::codex {
namespace {

struct ModeRow {
  std::string_view mode;
  std::string_view approval;
  std::string_view sandbox;
  const i18n::TextEntry& name;
  const i18n::TextEntry& description;
};

// Each approval and sandbox pair appears in one row only, so the reverse lookup finds at most one
// mode. "auto" and "read-only" share "on-request" and differ only by sandbox.
constexpr std::array<ModeRow, 4> kModes{{
    {"ask", "untrusted", "workspaceWrite", T_MODE_ASK_NAME, T_MODE_ASK_TEXT},
    {"auto", "on-request", "workspaceWrite", T_MODE_AUTO_NAME, T_MODE_AUTO_TEXT},
    {"read-only", "on-request", "readOnly", T_MODE_READ_ONLY_NAME, T_MODE_READ_ONLY_TEXT},
    {"full-access", "never", "dangerFullAccess", T_MODE_FULL_NAME, T_MODE_FULL_TEXT},
}};

// Hyphenated names become camel case, for example "workspace-write" gives "workspaceWrite".
// Camel-case or unknown types pass through unchanged.
std::string_view camel_sandbox(std::string_view type) {
  if (type == "read-only") return "readOnly";
  if (type == "workspace-write") return "workspaceWrite";
  if (type == "danger-full-access") return "dangerFullAccess";
  return type;
}

}  // namespace

std::optional<CodexPolicies> codex_permission_policies(std::string_view mode) {
  for (const auto& row : kModes) {
    if (row.mode != mode) continue;
    json::Value sandbox = json::Value::object();
    sandbox["type"] = std::string(row.sandbox);
    return CodexPolicies{std::string(row.approval), std::move(sandbox)};
  }
  return std::nullopt;
}

std::optional<std::string> codex_mode_of_policies(const json::Value& approval, const json::Value& sandbox) {
  std::string type;
  if (sandbox.is_object()) {
    auto it = sandbox.find("type");
    // A sandbox object without a string "type" matches no mode.
    if (it == sandbox.end() || !it->is_string()) return std::nullopt;
    type = it->get<std::string>();
  } else if (sandbox.is_string()) {
    type = sandbox.get<std::string>();
  } else {
    return std::nullopt;
  }
  if (!approval.is_string()) return std::nullopt;
  const std::string_view normal = camel_sandbox(type);
  const auto& approval_text = approval.get_ref<const std::string&>();
  for (const auto& row : kModes) {
    // For example, approval "on-request" with sandbox "read-only" becomes "readOnly" and gives
    // "read-only". A pair absent from the table gives none.
    if (row.approval == approval_text && row.sandbox == normal) return std::string(row.mode);
  }
  return std::nullopt;
}

json::Value codex_mode_choices() {
  std::vector<agents::ModelChoice> choices;
  for (const auto& row : kModes) {
    choices.push_back(agents::ModelChoice{i18n::Text(row.name), std::string(row.mode), i18n::Text(row.description)});
  }
  return agents::model_choices_json(choices);
}

}  // namespace tovix::codex
