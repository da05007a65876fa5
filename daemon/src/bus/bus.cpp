/*
 * Holds the process-wide broadcast channel and a mutex-guarded count of watches for each phone and
 * chat. Subscription is the move-only handle for one watch: subscribe raises the count and returns
 * a handle, and the handle lowers it once, either when destroyed or when a moved-in handle
 * replaces it. Moving clears the source's active flag, so a count never drops twice for one watch.
 * is_subscribed reads the same counts.
 */
#include "bus/bus.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace tovix::bus {
namespace {

// Shared by subscribe, unsubscribe and is_subscribed; each of them holds the mutex for its whole
// lookup or change.
struct Registry {
  std::mutex mutex;
  // phone -> chat -> count; a chat's entry exists only while its count is >= 1.
  std::unordered_map<std::string, std::unordered_map<std::string, std::size_t>> phones;
};

Registry& registry() {
  // A function-local static, so it is built once on first call, and that first call is
  // thread-safe.
  static Registry r;
  return r;
}

}  // namespace

runtime::BroadcastSender<BusEvent>& bus_sender() {
  static runtime::BroadcastSender<BusEvent> sender(kBusCapacity);
  return sender;
}

BusReceiver bus_receiver() { return bus_sender().subscribe(); }

void publish(std::string_view topic, json::Value event) {
  bus_sender().send(BusEvent{std::string(topic), std::move(event)});
}

Subscription::Subscription(std::string phone, std::string chat)
    : phone_(std::move(phone)), chat_(std::move(chat)), active_(true) {}

Subscription::Subscription(Subscription&& other) noexcept
    : phone_(std::move(other.phone_)), chat_(std::move(other.chat_)), active_(std::exchange(other.active_, false)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Gives up this handle's own watch before taking over the other's; skipping it would leave a
    // count that nothing ever lowers.
    release();
    phone_ = std::move(other.phone_);
    chat_ = std::move(other.chat_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  // active_ is cleared before unsubscribing, so the destructor running after a move or a second
  // release does nothing.
  if (std::exchange(active_, false)) unsubscribe(phone_, chat_);
}

Subscription subscribe(std::string_view phone, std::string_view chat) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // operator[] creates a missing phone or chat entry at zero before the increment, so a first
    // watch leaves a count of 1.
    ++r.phones[std::string(phone)][std::string(chat)];
  }
  return Subscription(std::string(phone), std::string(chat));
}

void unsubscribe(std::string_view phone, std::string_view chat) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto p = r.phones.find(std::string(phone));
  if (p == r.phones.end()) return;
  const auto c = p->second.find(std::string(chat));
  if (c == p->second.end()) return;
  // Erasing at zero keeps the rule that a chat entry means a count of at least 1, which lets
  // is_subscribed test only for the key. An emptied phone map stays in place.
  if (--c->second == 0) p->second.erase(c);
}

bool is_subscribed(std::string_view phone, std::string_view chat) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto p = r.phones.find(std::string(phone));
  return p != r.phones.end() && p->second.contains(std::string(chat));
}

json::Value error_event(const i18n::Text& text, std::string_view code) {
  return json::Value{{"type", "error"}, {"message", text.to_json()}, {"code", code}};
}

}  // namespace tovix::bus
