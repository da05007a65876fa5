/*
 * Delivers sealed notifications. send_pushes walks the recipients, builds each one's text and
 * calls send_push. send_push decodes the key, seals the JSON payload, derives urgency and the
 * collapse id, then dispatches on push_env to the relay helper (a curl POST) or the simulator
 * helper (xcrun simctl push). Outcomes become Sent or an error string. send_pushes logs each
 * outcome, forgets registrations the relay answered with 410, and settles hold-back reservations
 * through a guard object.
 */
#include "push/sender.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/url/parse.hpp>

#include "i18n/lang.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "push/texts.h"
#include "runner/command.h"
#include "runner/curl.h"
#include "util/text.h"

namespace tovix::push {

namespace {

std::string trimmed(std::string_view bytes) { return std::string(util::trim(runner::lossy_utf8(bytes))); }

bool is_loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return url.host() == "localhost";
    default: return false;
  }
}

std::expected<Sent, std::string> send_to_relay(const state::Device& device, const std::string& sealed, bool urgent,
                                               const std::optional<std::string>& collapse) {
  if (!device.push_credential || device.push_credential->empty()) {
    return std::unexpected(std::string("no relay credential"));
  }
  auto base = push_relay_base();
  if (!base) return std::unexpected(base.error());
  const std::string url = *base + "/v1/push";
  // The body holds the phone's credential: it goes to curl on its standard
  // input with the header, never on its command line.
  const std::string body = json::write(push_request_body(*device.push_credential, sealed, urgent, collapse));
  auto config = runner::curl_config_text({"content-type: application/json"}, {{"data-binary", body}});
  if (!config) return std::unexpected(config.error().message);
  // -o /dev/stderr sends the response body to the error stream and -w prints only the HTTP status
  // on standard output. As a result, out holds a status such as "200" and err holds the relay's
  // answer for the error message.
  auto ran = runner::run_curl_with_config({"-sS", "--max-time", std::to_string(kRelayTimeLimitSeconds), "-o",
                                           "/dev/stderr", "-w", "%{http_code}", url},
                                          *config);
  if (!ran) return std::unexpected(ran.error().message);
  const std::string status = trimmed(ran->out);
  // Only 200 and 410 are outcomes; any other status becomes an error that quotes the relay's text,
  // such as "relay 500: …".
  if (status == "200") return Sent::delivered;
  if (status == "410") return Sent::gone;
  return std::unexpected("relay " + status + ": " + trimmed(ran->err));
}

// A private file for the simulator payload: mkstemp makes it new (O_EXCL) with
// mode 0600 under a name nobody can guess, in the temporary folder.
std::expected<std::filesystem::path, std::string> write_payload_file(std::string_view text) {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the temporary directory can't be determined.
  if (ec) folder = "/tmp";
  std::string name = (folder / "tovix-push-XXXXXX.json").string();
  // mkstemps keeps the 5-character suffix ".json" and replaces the XXXXXX before it in place, so
  // afterwards name is the path of the created file.
  platform::UniqueFd fd(::mkstemps(name.data(), 5));
  if (!fd) return std::unexpected(platform::IoError::last().message);
  if (auto written = platform::write_all(fd.get(), text); !written) {
    ::unlink(name.c_str());
    return std::unexpected(written.error().message);
  }
  return std::filesystem::path(name);
}

std::expected<Sent, std::string> send_to_simulator(const state::Device& device, const std::string& sealed,
                                                   bool urgent) {
  // Without a stored token, the push goes to whichever simulator is booted.
  const std::string id = device.push_token.value_or("booted");
  if (id.starts_with('-')) return std::unexpected(std::string("bad simulator id"));
  auto file = write_payload_file(json::write(simulator_payload(sealed, urgent)));
  if (!file) return std::unexpected(file.error());
  platform::Command cmd("xcrun");
  cmd.args({"simctl", "push", id, std::string(kPhoneAppBundleId), file->string()});
  auto ran = runner::run_with_time_limit(std::move(cmd), std::chrono::seconds(kSimulatorTimeLimitSeconds));
  std::error_code ignored;
  // The payload file is removed whether xcrun succeeded, failed or ran out of time; errors from
  // the removal are ignored.
  std::filesystem::remove(*file, ignored);
  if (!ran) return std::unexpected(ran.error().message);
  if (!ran->success()) {
    std::string said = trimmed(ran->stderr);
    // When xcrun wrote anything to standard error, that text is the message; otherwise its exit
    // status text is.
    return std::unexpected(said.empty() ? "xcrun: " + ran->status_text() : said);
  }
  return Sent::delivered;
}

}  // namespace

