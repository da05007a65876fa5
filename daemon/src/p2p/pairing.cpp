/*
 * Limits wrong pairing codes per connection with an atomic counter and serves the pair request.
 * The steps run in order: protocol check, one try taken, code redeemed, try returned on success,
 * then the device recorded and the Mac's identity answered.
 */
#include "p2p/pairing.h"

#include <string>

#include "log/log.h"
#include "log/outside_text.h"
#include "p2p/request.h"
#include "state/devices.h"
#include "state/pairing_codes.h"
#include "util/text.h"

namespace tovix::p2p {

bool PairingTries::take() {
  int used = used_.load();
  // On failure compare_exchange_weak reloads used, so the limit is checked against the fresh
  // count. With limit 5 and used 4, two racing takes leave used at 5 and one returns false.
  do {
    if (used >= limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + 1));
  return true;
}

void PairingTries::give_back() { used_.fetch_sub(1); }

std::expected<json::Value, core::PhoneError> pair_phone(std::string_view phone_id,
                                                        const core::Args& args,
                                                        PairingTries& tries) {
  return pair_phone(phone_id, args, tries, state::daemon_identity());
}

std::expected<json::Value, core::PhoneError> pair_phone(
    std::string_view phone_id, const core::Args& args, PairingTries& tries,
    const std::optional<state::DaemonIdentity>& mac) {
  // With kProtocolVersion 2, a phone sending 1 or nothing hears the Mac is newer; one sending 3
  // hears the phone is newer.
  if (!args.protocol || *args.protocol < kProtocolVersion) {
    return std::unexpected(core::PhoneError{i18n::Text(T_MAC_NEWER), core::code::kUnsupported});
  }
  if (*args.protocol > kProtocolVersion) {
    return std::unexpected(core::PhoneError{i18n::Text(T_PHONE_NEWER), core::code::kUnsupported});
  }

  if (!tries.take()) {
    return std::unexpected(
        core::PhoneError{i18n::Text(T_TOO_MANY_CODES), core::code::kUnauthorized});
  }
  auto redeemed = state::redeem_pairing_code(args.code.value_or(""));
  if (!redeemed) {
    // Logged when this wrong code spent the last try; later requests stop at take().
    if (tries.exhausted()) {
      log::out("{}[{}] {} wrong pairing codes: no more pairing on this connection\n",
               log::log_timestamp(), short_id(phone_id), kPairingTriesPerConnection);
    }
    return std::unexpected(
        core::PhoneError{std::move(redeemed.error()), core::code::kUnauthorized});
  }
  // A right code does not count toward the limit.
  tries.give_back();

  const std::string name =
      args.name && !util::is_blank(*args.name) ? *args.name : std::string("iPhone");
  std::optional<std::string_view> app_phone_id;
  if (args.phone_id) {
    const std::string_view trimmed = util::trim(*args.phone_id);
    // An id blank after trimming or over 64 characters is dropped, and pairing goes on without it.
    if (!trimmed.empty() && trimmed.size() <= 64) app_phone_id = trimmed;
  }

  auto added = state::add_device(phone_id, name, app_phone_id);
  if (!added)
    return std::unexpected(core::PhoneError::literal(added.error().message, core::code::kUnknown));

  if (args.relay_keys.value_or(false)) {
    // A failure here is only logged; pairing still succeeds.
    if (auto set = state::set_relay_keys(phone_id); !set) {
      log::err("{}paired phones: {}\n", log::log_timestamp(), set.error().message);
    }
  }

  log::out("{}paired: {} ({}){}\n", log::log_timestamp(), log::log_safe(name),
           phone_id.substr(0, 8), *added > 0 ? ", replacing its old pairing" : "");

  json::Value answer = json::Value::object();
  // Null while the daemon identity is not known yet.
  answer["mac"] = mac ? json::Value(mac->mac) : json::Value(nullptr);
  answer["macName"] = mac ? mac->name : state::cached_mac_name();
  answer["ok"] = true;
  answer["protocol"] = kProtocolVersion;
  return answer;
}

}  // namespace tovix::p2p
