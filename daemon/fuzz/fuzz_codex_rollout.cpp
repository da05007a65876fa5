// Reads arbitrary bytes as a Codex rollout, as Codex's sessions folder may
// hold one: the rule that keeps a window's whole lines, the parse of lines
// into messages (in one piece, and in two joined as the window reader joins
// them), and the history loader on a plain ".jsonl" (read, appended to, read
// again: the incremental path) and on a ".jsonl.zst" (compressed here, or the
// bytes themselves as a damaged stream), with small windows and a small
// inflation budget so that short inputs meet the limits. A first line may
// name either file as a fork's base. Whatever the bytes, nothing may crash,
// and a file that can be read must load. Reads of the same text must agree:
// its two pieces parsed and joined with its parse in one, and a history read
// whole under the small limits (not truncated), from the plain file or the
// compressed one, with the plain file's under the default limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agents/agent.h"
#include "codex/history.h"
#include "codex/messages.h"
#include "codex/rollout.h"
#include "json/value.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tovix;
using codex::RolloutTurn;

using fuzz::check;

// The two rollouts, rewritten for every input, in a folder of their own (in
// memory where the system has a tmpfs) that also stands in for Codex's home:
// no state database, no automations.
struct Files {
  fs::path folder;
  fs::path plain;       // thread "a"
  fs::path compressed;  // thread "b"
};

const Files& files() {
  static const Files made = [] {
    Files f;
    f.folder = fuzz::scratch_folder("codex");
    // Named as Codex names them, so that a fork's first line finds either as its base.
    f.plain = f.folder / "rollout-2026-01-02T03-04-05-a.jsonl";
    f.compressed = f.folder / "rollout-2026-01-02T03-04-05-b.jsonl.zst";
    return f;
  }();
  return made;
}

