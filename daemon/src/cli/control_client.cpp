#include "cli/control_client.h"

#include <fcntl.h>

#include <algorithm>

#include "json/reader.h"
#include "json/value.h"
#include "relays/settings.h"
#include "state/home.h"
#include "util/text.h"

namespace tovix::cli {

namespace {

// A daemon started without a relay of the user's naming waits on relays that this
// machine may never reach, so the hint then names the script that starts one here
// first.
std::string not_running_text() {
  if (relays::relay_is_configured()) return "the daemon isn't running (start it with `tovix run`)";
  return "the daemon isn't running (no relay is configured: start it with `bash scripts/start` "
         "in Tovix's source folder, which starts a relay on this machine first)";
}

std::string trimmed_text(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  return std::string(util::trim(text));
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= n && i + k < s.size(); ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) break;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (k <= n) {
      // A cut-off sequence: one replacement for its lead and continuation bytes.
      out += "\xEF\xBF\xBD";
      i += k;
      continue;
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n + 1));
    i += n + 1;
  }
  return out;
}

std::optional<std::string> control_error_text(std::string_view body) {
  auto answer = json::parse(body);
  if (!answer || !answer->is_object()) return std::nullopt;
  auto error = answer->find("error");
  if (error == answer->end()) return std::nullopt;
  if (error->is_string()) return lossy_utf8(error->get<std::string>());
  if (!error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  std::string text = lossy_utf8(code->get<std::string>());
  if (auto detail = error->find("detail"); detail != error->end() && detail->is_string()) {
    text += ": " + lossy_utf8(detail->get<std::string>());
  }
  return text;
}

std::expected<nlohmann::json, std::string> call_control_api(
    std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body) {
  auto file = state::read_state_file(state::home_dir() / "control.json");
  // Missing or unreadable (a folder or a device in its place included): no daemon.
  if (!file || !*file) return std::unexpected(not_running_text());
  auto parsed = json::parse(**file);
  if (!parsed) return std::unexpected(parsed.error().display());

  // A port outside 1-65535 is a damaged file, not a port to guess at.
  std::uint16_t port = 0;
  if (parsed->is_object()) {
    auto it = parsed->find("port");
    if (it != parsed->end() && it->is_number_integer() && !it->is_number_float()) {
      auto value = it->get<std::int64_t>();
      if (value >= 1 && value <= 65535) port = static_cast<std::uint16_t>(value);
    }
  }
  if (port == 0) {
    return std::unexpected(
        std::string("the daemon isn't answering (control.json holds no port between 1 and 65535)"));
  }
  std::string token;
  if (auto it = parsed->find("token"); it != parsed->end() && it->is_string()) {
    token = it->get<std::string>();
  }

  std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  std::vector<std::string> args = {"-sS", "--fail-with-body", "--max-time",
                                   std::to_string(kControlCallSeconds), "-X", std::string(method),
                                   url};
  std::vector<std::pair<std::string, std::string>> extra;
  if (body) {
    args.push_back("-H");
    args.push_back("Content-Type: application/json");
    // The body goes with the token on standard input: a relay's access key must
    // not show in the process list.
    extra.emplace_back("data-raw", json::write(*body));
  }
  auto config = curl_config_text({"Authorization: Bearer " + token}, extra);
  if (!config) return std::unexpected(config.error().message);
  auto output = runner::run_curl_with_config(args, *config);
  if (!output) return std::unexpected(output.error().message);
  if (!output->status.success()) {
    // An error status with an error body: the daemon did answer, and says why.
    if (output->status.code() == kCurlHttpError) {
      if (auto refusal = control_error_text(output->out)) return std::unexpected(std::move(*refusal));
    }
    return std::unexpected("the daemon isn't answering (" + trimmed_text(output->err) + " " +
                           trimmed_text(output->out) + ")");
  }
  auto answer = json::parse(output->out);
  if (!answer) return std::unexpected(answer.error().display());
  return std::move(*answer);
}

}  // namespace tovix::cli
