#include "libp2p/kad/kademlia.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "core/try.h"
#include "crypto/random.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/kad/kad_message.h"
#include "libp2p/swarm.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {

namespace {

const core::Logger kLog{"halvo::libp2p::kad"};

// Tries for a random peer id whose key falls in a given bucket; far buckets are hit with
// probability 1/2, 1/4, ... per try, so near ones are left alone when no try lands.
constexpr int kRandomKeyTries = 50;

PeerId random_peer_id() {
  // A sha2-256 multihash of random bytes: a valid peer id whose key is uniformly spread.
  core::Bytes multihash{0x12, 0x20};
  const core::Bytes digest = crypto::random_bytes(32);
  multihash.insert(multihash.end(), digest.begin(), digest.end());
  return PeerId::from_bytes(multihash).value();
}

}  // namespace

struct Kademlia::Answer {
  std::vector<kad::KadPeer> closer;
  ConnectedPoint endpoint;  // how the connection to the answering peer came about
};

struct Kademlia::Lookup {
  enum class State { New, Waiting, Answered, Failed };
  struct Candidate {
    PeerId peer;
    kad::KadKey distance{};
    std::vector<Multiaddr> addrs;
    State state = State::New;
  };

  Lookup(asio::any_io_executor ex, PeerId t) : target(std::move(t)), changed(std::move(ex)) {}

  PeerId target;
  kad::KadKey target_key = kad::kad_key(target);
  std::vector<Candidate> candidates;  // nearest first, at most kMaxCandidates
  std::size_t in_flight = 0;
  std::size_t requests = 0;
  bool timed_out = false;
  bool finished = false;
  detail::Signal changed;

  // Peers beyond this many, farthest first, are forgotten: they could not be among the k
  // nearest in any realistic lookup, and hostile answers must not grow the list without end.
  static constexpr std::size_t kMaxCandidates = 200;

  Candidate* find(const PeerId& peer) {
    for (auto& c : candidates) {
      if (c.peer == peer)
        return &c;
    }
    return nullptr;
  }

  void offer(const PeerId& peer, std::vector<Multiaddr> addrs, std::size_t max_addrs) {
    if (auto* known = find(peer)) {
      for (auto& a : addrs) {
        if (known->addrs.size() >= max_addrs)
          break;
        if (std::find(known->addrs.begin(), known->addrs.end(), a) == known->addrs.end())
          known->addrs.push_back(std::move(a));
      }
      return;
    }
    Candidate c{peer, kad::xor_distance(kad::kad_key(peer), target_key), std::move(addrs)};
    auto pos = std::upper_bound(
        candidates.begin(), candidates.end(), c.distance,
        [](const kad::KadKey& d, const Candidate& other) { return d < other.distance; });
    if (pos == candidates.end() && candidates.size() >= kMaxCandidates)
      return;
    candidates.insert(pos, std::move(c));
    if (candidates.size() > kMaxCandidates)
      candidates.pop_back();
  }

  // The nearest k candidates that did not fail.
  template <class F>
  void for_nearest(std::size_t k, F&& f) {
    std::size_t seen = 0;
    for (auto& c : candidates) {
      if (seen == k)
        break;
      if (c.state == State::Failed)
        continue;
      ++seen;
      f(c);
    }
  }
};

Kademlia::Kademlia(Swarm& swarm, KadConfig config)
    : SwarmBehaviour(swarm),
      config_(std::move(config)),
      table_(
          swarm.local_peer_id(),
          kad::RoutingTableConfig{config_.k, config_.pending_timeout, config_.max_addrs_per_peer},
          clock()),
      connections_changed_(std::make_unique<detail::Signal>(swarm.executor())) {
  if (config_.k == 0)
    config_.k = 1;
  if (config_.alpha == 0)
    config_.alpha = 1;
}

Kademlia::~Kademlia() = default;

std::vector<Multiaddr> Kademlia::filtered(const std::vector<Multiaddr>& addrs) const {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (a.empty() || (config_.address_filter && !config_.address_filter(a)))
      continue;
    if (std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(a);
    if (out.size() >= config_.max_addrs_per_peer)
      break;
  }
  return out;
}

