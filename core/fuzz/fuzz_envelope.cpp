// Reads arbitrary bytes as a request envelope, as request arguments and as a
// generic JSON value. Nothing may crash or hang; whatever reads must write a text
// that reads back to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "lib/args.h"
#include "lib/envelope.h"
#include "lib/keys.h"

namespace {

constexpr std::string_view kMacKey =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto envelope = core::Envelope::parse(text)) {
    auto again = core::Envelope::parse(envelope->to_json_text());
    check(again && *again == *envelope);
    auto verified = envelope->verify(kMacKey, 1'700'000'000'000);
    if (!verified) check(!verified.error().display().empty());
  } else {
    check(!envelope.error().display().empty());
  }

  if (auto args = core::Args::parse(text)) {
    auto again = core::Args::parse(args->to_json_text());
    check(again && *again == *args);
  } else {
    check(!args.error().message().empty());
  }

  if (auto value = json::parse(text)) {
    const std::string written = json::write(*value);
    auto again = json::parse(written);
    check(again && json::write(*again) == written);
  }

  (void)core::PublicKey::parse(text);
  return 0;
}
