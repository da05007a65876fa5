#pragma once
// The random ids the daemon hands to Claude Code (a new or forked chat's session
// id, each user message's "uuid"), and the two image forms of a phone message's
// pictures for agents. Pure apart from the random generator; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "agents/helpers.h"
#include "agents/images.h"
#include "json/value.h"
#include "lib/args.h"

namespace tovix::claude {

// A version-4 UUID in its 36-character lower-case form, from the system's secure
// random generator.
std::string new_session_id();

// Whether the text has that form (agents/helpers.h).
using agents::is_session_id;

// One {"source": {"data", "media_type", "type": "base64"}, "type": "image"}
// block per image, in order; mime type and data are copied unchecked.
std::vector<json::Value> claude_image_blocks(const std::vector<core::ImageArg>& images);

using agents::data_url_image_items;

}  // namespace tovix::claude
