#pragma once
// Opening a chat in its agent's app on the Mac goes through a link that names
// the chat. The id comes from the agent's files, so it is checked against the
// shape of the agents' chat ids (UUIDs and similar tokens) and percent-encoded
// before it goes into a link: a crafted id can't add query keys or path parts.
#include <optional>
#include <string>
#include <string_view>

namespace tovix::hub {

// The id as it may stand in an app link: 1 to 128 ASCII letters, digits, "-",
// "_" or "."; anything else gives none. Percent-encoded for a link (a no-op
// for ids of that shape, kept so that a wider shape stays safe).
std::optional<std::string> app_link_id(std::string_view chat_id);

}  // namespace tovix::hub
