#pragma once
// How the Codex modules read Codex's files: through the bounded readers of
// outside files (agents/outside_files.h, json/outside.h), with errors as the
// texts the Codex answers carry and windows of any size read in ranges the
// readers allow. Blocking; any thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/outside_files.h"
#include "json/value.h"

namespace tovix::codex {

using agents::Links;
using agents::OutsideFile;

// Opens a regular file for reading without blocking; a file found by listing
// a folder refuses a link (Links::Refuse). The error is the reader's text.
std::expected<OutsideFile, std::string> open_outside(const std::filesystem::path& path, Links links = Links::Follow);

// The bytes [start, end) of the open file, `end` lowered to its size at opening.
std::expected<std::string, std::string> read_outside_range(const OutsideFile& file, std::uint64_t start,
                                                           std::uint64_t end);

// Large read buffers share one process-wide budget. A rollout read holds one
// large buffer at a time (a window's piece of more than kSmallReadBuffer, or
// the kept tail of a compressed rollout), so many reads of huge rollouts at
// once hold at most the budget between them, plus a small buffer each. A
// reservation is taken before its buffer is filled and waits, blocking its
// thread, until enough of the budget is free; nobody waits while holding a
// reservation, so the waits always end. A reservation above the whole budget
// takes all of it, and a buffer above it is refused: no read holds more than
// it reserved.
inline constexpr std::uint64_t kSmallReadBuffer = 4 * 1'048'576;
inline constexpr std::uint64_t kSharedReadBudget = 128 * 1'048'576;

// Bytes of the budget, given back when it is destroyed. Move-only.
class BufferReservation {
 public:
  BufferReservation() = default;  // holds nothing
  BufferReservation(BufferReservation&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  BufferReservation& operator=(BufferReservation&& other) noexcept;
  BufferReservation(const BufferReservation&) = delete;
  BufferReservation& operator=(const BufferReservation&) = delete;
  ~BufferReservation();
  std::uint64_t bytes() const { return bytes_; }

 private:
  friend BufferReservation reserve_read_buffer(std::uint64_t bytes);
  explicit BufferReservation(std::uint64_t bytes) : bytes_(bytes) {}
  std::uint64_t bytes_ = 0;  // 0: holds nothing
};

// Reserves `bytes` for a buffer about to be filled; nothing (and no wait) for
// a small one. Blocks while the budget is short.
BufferReservation reserve_read_buffer(std::uint64_t bytes);

// A buffer for bytes read from Codex's files, of a fixed capacity. A large one
// holds its share of the budget and is mapped on its own, so that its memory
// goes back to the system when it goes (a freed heap block may stay with the
// process, one per thread). Move-only.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  // A buffer of `capacity` bytes, empty; waits for the budget when large. The
  // error is the system's text, or says that `capacity` is above the whole
  // budget (kSharedReadBudget).
  static std::expected<ReadBuffer, std::string> make(std::size_t capacity);
  ReadBuffer(ReadBuffer&& other) noexcept { *this = std::move(other); }
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // The bytes in use: at most the capacity.
  void resize(std::size_t size) { size_ = std::min(size, capacity_); }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is a mapping of its own, else a heap block
  BufferReservation hold_;
};

// The bytes [start, end) of the open file, `end` lowered to its size at
// opening, in a buffer of their own.
std::expected<ReadBuffer, std::string> read_outside_buffer(const OutsideFile& file, std::uint64_t start,
                                                           std::uint64_t end);

// How many reservations wait now (for tests).
std::size_t read_buffer_waiters();

// One JSON text from Codex's files, nested at most 512 levels; none when it
// isn't one.
std::optional<json::Value> parse_outside_json(std::string_view text);

}  // namespace tovix::codex
