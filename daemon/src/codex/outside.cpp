/*
 * Reads Codex's files through the agents outside-file readers, turning their errors into plain
 * message strings. A range longer than agents::kMaxRangeBytes is read in consecutive pieces that
 * are joined. Buffers above kSmallReadBuffer draw on one process-wide byte budget guarded by a
 * mutex and a condition variable. reserve_read_buffer waits until the bytes fit. A
 * BufferReservation returns its bytes when destroyed or move-assigned, and give_back wakes every
 * waiter to test again. ReadBuffer ties a reservation to an anonymous mapping of its own, while a
 * small buffer uses the heap and takes no reservation.
 */
#include "codex/outside.h"

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "json/outside.h"

namespace tovix::codex {

std::expected<OutsideFile, std::string> open_outside(const std::filesystem::path& path, Links links) {
  auto file = agents::open_outside_file(path, links);
  if (!file) return std::unexpected(std::move(file.error().message));
  return std::move(*file);
}

std::expected<std::string, std::string> read_outside_range(const OutsideFile& file, std::uint64_t start,
                                                           std::uint64_t end) {
  // If start is at or past the clipped end, the result is empty and no read is made.
  end = std::min(end, file.size);
  std::string bytes;
  if (start >= end) return bytes;
  if (end - start <= agents::kMaxRangeBytes) {
    auto whole = agents::read_file_range(file, start, end);
    if (!whole) return std::unexpected(std::move(whole.error().message));
    return std::move(*whole);
  }
  bytes.reserve(static_cast<std::size_t>(end - start));
  // For example, a range of 2.5 times kMaxRangeBytes is read as two full pieces and a half piece.
  // Any failing piece fails the whole read.
  for (std::uint64_t at = start; at < end;) {
    const std::uint64_t stop = std::min(end, at + agents::kMaxRangeBytes);
    auto piece = agents::read_file_range(file, at, stop);
    if (!piece) return std::unexpected(std::move(piece.error().message));
    bytes += *piece;
    at = stop;
  }
  return bytes;
}

namespace {

// used never exceeds size, because a reservation waits before adding to it. waiters counts the
// reservations blocked now.
struct SharedReadBudget {
  std::mutex mutex;
  std::condition_variable freed;
  const std::uint64_t size = kSharedReadBudget;
  std::uint64_t used = 0;
  std::size_t waiters = 0;
};

SharedReadBudget& shared_budget() {
  static SharedReadBudget budget;
  return budget;
}

void give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  auto& budget = shared_budget();
  {
    std::lock_guard guard(budget.mutex);
    budget.used -= bytes;
  }
  // All waiters are woken because their sizes differ: one return may satisfy several of them, or
  // only a later, smaller one.
  budget.freed.notify_all();
}

}  // namespace

BufferReservation& BufferReservation::operator=(BufferReservation&& other) noexcept {
  if (this != &other) {
    // The bytes held before are given back before the other's are taken over, so a move-assignment
    // never leaks budget.
    give_back(bytes_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BufferReservation::~BufferReservation() { give_back(bytes_); }

BufferReservation reserve_read_buffer(std::uint64_t bytes) {
  // Up to 4 MiB needs no budget and never waits.
  if (bytes <= kSmallReadBuffer) return BufferReservation();
  auto& budget = shared_budget();
  std::unique_lock lock(budget.mutex);
  // A request above the budget is clamped to it, so it waits for the whole budget rather than
  // forever. For example, 200 MiB reserves 128 MiB.
  bytes = std::min(bytes, budget.size);
  if (budget.used + bytes > budget.size) {
    ++budget.waiters;
    // The predicate is tested again on each wake, so spurious wakeups and other waiters' gains are
    // harmless.
    budget.freed.wait(lock, [&] { return budget.used + bytes <= budget.size; });
    --budget.waiters;
  }
  budget.used += bytes;
  return BufferReservation(bytes);
}

std::size_t read_buffer_waiters() {
  auto& budget = shared_budget();
  std::lock_guard guard(budget.mutex);
  return budget.waiters;
}

std::expected<ReadBuffer, std::string> ReadBuffer::make(std::size_t capacity) {
  ReadBuffer buffer;
  // A reservation holds at most the whole budget: a larger buffer would hold
  // more than it reserved.
  if (capacity > kSharedReadBudget) {
    return std::unexpected(fmt::format("a read of {} bytes is larger than the {} bytes that reads may hold", capacity,
                                       kSharedReadBudget));
  }
  if (capacity > kSmallReadBuffer) {
    // The reservation is taken before mapping, so the wait happens before any memory is used. If
    // mmap fails, the local buffer's destructor gives the reservation back.
    buffer.hold_ = reserve_read_buffer(capacity);
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return std::unexpected(std::string(std::strerror(errno)));
    buffer.data_ = static_cast<char*>(mapped);
    buffer.mapped_ = true;
  } else if (capacity > 0) {
    // A capacity of 0 leaves data_ null and allocates nothing.
    buffer.data_ = new char[capacity];
  }
  buffer.capacity_ = capacity;
  return buffer;
}

void ReadBuffer::release() {
  // Memory is freed the way it was obtained: a mapping is unmapped, a heap block deleted (delete[]
  // on null does nothing). Assigning an empty reservation gives the budget back.
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
  hold_ = BufferReservation();
}

// The move constructor also uses this on a default-built object, whose release frees nothing.
ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() { release(); }

std::expected<ReadBuffer, std::string> read_outside_buffer(const OutsideFile& file, std::uint64_t start,
                                                           std::uint64_t end) {
  end = std::min(end, file.size);
  const auto n = static_cast<std::size_t>(start < end ? end - start : 0);
  auto buffer = ReadBuffer::make(n);
  if (!buffer) return buffer;
  std::size_t done = 0;
  while (done < n) {
    // Short reads continue at start + done until n bytes are in. EINTR retries the same call.
    const ssize_t got = ::pread(file.fd.get(), buffer->data() + done, n - done, static_cast<off_t>(start + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // A read of 0 means the file ended before n bytes, for example because it shrank after
    // opening.
    if (got == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    done += static_cast<std::size_t>(got);
  }
  // The size is set only once the whole range is filled, so a failed read never yields a partial
  // buffer.
  buffer->resize(n);
  return buffer;
}

std::optional<json::Value> parse_outside_json(std::string_view text) { return json::parse_outside(text); }

}  // namespace tovix::codex
