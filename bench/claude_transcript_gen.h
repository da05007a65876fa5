/*
 * Appends a synthetic chat transcript as JSON lines, one line per prompt, assistant block or tool
 * result, and links each line to the line before it through parentUuid. One seeded mt19937_64
 * drives every random choice: lengths, round counts, ids, image slices and timestamps. The same
 * seed therefore gives the same lines. turn() writes a finished turn and ten_lines() an unfinished
 * one, while offset() counts the bytes appended so far, which callers compare against a target
 * size. Output stays in stdio's buffer until flush() or destruction.
 */
#pragma once
// Writes a large Claude Code transcript the way long real chats look: over a
// thousand turns of prompts, replies and tool calls with their results, and
// pasted images and screenshots of 1-5 MB of base64 each, about 300 MB in all.
// Deterministic for a given seed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovix::bench {

class TranscriptWriter {
 public:
  // The file is opened in append mode, so any existing content is kept and offset_ counts only the
  // bytes this writer adds. It throws when the file cannot be opened.
  TranscriptWriter(const std::filesystem::path& path, std::uint64_t seed) : rng_(seed) {
    out_ = std::fopen(path.c_str(), "ab");
    if (out_ == nullptr) throw std::runtime_error("cannot write " + path.string());
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A 6 MiB pool of base64 characters that images are cut from. It must stay larger than the
    // biggest image (just under 5 MiB) for the modulo in image() to leave room.
    pool_.resize(6 << 20);
    for (auto& c : pool_) c = kAlphabet[rng_() % 64];
  }
  ~TranscriptWriter() {
    if (out_ != nullptr) std::fclose(out_);
  }
  TranscriptWriter(const TranscriptWriter&) = delete;
  TranscriptWriter& operator=(const TranscriptWriter&) = delete;

  // One turn: a prompt (with an image now and then), `rounds` tool calls with
  // their results (a screenshot now and then), and a final reply.
  void turn(double image_chance) {
    // A turn holds at most one image, because the screenshot is only drawn when the prompt had
    // none, and only in the first round. With 0.085 the prompt gets an image with chance 0.0425
    // and the screenshot about 0.0407, roughly 0.083 per turn.
    const bool prompt_image = chance(image_chance / 2);
    user_prompt(prompt_image);
    // Between 1 and 4 tool rounds.
    const int rounds = 1 + static_cast<int>(rng_() % 4);
    for (int r = 0; r < rounds; ++r) {
      assistant_text(text(200 + rng_() % 600), false);
      const std::string call = "toolu_" + hex(24);
      tool_call(call);
      tool_result(call, !prompt_image && r == 0 && chance(image_chance / 2));
    }
    // Only this final reply carries end_turn, and only finished turns raise turns_.
    assistant_text(text(300 + rng_() % 1500), true);
    ++turns_;
  }

  // Ten lines of a turn in progress: a prompt and three tool rounds.
  void ten_lines() {
    // One prompt plus three rounds of text, call and result makes 1 + 3 × 3 = 10 lines. There is
    // no final reply, so turns_ stays unchanged.
    user_prompt(false);
    for (int r = 0; r < 3; ++r) {
      assistant_text(text(200), false);
      const std::string call = "toolu_" + hex(24);
      tool_call(call);
      tool_result(call, false);
    }
  }

  // Counted as each line is handed to stdio, not after flush(), so it can run ahead of what is on
  // disk.
  std::uint64_t offset() const { return offset_; }
  int turns() const { return turns_; }
  // The uuid of the most recently written line, which is also the parent of the next one.
  const std::string& last_uuid() const { return parent_; }
  const std::string& last_prompt_uuid() const { return last_prompt_; }
  void flush() { std::fflush(out_); }

