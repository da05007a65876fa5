#pragma once
// The random ids the daemon hands to Claude Code (a new or forked chat's session
// id, each user message's "uuid"), and the two image forms of a phone message's
// pictures for agents. Pure apart from the random generator; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "lib/args.h"

namespace tovix::claude {

// A version-4 UUID in its 36-character lower-case form, from the system's secure
// random generator.
std::string new_session_id();

// Whether the text has that form: 8-4-4-4-12 lower- or upper-case hex digits.
// Chat ids that go on a command line or into a link are checked with it, so a
// stored or phone-given id can never pass as an option or change the link.
bool is_session_id(std::string_view text);

// One {"source": {"data", "media_type", "type": "base64"}, "type": "image"}
// block per image, in order; mime type and data are copied unchecked.
std::vector<json::Value> claude_image_blocks(const std::vector<core::ImageArg>& images);

// One {"type": "image", "url": "data:{mime};base64,{data}"} item per image.
std::vector<json::Value> data_url_image_items(const std::vector<core::ImageArg>& images);

}  // namespace tovix::claude
