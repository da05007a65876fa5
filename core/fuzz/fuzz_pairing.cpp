// Reads arbitrary bytes as a scanned pairing link. Whatever reads must write a
// link that reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  auto info = tovix::core::PairingInfo::parse(link);
  if (!info) {
    if (info.error().to_string().empty()) std::abort();
    return 0;
  }
  auto again = tovix::core::PairingInfo::parse(info->to_url());
  if (!again || *again != *info) std::abort();
  return 0;
}