void Kademlia::note_update(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                           kad::EntryStatus status) {
  apply_pending();
  const auto result = table_.update(peer, addrs, status);
  const bool inserted = result.outcome == kad::UpdateOutcome::Inserted;
  if (!inserted && !result.addresses_changed)
    return;
  const auto* entry = table_.find(peer);
  if (entry == nullptr || entry->addrs.empty())
    return;
  emit(KadEvent{KadEvent::RoutingUpdated{peer, entry->addrs, inserted}});
}

void Kademlia::apply_pending() {
  for (auto& entry : table_.apply_pending()) {
    if (!entry.addrs.empty())
      emit(KadEvent{KadEvent::RoutingUpdated{entry.peer, entry.addrs, true}});
  }
}

bool Kademlia::add_address(const PeerId& peer, const Multiaddr& address) {
  assert_on_strand();
  if (address.empty() || peer == swarm().local_peer_id())
    return false;
  const auto status =
      newest_connection(peer) ? kad::EntryStatus::Connected : kad::EntryStatus::Disconnected;
  // The owner's addresses pass unfiltered: they come from its own address rules.
  Multiaddr bare = address.trailing_peer_id() ? address.without_trailing_peer_id() : address;
  note_update(peer, {bare}, status);
  const auto* entry = table_.find(peer);
  return entry != nullptr;
}

KadQueryId Kademlia::get_closest_peers(const PeerId& target) {
  assert_on_strand();
  const KadQueryId id = next_query_++;
  ++running_;
  spawn(run_closest_peers(id, target), "kad lookup");
  return id;
}

Expected<KadQueryId> Kademlia::bootstrap() {
  assert_on_strand();
  apply_pending();
  if (table_.empty())
    return fail(ErrorKind::NotAvailable, "kad bootstrap: the routing table is empty");
  const KadQueryId id = next_query_++;
  ++running_;
  spawn(run_bootstrap(id), "kad bootstrap");
  return id;
}

Task<void> Kademlia::run_closest_peers(KadQueryId id, PeerId target) {
  auto lookup = std::make_shared<Lookup>(swarm().executor(), target);
  co_await run_lookup(lookup);
  --running_;
  std::vector<PeerId> closest;
  lookup->for_nearest(config_.k, [&](Lookup::Candidate& c) {
    if (c.state == Lookup::State::Answered)
      closest.push_back(c.peer);
  });
  emit(KadEvent{KadEvent::QueryFinished{id, KadEvent::QueryKind::ClosestPeers, target,
                                        std::move(closest), lookup->requests, lookup->timed_out}});
}

Task<void> Kademlia::run_bootstrap(KadQueryId id) {
  const PeerId self = swarm().local_peer_id();
  auto own = std::make_shared<Lookup>(swarm().executor(), self);
  co_await run_lookup(own);
  std::size_t requests = own->requests;
  bool timed_out = own->timed_out;
  std::vector<PeerId> closest;
  own->for_nearest(config_.k, [&](Lookup::Candidate& c) {
    if (c.state == Lookup::State::Answered)
      closest.push_back(c.peer);
  });
  // Every bucket past the nearest non-empty one gets a lookup of a random key inside it, so
  // that far regions of the key space stay known.
  std::size_t nearest = kad::kKeyBits;
  for (std::size_t i = 0; i < kad::kKeyBits; ++i) {
    if (!table_.bucket(i).empty()) {
      nearest = i;
      break;
    }
  }
  std::size_t refreshed = 0;
  for (std::size_t bucket = nearest + 1;
       bucket < kad::kKeyBits && refreshed < config_.max_refresh_lookups && !closed_; ++bucket) {
    std::optional<PeerId> target;
    for (int t = 0; t < kRandomKeyTries && !target; ++t) {
      PeerId candidate = random_peer_id();
      if (kad::bucket_index(table_.local_key(), kad::kad_key(candidate)) == bucket)
        target = std::move(candidate);
    }
    if (!target)
      continue;
    ++refreshed;
    auto lookup = std::make_shared<Lookup>(swarm().executor(), *target);
    co_await run_lookup(lookup);
    requests += lookup->requests;
    timed_out = timed_out || lookup->timed_out;
  }
  --running_;
  emit(KadEvent{KadEvent::QueryFinished{id, KadEvent::QueryKind::Bootstrap, self,
                                        std::move(closest), requests, timed_out}});
}

