#include "claude/relayed.h"

#include <deque>
#include <mutex>
#include <set>

namespace tovix::claude {
namespace {

struct Relayed {
  std::mutex lock;
  std::set<std::string, std::less<>> ids;
  std::deque<std::string> order;  // oldest first, for dropping beyond the limit
};

Relayed& relayed() {
  static Relayed registry;
  return registry;
}

}  // namespace

void record_relayed_message(std::string message_id) {
  if (message_id.empty()) return;
  auto& r = relayed();
  std::lock_guard guard(r.lock);
  if (!r.ids.insert(message_id).second) return;
  r.order.push_back(std::move(message_id));
  while (r.order.size() > kRelayedLimit) {
    r.ids.erase(r.order.front());
    r.order.pop_front();
  }
}

bool is_relayed_message(std::string_view message_id) {
  if (message_id.empty()) return false;
  auto& r = relayed();
  std::lock_guard guard(r.lock);
  return r.ids.find(message_id) != r.ids.end();
}

}  // namespace tovix::claude
