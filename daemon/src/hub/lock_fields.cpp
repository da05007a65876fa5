#include "hub/lock_fields.h"

#include "hub/notices.h"

namespace tovix::hub {

json::Value chat_lock_info(const ChatSummary& chat, const std::optional<json::Value>& git,
                           const std::optional<BackgroundTasks>& background,
                           const std::optional<std::string>& prompt_suggestion, const std::optional<std::string>& mode) {
  auto note = open_elsewhere_note(chat);
  json::Value fields = json::Value::object();
  fields["state"] = chat.state;
  fields["inUseOnMac"] = chat.in_use_on_mac;
  fields["canTakeOver"] = false;
  fields["readOnly"] = chat.read_only ? json::Value(*chat.read_only) : json::Value(nullptr);
  fields["readOnlyNote"] = note ? note->to_json() : json::Value(nullptr);
  fields["lockTitle"] = nullptr;
  fields["lockHint"] = nullptr;
  fields["sendNote"] = nullptr;
  fields["sendNoteShort"] = nullptr;
  fields["sendToHolder"] = chat.send_to_holder;
  fields["sendHint"] = nullptr;
  fields["waitingOnMac"] = chat.waiting_on_mac;
  fields["mode"] = mode ? json::Value(*mode) : json::Value(nullptr);
  fields["git"] = git ? *git : json::Value(nullptr);
  fields["canRename"] = !chat.read_only;
  fields["renameNote"] = nullptr;
  fields["background"] = background ? background->to_json() : json::Value(nullptr);
  fields["promptSuggestion"] = prompt_suggestion ? json::Value(*prompt_suggestion) : json::Value(nullptr);
  return fields;
}

}  // namespace tovix::hub
