/*
 * Keeps a relay map and one RelayLink per mapped relay, with a shared State reached by the group
 * handle and by every link's status callback. insert and remove change the map and start or retire
 * links under State's mutex. Each link reports its status through a callback tagged with a
 * generation, and the group republishes the list of all members' statuses on its watch. Closed
 * links move to retired so that closed() can wait for them, and stored published addresses reach
 * links started later.
 */
#include "relay/group.h"

#include "runtime/runtime.h"

#include <mutex>

namespace tovix::endpoint {

// --- RelayMap ----------------------------------------------------------------

std::expected<void, std::string> RelayMap::insert(core::RelayEntry entry) {
  auto url = RelayUrl::parse(entry.url);
  if (!url) return std::unexpected(url.error());
  // The stored URL is the parsed address's text, not the caller's string.
  entry.url = url->text();
  entries_.insert_or_assign(*url, std::move(entry));
  return {};
}

bool RelayMap::remove(const RelayUrl& url) { return entries_.erase(url) > 0; }

const core::RelayEntry* RelayMap::find(const RelayUrl& url) const {
  auto it = entries_.find(url);
  // The pointer stays valid until that entry is erased.
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<core::RelayEntry> RelayMap::entries() const {
  std::vector<core::RelayEntry> out;
  for (const auto& [url, e] : entries_) out.push_back(e);
  return out;
}

std::vector<RelayUrl> RelayMap::addresses() const {
  std::vector<RelayUrl> out;
  for (const auto& [url, e] : entries_) out.push_back(url);
  return out;
}

// --- RelayGroup --------------------------------------------------------------

struct RelayGroup::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor e, const core::SecretKey& k, RelayLinkOptions o, RelaySink s)
      : ex(std::move(e)),
        key(k),
        options(std::move(o)),
        sink(std::move(s)),
        status_tx(std::vector<RelayStatus>{}) {}

  struct Member {
    RelayLink link;
    // Tags the link started for this member; a status callback carrying another generation belongs
    // to a replaced link.
    std::uint64_t generation = 0;
    RelayStatus status;
  };

  asio::any_io_executor ex;
  const core::SecretKey key;
  RelayLinkOptions options;
  const RelaySink sink;
  runtime::WatchSender<std::vector<RelayStatus>> status_tx;

  std::mutex mutex;  // guards the fields below
  RelayMap map;
  std::map<RelayUrl, Member> members;
  std::vector<RelayLink> retired;  // closed links, until they have stopped
  Addresses published;
  std::uint64_t next_generation = 1;
  bool closed = false;

  void publish_status_locked() {
    std::vector<RelayStatus> list;
    for (const auto& [url, m] : members) list.push_back(m.status);
    status_tx.send(std::move(list));
  }

  // The link is closed and kept in retired, so closed() still waits for it after the member is
  // gone.
  void retire_locked(std::map<RelayUrl, Member>::iterator it) {
    it->second.link.close();
    retired.push_back(it->second.link);
    members.erase(it);
  }

  // The link is copied out under the lock, so the caller uses it without holding the mutex.
  std::optional<RelayLink> link_for(const RelayUrl& url) {
    std::lock_guard lk(mutex);
    auto it = members.find(url);
    if (it == members.end()) return std::nullopt;
    return it->second.link;
  }
};

namespace {

runtime::Task<std::expected<std::optional<relay_proto::Addresses>, std::string>> group_lookup(
    std::shared_ptr<RelayGroup::State> st, RelayUrl relay, relay_proto::Key peer) {
  auto link = st->link_for(relay);
  if (!link)
    co_return std::unexpected("no relay " + relay.text());
  co_return co_await link->lookup(peer);
}

runtime::Task<void> group_closed(std::vector<RelayLink> links) {
  for (auto& l : links) co_await l.closed();
}

}  // namespace

RelayGroup RelayGroup::start(asio::any_io_executor ex, const core::SecretKey& key,
                             RelayLinkOptions options, RelaySink sink) {
  // Cleared so each link gets only the group's own callback, which insert builds.
  options.on_status = nullptr;
  auto st = std::make_shared<State>(std::move(ex), key, std::move(options), std::move(sink));
  RelayGroup g;
  g.st_ = std::move(st);
  return g;
}