std::expected<std::string, std::string> push_relay_base() {
  const char* value = std::getenv(kPushRelayVariable);
  if (!value || !*value) {
    return std::unexpected(std::string("no push relay is set (TOVIX_PUSH_RELAY holds none)"));
  }
  const std::string base = value;
  auto url = boost::urls::parse_absolute_uri(base);
  // An https URL needs a non-empty host, and an http URL passes only with a loopback host. A
  // string that isn't an absolute URI fails both tests.
  const bool https = url && url->scheme_id() == boost::urls::scheme::https && !url->host().empty();
  const bool local_http = url && url->scheme_id() == boost::urls::scheme::http && is_loopback_host(*url);
  if (!https && !local_http) {
    return std::unexpected("TOVIX_PUSH_RELAY must be an https address (http only on this computer): " + base);
  }
  return base;
}

std::expected<Sent, std::string> send_push(const state::Device& device, std::string_view chat_id,
                                           const PushPayload& payload) {
  auto key = decode_push_key(device.push_key);
  if (!key) return std::unexpected(key.error());
  auto sealed = seal(*key, json::write(payload.to_json()));
  if (!sealed) return std::unexpected(sealed.error());
  // Urgency comes from the payload's kind text, so any kind string other than the two urgent names
  // is sent as non-urgent.
  const bool urgent = payload.kind == kind_name(PushKind::needs_you) ||
                      payload.kind == kind_name(PushKind::needs_you_on_mac);
  std::optional<std::string> collapse;
  // Non-urgent pushes carry a collapse id computed from the stored key text and the chat. Urgent
  // ones carry none, which shows up as null in the relay body.
  if (!urgent) collapse = collapse_id(device.push_key.value_or(""), chat_id);

  if (device.push_env == "relay") return send_to_relay(device, *sealed, urgent, collapse);
  if (device.push_env == "simulator") return send_to_simulator(device, *sealed, urgent);
  if (!device.push_env) return std::unexpected(std::string("unknown push transport (none)"));
  return std::unexpected("unknown push transport " + json::quote(*device.push_env));
}

void send_pushes(const std::vector<state::Device>& recipients, const std::string& chat_id, PushKind kind,
                 const json::Value& event, RecentPushes& recent) {
  // Only non-urgent kinds are settled in the hold-back table; for urgent kinds the guard below is
  // inactive.
  const bool held_back = !is_urgent(kind);
  for (const auto& device : recipients) {
    // Each recipient's reservation is settled whatever happens below.
    bool delivered = false;
    // The guard's destructor runs at the end of each iteration, even when a call below throws. It
    // then reads delivered through its reference, so the reservation is either stamped or
    // released, never left reserved.
    struct Settle {
      RecentPushes& recent;
      const std::string& phone;
      const std::string& chat;
      const bool& delivered;
      bool active;
      ~Settle() {
        if (!active) return;
        if (delivered) recent.delivered(phone, chat);
        else recent.release(phone, chat);
      }
    } settle{recent, device.key, chat_id, delivered, held_back};

    const auto lang = i18n::Lang::parse(device.lang);
    const auto payload = push_text_for_event(chat_id, kind, event, lang);
    const auto sent = send_push(device, chat_id, payload);
    const std::string name = log::log_safe(device.name);
    if (!sent) {
      log::err("{}[push] failed for {}: {}\n", log::log_timestamp(), name,
               log::log_safe(sent.error(), log::kLogLongTextLimit));
    } else if (*sent == Sent::gone) {
      log::out("{}[push] {} no longer takes notifications; forgot its registration\n", log::log_timestamp(), name);
      (void)state::forget_push_registration(device.key);
    } else {
      delivered = true;
      log::out("{}[push] {} for {} \u2192 {}\n", log::log_timestamp(), kind_name(kind),
               log::log_safe(util::take_chars(chat_id, 8)), name);
    }
  }
}

}  // namespace tovix::push
