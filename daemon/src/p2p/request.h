#pragma once
// Reading one phone request off its stream: the envelope in either of its two
// JSON forms, the language the answer is written in, and the size limits.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "i18n/lang.h"
#include "i18n/text.h"
#include "json/reader.h"
#include "lib/envelope.h"
#include "lib/phone_error.h"

namespace tovix::p2p {

// How much of one request is read before it is refused: a paired phone may send
// large messages with images; anybody else only a pairing request.
inline constexpr std::size_t kPairedReadLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kUnpairedReadLimit = 64 * 1024;

inline constexpr i18n::TextEntry T_REQUEST_TOO_BIG{
    "This request is too big.",
    "这个请求太大了。",
    "このリクエストは大きすぎます。",
    "이 요청이 너무 큽니다."};

// Answered in English: the request's language is not known yet.
core::PhoneError request_too_big_error();
core::PhoneError bad_request_error();

// The request bytes as an envelope: one JSON object holding "cmd", "device",
// "nonce", "args" and "sig" once each (other keys skipped), or an array of those
// five values in that order; only blanks, tabs, line feeds and carriage returns
// may follow.
json::Result<core::Envelope> parse_envelope(std::string_view bytes);

// The language of the answer: "lang" of the arguments when they are a JSON
// object whose "lang" is a string; English in every other case.
i18n::Lang request_lang(const core::Envelope& envelope);

// The short form of a phone's key in log lines: its first 5 bytes in hex.
std::string_view short_id(std::string_view phone_id);

}  // namespace tovix::p2p