Task<void> Kademlia::run_lookup(std::shared_ptr<Lookup> lookup) {
  apply_pending();
  for (auto& entry : table_.closest(lookup->target_key, config_.k))
    lookup->offer(entry.peer, entry.addrs, config_.max_addrs_per_peer);
  const auto deadline = clock().monotonic_now() + config_.query_timeout;
  while (!closed_) {
    if (clock().monotonic_now() >= deadline) {
      lookup->timed_out = true;
      break;
    }
    // Ask more while there is room, nearest first among the k nearest that did not fail.
    bool all_answered = true;
    std::vector<Lookup::Candidate*> to_ask;
    lookup->for_nearest(config_.k, [&](Lookup::Candidate& c) {
      if (c.state != Lookup::State::Answered)
        all_answered = false;
      if (c.state == Lookup::State::New)
        to_ask.push_back(&c);
    });
    if (all_answered && lookup->in_flight == 0)
      break;
    for (auto* c : to_ask) {
      if (lookup->in_flight >= config_.alpha || lookup->requests >= config_.query_budget)
        break;
      c->state = Lookup::State::Waiting;
      ++lookup->in_flight;
      ++lookup->requests;
      spawn(ask(lookup, c->peer, c->addrs), "kad request");
    }
    if (lookup->in_flight == 0)
      break;  // nobody left to ask, or the budget is spent
    auto wait = [lookup]() -> Task<Expected<void>> {
      const bool woken = co_await lookup->changed.wait();
      if (!woken)
        co_return fail(ErrorKind::Timeout, "kad lookup wait cancelled");
      co_return Expected<void>{};
    };
    const auto left = deadline - clock().monotonic_now();
    auto waited = co_await detail::with_timeout(wait(), left, "kad lookup", clock());
    (void)waited;
  }
  lookup->finished = true;
}

Task<void> Kademlia::ask(std::shared_ptr<Lookup> lookup, PeerId peer,
                         std::vector<Multiaddr> addrs) {
  auto exchange = find_node(peer, addrs, lookup->target);
  auto answer = co_await detail::with_timeout(std::move(exchange), config_.request_timeout,
                                              "kad request", clock());
  --lookup->in_flight;
  auto* candidate = lookup->find(peer);
  if (answer) {
    if (candidate != nullptr)
      candidate->state = Lookup::State::Answered;
    // It answered on the protocol: a DHT server worth keeping, at the address it was reached.
    // An inbound connection's address is the peer's ephemeral port, no address to dial.
    std::vector<Multiaddr> reached;
    const Multiaddr& dialled = answer->endpoint.address;
    if (answer->endpoint.is_dialer() && !dialled.empty() && !dialled.contains(Protocol::P2pCircuit))
      reached.push_back(dialled.without_trailing_peer_id());
    // A peer met only on its own inbound connection has no address to keep yet.
    if (!closed_ && (!reached.empty() || table_.find(peer) != nullptr))
      note_update(peer, reached, kad::EntryStatus::Connected);
    if (!lookup->finished) {
      const PeerId& self = swarm().local_peer_id();
      for (auto& closer : answer->closer) {
        if (closer.id == self)
          continue;
        auto usable = filtered(closer.addrs);
        if (usable.empty() && !newest_connection(closer.id))
          continue;
        lookup->offer(closer.id, std::move(usable), config_.max_addrs_per_peer);
      }
    }
  } else {
    if (candidate != nullptr)
      candidate->state = Lookup::State::Failed;
    const ErrorKind kind = answer.error().kind();
    // A peer that does not speak the protocol or cannot be reached is no server to keep.
    if (kind == ErrorKind::NotAvailable || kind == ErrorKind::Unsupported ||
        !newest_connection(peer))
      table_.remove(peer);
    log_debug(kLog, "kad request failed",
              {{"peer", peer.to_string()}, {"err", answer.error().message()}});
  }
  lookup->changed.notify();
}

