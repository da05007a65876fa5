/*
 * Turns request bytes into an envelope, picks the answer's language, and builds the two refusals
 * used before that language is known.
 */
#include "p2p/request.h"

#include "json/record.h"

namespace tovix::p2p {

core::PhoneError request_too_big_error() {
  return core::PhoneError{i18n::Text(T_REQUEST_TOO_BIG), core::code::kBadRequest};
}

core::PhoneError bad_request_error() {
  return core::PhoneError::literal("bad request", core::code::kBadRequest);
}

namespace {

// The envelope's own fields, read from an object or from an array.
const json::Record<core::Envelope>& either_form() {
  // Built once from the envelope's own fields, with the array form accepted.
  static const json::Record<core::Envelope> record(
      "Envelope", core::Envelope::json_record().fields(), /*accept_array=*/true);
  return record;
}

}  // namespace

json::Result<core::Envelope> parse_envelope(std::string_view bytes) {
  json::Reader reader(bytes);
  core::Envelope envelope;
  if (auto s = either_form().read(reader, envelope); !s) {
    return std::unexpected(reader.place(s.error()));
  }
  // Anything but blanks after the envelope fails the whole request.
  if (auto s = reader.end(); !s) return std::unexpected(s.error());
  return envelope;
}

i18n::Lang request_lang(const core::Envelope& envelope) {
  // The arguments are held as JSON text and parsed again here. A parse failure, non-object or
  // non-string "lang" falls through to the default.
  auto args = json::parse(envelope.args);
  if (args && args->is_object()) {
    auto lang = args->find("lang");
    if (lang != args->end() && lang->is_string()) {
      return i18n::Lang::parse(lang->get_ref<const std::string&>());
    }
  }
  return i18n::Lang::parse(std::nullopt);
}

std::string_view short_id(std::string_view phone_id) { return phone_id.substr(0, 10); }

}  // namespace tovix::p2p
