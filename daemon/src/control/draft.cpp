#include "control/draft.h"

#include "json/record.h"

namespace tovix::control {

namespace {

// The body's form only: a repeated key, a wrong type or a missing "command" refuses
// it; unknown keys are skipped.
struct DraftRecord {
  static const json::Record<DraftRecord>& json_record() {
    static const json::Record<DraftRecord> r(
        "Draft", {
                     json::field("name", &DraftRecord::name, json::kDefault),
                     json::field("engine", &DraftRecord::engine, json::kDefault),
                     json::field("command", &DraftRecord::command, json::kRequired),
                     json::field("arguments", &DraftRecord::arguments, json::kDefault),
                     json::field("env", &DraftRecord::env, json::kDefault),
                 });
    return r;
  }
  std::string name;
  std::optional<std::string> engine;
  std::string command;
  std::string arguments;
  std::map<std::string, std::string> env;
};

}  // namespace

std::optional<Draft> parse_draft(std::string_view body) {
  auto read = json::from_text<DraftRecord>(body);
  if (!read) return std::nullopt;
  return Draft{std::move(read->name), std::move(read->engine), std::move(read->command),
               std::move(read->arguments), std::move(read->env)};
}

}  // namespace tovix::control