Task<Expected<std::shared_ptr<SwarmConnection>>> Kademlia::connect(const PeerId& peer,
                                                                   std::vector<Multiaddr> addrs) {
  if (auto c = newest_connection(peer))
    co_return c;
  auto dialled = swarm().dial(DialOpts::to_peer(peer, std::move(addrs)));
  if (!dialled && dialled.error().kind != DialErrorKind::DialPeerConditionFalse)
    co_return fail(ErrorKind::Unsupported, "kad dial: " + dialled.error().display());
  // The entry lives while someone waits, so the table of waits stays as small as the lookups.
  DialWait& wait = dial_waits_[peer];
  ++wait.waiters;
  const std::uint64_t failures_before = wait.failures;
  Expected<std::shared_ptr<SwarmConnection>> out =
      fail(ErrorKind::ConnectionClosed, "swarm closed");
  while (!closed_) {
    if (auto c = newest_connection(peer)) {
      out = std::move(c);
      break;
    }
    if (dial_waits_[peer].failures != failures_before || !swarm().is_dialing(peer)) {
      out = fail(ErrorKind::ConnectionClosed,
                 "kad dial: " + peer.to_string() + " could not be reached");
      break;
    }
    const bool woken = co_await connections_changed_->wait();
    if (!woken) {
      out = fail(ErrorKind::Timeout, "kad dial cancelled");
      break;
    }
  }
  if (auto it = dial_waits_.find(peer); it != dial_waits_.end() && --it->second.waiters == 0)
    dial_waits_.erase(it);
  co_return out;
}

Task<Expected<Kademlia::Answer>> Kademlia::find_node(PeerId peer, std::vector<Multiaddr> addrs,
                                                     PeerId target) {
  HALVO_CO_TRY_ASSIGN(auto connection, co_await connect(peer, std::move(addrs)));
  ++connection->busy;
  auto exchange = [&]() -> Task<Expected<core::Bytes>> {
    const std::vector<std::string> protocols{std::string(kad::kKadProtocol)};
    HALVO_CO_TRY_ASSIGN(auto negotiated, co_await connection->conn->open_stream(protocols));
    auto& stream = *negotiated.stream;
    const core::Bytes request = kad::encode_find_node(target);
    HALVO_CO_TRY(co_await kad::write_kad_message(stream, request));
    // The half-close comes after the answer: servers that read on for a next request take an
    // early end of the stream for an error and reset it, which can overtake their answer.
    auto body = co_await kad::read_kad_frame(stream);
    if (body)
      (void)co_await stream.close_write();
    co_return body;
  };
  auto body = co_await exchange();
  --connection->busy;
  touch(*connection);
  if (!body)
    co_return std::unexpected(body.error());
  HALVO_CO_TRY_ASSIGN(auto message, kad::decode_kad_message(*body));
  if (message.type != kad::KadMessageType::FindNode)
    co_return fail(ErrorKind::Protocol, "kad answer is not a FIND_NODE message");
  co_return Answer{std::move(message.closer_peers), connection->endpoint};
}

void Kademlia::on_connection_established(const std::shared_ptr<SwarmConnection>& connection) {
  if (table_.find(connection->peer) != nullptr)
    table_.update(connection->peer, {}, kad::EntryStatus::Connected);
  connections_changed_->notify();
}

void Kademlia::on_connection_closed(const std::shared_ptr<SwarmConnection>& connection) {
  if (!newest_connection(connection->peer))
    table_.set_disconnected(connection->peer);
  connections_changed_->notify();
}

void Kademlia::on_peer_unreachable(const PeerId& peer) {
  if (auto it = dial_waits_.find(peer); it != dial_waits_.end())
    ++it->second.failures;
  connections_changed_->notify();
}

void Kademlia::on_close() {
  closed_ = true;
  connections_changed_->notify();
}

}  // namespace halvo::libp2p