std::expected<void, std::string> RelayGroup::insert(core::RelayEntry entry) const {
  auto url = RelayUrl::parse(entry.url);
  if (!url) return std::unexpected(url.error());
  std::lock_guard lk(st_->mutex);
  // After close(), inserts succeed without doing anything.
  if (st_->closed) return {};
  // The incoming entry is compared with its URL normalized the same way as the stored one, so an
  // identical entry keeps the running link.
  if (auto* old = st_->map.find(*url)) {
    auto same = entry;
    same.url = url->text();
    if (*old == same) return {};
  }
  (void)st_->map.insert(entry);
  // A changed entry replaces its link, and the old link is retired before the new one starts.
  if (auto it = st_->members.find(*url); it != st_->members.end()) st_->retire_locked(it);

  // Generations count up from 1 and never repeat. For example, when a generation 3 link is
  // replaced by generation 4, its later status callbacks are ignored because the member now
  // carries 4.
  std::uint64_t generation = st_->next_generation++;
  auto options = st_->options;
  // The callback holds State only weakly and does nothing once State is gone.
  options.on_status = [w = std::weak_ptr<State>(st_), u = *url, generation](const RelayStatus& s) {
    auto st = w.lock();
    if (!st) return;
    std::lock_guard lk(st->mutex);
    auto it = st->members.find(u);
    if (it == st->members.end() || it->second.generation != generation) return;
    it->second.status = s;
    st->publish_status_locked();
  };
  auto& m = st_->members[*url];
  m.generation = generation;
  m.link = RelayLink::start(st_->ex, *url, entry.access_key, st_->key, std::move(options),
                            st_->sink);
  // The first status is read from the link itself, because the link's callback fires only when its
  // status changes.
  m.status = m.link.status();
  // Addresses published earlier reach the new link right away.
  if (!st_->published.empty()) m.link.publish_addresses(st_->published);
  st_->publish_status_locked();
  return {};
}

void RelayGroup::remove(const RelayUrl& url) const {
  std::lock_guard lk(st_->mutex);
  st_->map.remove(url);
  auto it = st_->members.find(url);
  if (it == st_->members.end()) return;
  st_->retire_locked(it);
  st_->publish_status_locked();
}

RelayMap RelayGroup::map() const {
  std::lock_guard lk(st_->mutex);
  return st_->map;
}

std::vector<RelayStatus> RelayGroup::status() const { return *st_->status_tx.borrow(); }

runtime::WatchReceiver<std::vector<RelayStatus>> RelayGroup::watch() const {
  return st_->status_tx.subscribe();
}

// Returns the first connected entry in status order, which is map order because members is a
// std::map keyed by address.
std::optional<RelayUrl> RelayGroup::home() const {
  for (const auto& s : status())
    if (s.state == RelayState::connected) return s.url;
  return std::nullopt;
}

bool RelayGroup::send(const RelayUrl& relay, const Key& peer, std::string_view datagram) const {
  auto link = st_->link_for(relay);
  return link && link->send(peer, datagram);
}

void RelayGroup::publish_addresses(Addresses addresses) const {
  std::lock_guard lk(st_->mutex);
  st_->published = std::move(addresses);
  // Stored as well as sent, so links inserted later get them in insert.
  for (auto& [url, m] : st_->members) m.link.publish_addresses(st_->published);
}

asio::awaitable<std::expected<std::optional<RelayGroup::Addresses>, std::string>>
RelayGroup::lookup(const RelayUrl& relay, const Key& peer) const {
  return group_lookup(st_, relay, peer);
}

void RelayGroup::close() const {
  std::lock_guard lk(st_->mutex);
  // Setting closed first makes later inserts no-ops, and the final publish sends an empty status
  // list.
  st_->closed = true;
  while (!st_->members.empty()) st_->retire_locked(st_->members.begin());
  st_->publish_status_locked();
}

asio::awaitable<void> RelayGroup::closed() const {
  std::vector<RelayLink> links;
  {
    std::lock_guard lk(st_->mutex);
    // This is a snapshot, so links added after this call are not waited for.
    links = st_->retired;
    for (auto& [url, m] : st_->members) links.push_back(m.link);
  }
  return group_closed(std::move(links));
}

}  // namespace tovix::endpoint