// Writes (or appends) the bytes and gives the file a modification time later
// than any before: an appended file counts as grown only with a newer time,
// and the clock may not have moved since the last write.
void write_newer(const fs::path& path, std::string_view bytes, fuzz::Write how) {
  static std::int64_t seconds = 1'700'000'000;
  fuzz::write_file(path, bytes, how);
  const timespec times[2] = {{++seconds, 0}, {seconds, 0}};
  check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

std::string compress(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
  check(!ZSTD_isError(n));
  out.resize(n);
  return out;
}

// complete_lines, with what it promises of its result: a part of the window
// at the offset it names, ending with a line feed unless it is a whole
// one-line file.
codex::WholeLines whole_lines(std::string_view window, std::uint64_t offset, bool at_end) {
  const auto lines = codex::complete_lines(window, offset, at_end);
  if (!lines.text.empty()) {
    const std::size_t start = static_cast<std::size_t>(lines.text.data() - window.data());
    check(lines.text.data() >= window.data() && start + lines.text.size() <= window.size());
    check(lines.offset == offset + start);
    check(lines.text.back() == '\n' || (offset == 0 && at_end && lines.text.size() == window.size()));
  }
  return lines;
}

// What a parse promises of its lists: one offset per message, in order, each
// that of a line of the text; calls that point at tool messages.
void check_parse(const codex::ParsedRollout& parsed, const codex::WholeLines& lines) {
  const auto of_text = [&](const std::vector<std::uint64_t>& offsets) {
    return std::is_sorted(offsets.begin(), offsets.end()) &&
           std::all_of(offsets.begin(), offsets.end(), [&](std::uint64_t at) {
             return at >= lines.offset && at < lines.offset + lines.text.size();
           });
  };
  check(parsed.item_messages.size() == parsed.item_offsets.size());
  check(parsed.raw_messages.size() == parsed.raw_offsets.size());
  check(of_text(parsed.item_offsets) && of_text(parsed.raw_offsets) && of_text(parsed.turn_offsets));
  check((parsed.turn_state == RolloutTurn::unknown) == parsed.turn_offsets.empty());
  for (const auto& [call, index] : parsed.calls) {
    check(index < parsed.raw_messages.size() && parsed.raw_messages[index].tool.has_value());
  }
  for (const auto& message : parsed.item_messages) (void)json::write(message.to_json());
  for (const auto& message : parsed.raw_messages) (void)json::write(message.to_json());
}

// The text cut after a line near `hint`, each piece parsed on its own and the
// two joined, as the window reader joins a window's pieces: the same as one
// parse of the whole.
void check_join(const codex::WholeLines& lines, const codex::ParsedRollout& whole, std::size_t hint) {
  const std::string_view text = lines.text;
  const std::size_t feed = text.find('\n', std::min(hint, text.size()));
  const std::size_t cut = feed == std::string_view::npos ? text.size() : feed + 1;
  auto joined = codex::parse_rollout_text(text.substr(cut), lines.offset + cut);
  codex::join_earlier(joined, codex::parse_rollout_text(text.substr(0, cut), lines.offset));
  check(joined.item_messages == whole.item_messages && joined.item_offsets == whole.item_offsets);
  check(joined.raw_messages == whole.raw_messages && joined.raw_offsets == whole.raw_offsets);
  check(joined.turn_state == whole.turn_state && joined.turn_offsets == whole.turn_offsets);
  check(joined.calls == whole.calls && joined.unmatched_outputs == whole.unmatched_outputs);
}

// The chat's history; none when the load fails, which `readable` says it can't.
std::optional<agents::ChatHistory> load(const fs::path& path, bool readable) {
  auto history = codex::load_codex_history(path);
  if (!history) {
    check(!readable);
    return std::nullopt;
  }
  for (const auto& message : history->messages) (void)json::write(message.to_json());
  return std::move(*history);
}

// Pages back from the history's newest and oldest messages.
void page_back(const fs::path& path, const std::optional<agents::ChatHistory>& history) {
  if (!history || history->messages.empty()) return;
  for (const auto* message : {&history->messages.back(), &history->messages.front()}) {
    auto page = codex::earlier_codex_messages(path, message->id);
    if (page && *page) {
      for (const auto& earlier : (*page)->messages) (void)json::write(earlier.to_json());
    }
  }
}

// A whole read under the small limits shows what one under the default limits does.
void check_same(const std::optional<agents::ChatHistory>& small, const std::optional<agents::ChatHistory>& usual) {
  if (!small || !usual || small->truncated) return;
  check(small->messages == usual->messages && small->turn_over == usual->turn_over && !usual->truncated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    fuzz::quiet_stdout();
    return ::setenv("CODEX_HOME", files().folder.c_str(), 1) == 0;
  }();
  check(ready);
  if (size < 2) return 0;
  // The first byte chooses the limits and the compressed file's form, the
  // second where the file first ends; the rest is the rollout.
  const std::uint8_t control = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split = bytes.size() * data[1] / 255;
  // Windows of 16 B to 1 KiB at first, at most 64 times that; an inflation
  // budget of 256 B, 4 KiB, 64 KiB or 128 KiB (more than any input inflates
  // to, unless it is the compressed file itself).
  codex::RolloutReadLimits small;
  small.first_window = std::uint64_t{16} << (2 * (control & 3));
  small.last_window = small.first_window << (2 * ((control >> 2) & 3));
  const unsigned budget = (control >> 4) & 3;
  small.zst_budget = budget < 3 ? std::uint64_t{256} << (4 * budget) : std::uint64_t{128} << 10;
  const bool raw_zst = (control & 0x40) != 0;       // the bytes are the ".zst" file itself
  const bool second_frame = (control & 0x80) != 0;  // the rest is appended as a frame of its own

  // The text as a whole file, and as a window that starts at the split.
  const auto lines = whole_lines(bytes, 0, true);
  const auto parsed = codex::parse_rollout_text(lines.text, lines.offset);
  check_parse(parsed, lines);
  check_join(lines, parsed, split);
  const auto window = whole_lines(bytes, split, false);
  check_parse(codex::parse_rollout_text(window.text, window.offset), window);

  const Files& f = files();
  codex::set_rollout_read_limits(small);
  codex::clear_codex_history_cache();
  // Nothing of the last input's files: a fork may name the compressed one before it is written.
  std::error_code ignored;
  fs::remove(f.compressed, ignored);
  // The plain file as first read, then grown by the rest: read again, only
  // the new bytes when they fit the last window.
  write_newer(f.plain, bytes.substr(0, split), fuzz::Write::replace);
  (void)load(f.plain, true);
  write_newer(f.plain, bytes.substr(split), fuzz::Write::append);
  const auto grown = load(f.plain, true);
  // Unchanged since: the same history.
  const auto again = load(f.plain, true);
  check(grown->messages == again->messages && grown->turn_over == again->turn_over &&
        grown->truncated == again->truncated);
  // The compressed file the same way, read whole each time (it is never read
  // incrementally), or the bytes as a damaged stream.
  std::optional<agents::ChatHistory> compressed;
  if (raw_zst) {
    write_newer(f.compressed, bytes, fuzz::Write::replace);
    page_back(f.compressed, load(f.compressed, false));
  } else {
    write_newer(f.compressed, compress(bytes.substr(0, split)), fuzz::Write::replace);
    (void)load(f.compressed, true);
    if (second_frame) {
      write_newer(f.compressed, compress(bytes.substr(split)), fuzz::Write::append);
    } else {
      write_newer(f.compressed, compress(bytes), fuzz::Write::replace);
    }
    compressed = load(f.compressed, true);
    page_back(f.compressed, compressed);
  }

  // The plain file read whole, from an empty cache, and under the default limits.
  codex::clear_codex_history_cache();
  const auto plain = load(f.plain, true);
  page_back(f.plain, plain);
  codex::set_rollout_read_limits(codex::RolloutReadLimits{});
  codex::clear_codex_history_cache();
  const auto usual = load(f.plain, true);
  check_same(plain, usual);
  check_same(compressed, usual);
  return 0;
}