  void user_prompt(bool with_image) {
    const std::string uuid = new_uuid();
    std::string content;
    if (with_image) {
      content = R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + image() +
                R"("}},{"type":"text","text":")" + text(100 + rng_() % 300) + R"("}])";
    } else {
      // text() yields only lowercase words and spaces, so it can sit between raw quotes and still
      // be valid JSON without escaping. The base64 image data has the same property.
      content = "\"" + text(50 + rng_() % 400) + "\"";
    }
    line(R"({"parentUuid":)" + parent_json() + R"(,"isSidechain":false,"userType":"external","cwd":"/Users/me/code/app","sessionId":"6f1d2c44-9a4e-4c55-8a8e-2b1f5d3e7a90","version":"1.0.51","gitBranch":"main","type":"user","message":{"role":"user","content":)" +
         content + R"(},"uuid":")" + uuid + R"(","timestamp":")" + stamp() + R"(","promptId":")" + uuid + "\"}");
    last_prompt_ = uuid;
    parent_ = uuid;
  }

 private:
  void assistant_text(const std::string& body, bool end) {
    // The stop reason arrives as a ready JSON literal: a quoted string or null.
    assistant(R"({"type":"text","text":")" + body + "\"}", end ? "\"end_turn\"" : "null");
  }
  void tool_call(const std::string& id) {
    assistant(R"({"type":"tool_use","id":")" + id + R"(","name":"Bash","input":{"command":"npm test -- --run )" +
                  text(20) + R"(","description":"Run the tests"}})",
              "null");
  }
  void assistant(const std::string& block, const char* stop) {
    const std::string uuid = new_uuid();
    line(R"({"parentUuid":)" + parent_json() + R"(,"isSidechain":false,"userType":"external","cwd":"/Users/me/code/app","sessionId":"6f1d2c44-9a4e-4c55-8a8e-2b1f5d3e7a90","version":"1.0.51","gitBranch":"main","message":{"id":"msg_)" +
         hex(24) + R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[)" + block +
         R"(],"stop_reason":)" + stop +
         R"(,"stop_sequence":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":812,"cache_read_input_tokens":24387,"output_tokens":311,"service_tier":"standard"}},"requestId":"req_)" +
         hex(24) + R"(","type":"assistant","uuid":")" + uuid + R"(","timestamp":")" + stamp() + "\"}");
    parent_ = uuid;
  }
  void tool_result(const std::string& id, bool screenshot) {
    const std::string uuid = new_uuid();
    // At least 500 characters, so the 200-character stdout excerpt below always has enough to cut
    // from.
    const std::string output = text(500 + rng_() % 2500);
    std::string content;
    if (screenshot) {
      content = R"([{"type":"text","text":")" + output + R"("},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":")" +
                image() + R"("}}])";
    } else {
      content = "\"" + output + "\"";
    }
    line(R"({"parentUuid":)" + parent_json() + R"(,"isSidechain":false,"userType":"external","cwd":"/Users/me/code/app","sessionId":"6f1d2c44-9a4e-4c55-8a8e-2b1f5d3e7a90","version":"1.0.51","gitBranch":"main","type":"user","message":{"role":"user","content":[{"tool_use_id":")" +
         id + R"(","type":"tool_result","content":)" + content + R"(,"is_error":false}]},"uuid":")" + uuid +
         R"(","timestamp":")" + stamp() + R"(","toolUseResult":{"stdout":")" + output.substr(0, 200) +
         R"(","stderr":"","interrupted":false,"isImage":false}})");
    parent_ = uuid;
  }

  void line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    // The +1 counts the newline written after the text.
    offset_ += text.size() + 1;
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::string image() {
    // Between 1 MiB and 5 MiB minus one byte. Because the pool is 6 MiB, from always leaves the
    // whole slice inside the pool.
    const std::size_t size = (1u << 20) + rng_() % (4u << 20);  // 1-5 MB
    const std::size_t from = rng_() % (pool_.size() - size);
    std::string data = pool_.substr(from, size);
    // Rounds down to a multiple of four, so 1,048,579 becomes 1,048,576.
    data.resize(size & ~std::size_t{3});  // whole base64 quads
    return data;
  }
  std::string text(std::size_t n) {
    static const std::vector<std::string> kWords{"the", "test", "suite", "passes", "now", "and", "build",
                                                 "config", "module", "error", "fixed", "function", "returns",
                                                 "value", "check", "file", "update", "line"};
    std::string out;
    while (out.size() < n) out += kWords[rng_() % kWords.size()] + " ";
    return out;
  }
  std::string hex(std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(n, '0');
    for (auto& c : out) c = kHex[rng_() % 16];
    return out;
  }
  std::string new_uuid() {
    // The digits 4 and 8 are fixed in the positions where a random UUID keeps its version and
    // variant.
    return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-8" + hex(3) + "-" + hex(12);
  }
  // Only the very first line of the file, when parent_ is still empty, gets a null parent.
  std::string parent_json() const { return parent_.empty() ? "null" : "\"" + parent_ + "\""; }
  std::string stamp() {
    // The clock advances 1 to 20 seconds per line. For example, s = 90,061 gives day 2 at
    // 01:01:01, and the day wraps back after 28 days.
    seconds_ += 1 + rng_() % 20;
    const std::uint64_t s = seconds_;
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-03-%02lluT%02llu:%02llu:%02llu.000Z",
                  static_cast<unsigned long long>(1 + (s / 86'400) % 28),
                  static_cast<unsigned long long>((s / 3'600) % 24), static_cast<unsigned long long>((s / 60) % 60),
                  static_cast<unsigned long long>(s % 60));
    return buf;
  }

  std::FILE* out_ = nullptr;
  std::mt19937_64 rng_;
  std::string pool_;
  std::string parent_;
  std::string last_prompt_;
  std::uint64_t offset_ = 0;
  std::uint64_t seconds_ = 0;
  int turns_ = 0;
};

}  // namespace tovix::bench
