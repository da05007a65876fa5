/*
 * Holds Antigravity's process-wide switch that turns phone turns off, and turns `agy` output into
 * text the phone can show. set_antigravity_refusal logs the reason, flips the switch with the
 * self-test file's path and kills the tracked `agy` children; current_antigravity_refusal reads
 * the switch back. model_argument joins model and effort the way split_effort in the options takes
 * them apart.
 */
#include "antigravity/refusal.h"

#include <fmt/core.h>

#include "agents/child_turn.h"
#include "antigravity/agent.h"
#include "antigravity/env.h"
#include "antigravity/live.h"
#include "log/log.h"
#include "state/home.h"
#include "util/text.h"

namespace tovix::antigravity {
namespace {

// A function-local static, so every caller shares one switch.
agents::PhoneTurnsSwitch& phone_turns() {
  static agents::PhoneTurnsSwitch turns;
  return turns;
}

constexpr std::size_t kErrorLineChars = 500;

}  // namespace

std::optional<agents::TurnsOff> current_antigravity_refusal() { return phone_turns().reason(); }

i18n::Text refusal_text(agents::TurnsOff reason) {
  // Any reason other than ran_unasked is worded as hooks not loaded.
  return i18n::Text(reason == agents::TurnsOff::ran_unasked ? T_AGY_RAN_UNASKED : T_AGY_HOOKS_NOT_LOADED);
}

void set_antigravity_refusal(agents::TurnsOff reason) {
  log::err("{}[antigravity] phone turns turned off: {}\n", log::log_timestamp(), refusal_text(reason).to_string());
  // The switch is flipped before the children are killed.
  phone_turns().turn_off(reason, state::home_dir() / "antigravity-self-test.json");
  kill_antigravity_children();
}

void clear_antigravity_refusal_for_tests() { phone_turns().reset(); }

std::string model_argument(std::string_view model, const std::optional<std::string>& effort) {
  // No effort or "default" gives the bare model; ("m", "high") gives "m-high".
  if (!effort || *effort == "default") return std::string(model);
  return fmt::format("{}-{}", model, *effort);
}

std::optional<i18n::Text> antigravity_error_text(std::string_view output) {
  std::optional<std::string_view> last;
  // Keeps the last non-blank trimmed line; output with only blank lines gives none, even if it
  // contains the phrases below.
  for (std::string_view rest = output; !rest.empty();) {
    const std::string_view line = util::trim(util::next_line(rest));
    if (!line.empty()) last = line;
  }
  if (!last) return std::nullopt;
  // The Gemini key is tested on the whole output before the sign-in phrases, and refreshes the
  // cached login environment as a side effect.
  if (output.find("GEMINI_API_KEY") != std::string_view::npos) {
    refresh_login_environment();
    return i18n::Text(T_GEMINI_KEY_MISSING);
  }
  for (std::string_view sign_in : {"authentication required", "authentication failed", "Please sign in"}) {
    if (output.find(sign_in) != std::string_view::npos) return i18n::Text(T_AGY_NOT_SIGNED_IN);
  }
  std::string_view line = *last;
  // At most one prefix is removed: "Error: quota exceeded" becomes "quota exceeded".
  for (std::string_view prefix : {"Error: ", "error: "}) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      break;
    }
  }
  // The line is cut to kErrorLineChars (500).
  return i18n::Text::from(std::string(util::take_chars(line, kErrorLineChars)));
}

std::optional<i18n::Text> word_optional_error(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (auto worded = antigravity_error_text(*text)) return worded;
  // Text with no non-blank line is returned as it stands, not dropped.
  return i18n::Text::from(*text);
}

}  // namespace tovix::antigravity
