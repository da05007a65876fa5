#pragma once
// `tovix client`: sends one phone request to the running daemon over the phone
// link, as a paired phone would. The first run pairs itself through the control
// API and keeps its identity in "test-client.json".
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.h"

namespace tovix::cli {

inline constexpr std::string_view kTestClientFile = "test-client.json";
inline constexpr std::string_view kTestClientName = "CLI test client";

// The content of "test-client.json".
struct TestClientFile {
  std::string mac;
  std::optional<std::string> relay;
  std::optional<std::string> relay_key;
  std::string secret;
};

// Reads the file's text; a member missing or not a string is empty (secret,
// mac) or absent (relay, relayKey). Fails with the parser's message.
std::expected<TestClientFile, std::string> parse_test_client(std::string_view text);
// Pretty JSON, keys "mac", "relay", "relayKey", "secret".
std::string test_client_json(const TestClientFile& file);

// The four commands whose answers are streams.
bool is_streaming_command(std::string_view cmd);
// "{:>6} ms  {line}" after the time stamp.
std::string stream_line_text(uint64_t elapsed_ms, std::string_view line);
// The answer pretty-printed when it is JSON, else unchanged.
std::string answer_text(std::string_view answer);
// "({} ms via {}, rtt {} ms)", or "rtt unknown" when the connection has no
// round-trip time yet.
std::string timing_text(uint64_t elapsed_ms, const client::ConnectionInfo& info);
// The code of a refusal ({"error": text, "code": code}); none for any other answer.
std::optional<std::string> error_answer_code(std::string_view answer);

// Sends one command as the phone would and prints the answer (or the stream's
// lines). Fails, so that the process exits with 1, when the request can't be
// made, the answer is a refusal ("the Mac refused the request ({code})"), or a
// stream is refused or fails.
std::expected<void, std::string> client_command(std::string cmd, std::string args,
                                                std::optional<uint64_t> secs);

}  // namespace tovix::cli
