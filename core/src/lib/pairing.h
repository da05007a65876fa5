#pragma once
// The pairing link that the Mac shows as a QR code and the phone scans:
// "tovix://pair?v=1&mac=<key>[&relay=<url>[&key=<access key>]]&name=<name>&code=<code>".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/text.h"

namespace tovix::core {

struct PairingInfo {
  std::string mac;    // the Mac's public key text, as the link carries it
  std::string name;   // the Mac's name for display
  std::string code;   // the one-time pairing code
  std::optional<std::string> relay;  // the relay the Mac is reached through
  std::optional<std::string> key;    // that relay's access key; only with `relay`

  // The link text. `mac` is written as it is; a `key` without a `relay` is left out.
  std::string to_url() const;

  // Reads a scanned link. The error is one of the texts T_NOT_OURS,
  // T_OTHER_VERSION or T_NO_CODE. Any bytes are accepted as input.
  static std::expected<PairingInfo, i18n::Text> parse(std::string_view link);

  bool operator==(const PairingInfo&) const = default;
};

}  // namespace tovix::core
