// The swarm-event handler on a scripted event source: each event is handed to
// handle_swarm_event on a real (unconnected) swarm's strand, with a real profile database and
// virtual time, and the test reads back the store rows, the node state, the UI events and the
// outbox wakes.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/time.h"
#include "libp2p/swarm.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/base/presence_registry.h"
#include "p2p/base/published_tables.h"
#include "p2p/events/identify_events.h"
#include "p2p/handler_fixture.h"
#include "p2p/loop_fixture.h"
#include "p2p/node/runtime.h"
#include "p2p/node/swarm_events.h"
#include "p2p/node_fixture.h"
#include "p2p/relays/relay_maintenance.h"
#include "p2p/swarm_event_fixture.h"
#include "storage/db.h"
#include "storage/statement.h"
#include "storage/store_pool.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;
using libp2p::ConnectedPoint;

// A parked job that records how it ended.
struct Outcome {
  bool abandoned = false;
  bool destroyed = false;
  std::optional<core::AppErrorKind> why;
};
class RecordingEntry : public NodeEntry {
 public:
  explicit RecordingEntry(std::shared_ptr<Outcome> out) : out_(std::move(out)) {}
  ~RecordingEntry() override { out_->destroyed = true; }
  void abandon(const core::AppError& why) noexcept override {
    out_->abandoned = true;
    out_->why = why.kind();
  }

 private:
  std::shared_ptr<Outcome> out_;
};

struct Row {
  std::string peer;
  std::string addr;
  std::string source;
  std::int64_t successes = 0;
  std::int64_t failures = 0;
  bool blocked = false;
  friend bool operator==(const Row&, const Row&) = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.peer << " " << r.addr << " " << r.source << " s" << r.successes << " f"
            << r.failures << (r.blocked ? " blocked" : "") << "}";
}

struct Reservation {
  std::string relay;
  std::string reserved_at;
  std::string expires_at;
  std::string status;
  std::optional<std::string> last_error;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};
std::ostream& operator<<(std::ostream& os, const Reservation& r) {
  return os << "{" << r.relay << " " << r.reserved_at << " " << r.expires_at << " " << r.status
            << " " << r.last_error.value_or("null") << "}";
}

// Counts the main database files SQLite opens while it is installed: the default file layer with
// only its open wrapped (same methods, same data), made the default for its lifetime.
class DatabaseOpenCounter {
 public:
  DatabaseOpenCounter() : base_(sqlite3_vfs_find(nullptr)), counting_(*base_) {
    counting_.zName = "halvo-test-open-counter";
    counting_.xOpen = &DatabaseOpenCounter::open;
    active_ = this;
    EXPECT_EQ(sqlite3_vfs_register(&counting_, 1), SQLITE_OK);
  }
  ~DatabaseOpenCounter() {
    sqlite3_vfs_unregister(&counting_);
    active_ = nullptr;
  }
  DatabaseOpenCounter(const DatabaseOpenCounter&) = delete;
  DatabaseOpenCounter& operator=(const DatabaseOpenCounter&) = delete;
  int opens() const { return opens_.load(); }

 private:
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0)
      ++active_->opens_;
    return active_->base_->xOpen(active_->base_, name, file, flags, out);
  }
  static inline DatabaseOpenCounter* active_ = nullptr;
  sqlite3_vfs* base_;
  sqlite3_vfs counting_;
  std::atomic<int> opens_{0};
};

using UiEvents = std::vector<std::pair<std::string, std::string>>;

class SwarmEventsTest : public SwarmEventFixture {
 protected:
  std::vector<Row> routes() {
    std::vector<Row> out;
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto st = db->prepare(
        "SELECT peer_id, multiaddr, source, success_count, failure_count, blocked_until IS NOT "
        "NULL FROM contact_peer_routes ORDER BY peer_id, multiaddr");
    EXPECT_TRUE(st.has_value());
    while (*st->step()) {
      out.push_back(Row{*st->column_text(0), *st->column_text(1), *st->column_text(2),
                        *st->column_int(3), *st->column_int(4), *st->column_int(5) != 0});
    }
    return out;
  }

  std::vector<Reservation> reservations() {
    std::vector<Reservation> out;
    auto db = storage::open_db(dir_);
    auto st = db->prepare(
        "SELECT relay_peer_id, reserved_at, expires_at, status, last_error FROM "
        "relay_reservations ORDER BY relay_peer_id");
    while (*st->step()) {
      out.push_back(Reservation{*st->column_text(0), *st->column_text(1), *st->column_text(2),
                                *st->column_text(3), *st->column_optional_text(4)});
    }
    return out;
  }

  std::optional<std::string> last_seen(const std::string& contact) {
    auto db = storage::open_db(dir_);
    auto st = db->prepare("SELECT last_seen_at FROM contacts WHERE id = ?1");
    EXPECT_TRUE(st->bind_all({contact}).has_value());
    EXPECT_TRUE(*st->step());
    return *st->column_optional_text(0);
  }

  // A contact `id` of peer `peer` whose account has the active device `device`.
  void add_contact_with_device(const std::string& id, const PeerId& peer, const PeerId& device) {
    add_contact(id, peer);
    exec(
        "INSERT INTO account_devices (id, account_id, device_id, device_signing_public_key, "
        "device_peer_id, descriptor_version, descriptor_expires_at, status, first_seen_at, "
        "last_seen_at) VALUES ('d-" +
        id + "', 'pk-" + id + "', 'dev-" + id + "', 'key', '" + device.to_string() +
        "', 1, '2030-01-01T00:00:00+00:00', 'active', '2026-03-01T10:00:00+00:00', "
        "'2026-03-01T10:00:00+00:00')");
  }

  // Lends the node a store pool that holds one idle connection; returns a connection of the test's
  // own that watches for commits (commits_seen_by).
  core::Result<storage::Storage> lend_a_pool_with_one_idle_connection() {
    EXPECT_TRUE(stores_.acquire(dir_).has_value());  // the lease ends here: idle in the pool
    ctx_->stores = &stores_;
    return storage::open_db(dir_);
  }

  // SQLite's data version on a watching connection: it changes when another connection commits.
  static std::int64_t commits_seen_by(storage::Storage& watch) {
    auto st = watch.prepare("PRAGMA data_version");
    EXPECT_TRUE(st.has_value() && *st->step());
    return *st->column_int(0);
  }

  std::optional<std::string> outbox_retry(const std::string& chat) {
    auto db = storage::open_db(dir_);
    auto st = db->prepare("SELECT next_retry_at FROM outbox WHERE chat_id = ?1");
    EXPECT_TRUE(st->bind_all({chat}).has_value());
    EXPECT_TRUE(*st->step());
    return *st->column_optional_text(0);
  }

  std::shared_ptr<Outcome> park(PeerQueues& queue, const PeerId& peer) {
    auto out = std::make_shared<Outcome>();
    queue.push(peer, std::make_unique<RecordingEntry>(out));
    return out;
  }

  static ConnectedPoint dialer(const Multiaddr& addr) {
    return ConnectedPoint{ConnectedPoint::Role::Dialer, addr, {}};
  }
  static ConnectedPoint listener(const Multiaddr& local, const Multiaddr& remote) {
    return ConnectedPoint{ConnectedPoint::Role::Listener, local, remote};
  }
  static libp2p::ConnectionEstablished established(const PeerId& peer, ConnectionId id,
                                                   ConnectedPoint point, std::size_t n = 1) {
    return libp2p::ConnectionEstablished{peer, id, std::move(point), n};
  }
  static libp2p::ConnectionClosed closed(const PeerId& peer, ConnectionId id, ConnectedPoint point,
                                         std::size_t remaining) {
    return libp2p::ConnectionClosed{peer, id, std::move(point), remaining, std::nullopt};
  }
  std::string transport_payload(const PeerId& peer) {
    return "{\"peerId\":\"" + peer.to_string() + "\"}";
  }
  std::string now_text() { return core::format_rfc3339(clock_.wall_now()); }
};

// ---- connection established ----

TEST_F(SwarmEventsTest, DialledConnectionStoresSeenAndRouteAndTellsTheUi) {
  const PeerId peer = test_peer(1);
  add_contact("c1", peer);
  add_pending_row("c1", "chat1");
  const Multiaddr addr = ma("/ip4/203.0.113.7/tcp/4001/p2p/" + peer.to_string());
  state_->dials_in_progress.insert_or_assign(peer, {"addr", clock_.monotonic_now()});
  record_dialing_addrs(*state_, peer, {addr});

  run(established(peer, 11, dialer(addr)));

  EXPECT_EQ(ui_, (UiEvents{{"chat-transport-changed", transport_payload(peer)}}));
  EXPECT_EQ(routes(),
            (std::vector<Row>{{peer.to_string(), addr.to_string(), "dial_success", 1, 0, false}}));
  EXPECT_EQ(last_seen("c1"), now_text());
  EXPECT_EQ(outbox_retry("chat1"), std::nullopt);  // strong route: back-off reset
  EXPECT_EQ(wakes(), std::vector<PeerId>{peer});
  EXPECT_FALSE(state_->dials_in_progress.contains(peer));
  EXPECT_FALSE(state_->dialing_addrs.contains(peer));
  EXPECT_TRUE(state_->connected_peer_keys.contains("libp2p:" + peer.to_string()));
  EXPECT_TRUE(state_->peer_dial_addrs.find(peer)->contains(addr));
  EXPECT_FALSE(state_->peer_connections.contains(peer));  // public: no LAN connection
  auto tracker = state_->peer_routes->lock();
  ASSERT_TRUE(tracker.has_value());
  EXPECT_EQ((*tracker)->current_route(peer)->kind, RouteKind::DirectTcp);
}

TEST_F(SwarmEventsTest, ListenerSideConnectionStoresNoRoute) {
  const PeerId peer = test_peer(2);
  add_contact("c2", peer);
  run(established(peer, 12,
                  listener(ma("/ip4/192.168.1.2/tcp/4001"), ma("/ip4/192.168.1.9/tcp/5555"))));
  EXPECT_EQ(ui_, (UiEvents{{"chat-transport-changed", transport_payload(peer)}}));
  EXPECT_TRUE(routes().empty());
  EXPECT_EQ(last_seen("c2"), now_text());
  EXPECT_TRUE(wakes().empty());  // no rows wait
  ASSERT_TRUE(state_->peer_connections.contains(peer));
  EXPECT_TRUE(state_->peer_connections.find(peer)->contains(12));
}

TEST_F(SwarmEventsTest, SecondConnectionOnTheSameRouteRaisesNoSecondEvent) {
  const PeerId peer = test_peer(3);
  add_contact("c3", peer);
  const Multiaddr addr = ma("/ip4/203.0.113.8/tcp/4001");
  run(established(peer, 1, dialer(addr)));
  run(established(peer, 2, dialer(addr), 2));
  EXPECT_EQ(ui_.size(), 1u);  // the tracker holds the same route
  EXPECT_EQ(routes().front().successes, 2);
  EXPECT_EQ(wakes().size(), 0u);
  // A better route (LAN) is a change again, and the last-seen time is refreshed.
  clock_.advance(5s);
  run(established(peer, 3, dialer(ma("/ip4/192.168.1.3/tcp/4001")), 3));
  EXPECT_EQ(ui_, (UiEvents{{"chat-transport-changed", transport_payload(peer)},
                           {"chat-transport-changed", transport_payload(peer)}}));
  EXPECT_EQ(last_seen("c3"), now_text());
}

// With the node's store pool holding a connection, a connection event opens no database: a
// stranger's (each of an attacker's fresh identities) writes nothing at all, and a contact's,
// or one of a contact's active devices', stores its last-seen time and dial success once.
TEST_F(SwarmEventsTest, ConnectionsAreStoredThroughThePoolAndOnlyForContacts) {
  const PeerId contact = test_peer(5);
  const PeerId device = test_peer(6);
  add_contact_with_device("c5", contact, device);
  auto watch = lend_a_pool_with_one_idle_connection();
  ASSERT_TRUE(watch.has_value());
  auto data_version = [&] { return commits_seen_by(*watch); };
  const auto to = [](const PeerId& peer, const char* ip) {
    return ma(std::string("/ip4/") + ip + "/tcp/4001/p2p/" + peer.to_string());
  };

  struct Case {
    const char* what;
    PeerId peer;
    ConnectedPoint point;
    bool writes;
    std::vector<Row> routes;  // all stored routes afterwards
  };
  const Multiaddr contact_addr = to(contact, "203.0.113.20");
  const Multiaddr device_addr = to(device, "203.0.113.21");
  const std::vector<Row> contact_row{
      {contact.to_string(), contact_addr.to_string(), "dial_success", 1, 0, false}};
  std::vector<Row> both = contact_row;
  both.push_back({device.to_string(), device_addr.to_string(), "dial_success", 1, 0, false});
  std::sort(both.begin(), both.end(), [](const Row& a, const Row& b) { return a.peer < b.peer; });
  const std::vector<Case> cases{
      {"stranger, listener side",
       test_peer(7),
       listener(ma("/ip4/203.0.113.1/tcp/4001"), ma("/ip4/198.51.100.7/tcp/5555")),
       false,
       {}},
      {"stranger, dialled", test_peer(8), dialer(to(test_peer(8), "198.51.100.8")), false, {}},
      {"contact, dialled", contact, dialer(contact_addr), true, contact_row},
      {"device of a contact, dialled", device, dialer(device_addr), true, both},
  };
  ConnectionId id = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = data_version();
    int opens = 0;
    {
      DatabaseOpenCounter counter;
      run(established(c.peer, ++id, c.point));
      opens = counter.opens();
    }
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(data_version() != before, c.writes);
    EXPECT_EQ(routes(), c.routes);
    EXPECT_TRUE(state_->connected_peer_keys.contains("libp2p:" + c.peer.to_string()));
    EXPECT_EQ(stores_.idle_count(), 1u);
  }
  EXPECT_EQ(last_seen("c5"), now_text());
}

// A connection stamps the peer's direct route in the presence registry, on the LAN or not, and
// raises its last-seen time; it is no inbound message.
TEST_F(SwarmEventsTest, ConnectionNotesThePeerAsSeenByItsRoute) {
  struct Case {
    const char* name;
    PeerId peer;
    ConnectedPoint point;
    std::uint8_t state;
  };
  const PeerId lan = test_peer(5);
  const PeerId wan = test_peer(6);
  const Case cases[] = {
      {"lan listener", lan,
       listener(ma("/ip4/192.168.1.2/tcp/4001"), ma("/ip4/192.168.1.9/tcp/5555")),
       kPresenceRouteStateLan},
      {"public dialer", wan, dialer(ma("/ip4/203.0.113.7/tcp/4001/p2p/" + wan.to_string())),
       kPresenceRouteStateLive},
  };
  ConnectionId id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(std::chrono::seconds(3));
    run(established(c.peer, ++id, c.point));
    auto registry = state_->published->presence->lock();
    ASSERT_TRUE(registry.has_value());
    const auto noted = (*registry)->routes(c.peer.to_string());
    ASSERT_TRUE(noted.has_value());
    ASSERT_TRUE(noted->routes.contains(kPresenceRouteDirect));
    EXPECT_EQ(noted->routes.at(kPresenceRouteDirect),
              (PresenceRouteRecord{clock_.wall_now(), c.state}));
    EXPECT_EQ(noted->last_seen, clock_.wall_now());
    EXPECT_FALSE(noted->last_inbound.has_value());
  }
}

TEST_F(SwarmEventsTest, CircuitConnectionIsNoLanConnection) {
  const PeerId peer = test_peer(4);
  const PeerId relay = test_peer(40);
  run(established(peer, 3,
                  dialer(ma("/ip4/192.168.1.5/tcp/4001/p2p/" + relay.to_string() +
                            "/p2p-circuit/p2p/" + peer.to_string()))));
  EXPECT_FALSE(state_->peer_connections.contains(peer));
  EXPECT_EQ(ui_, (UiEvents{{"chat-transport-changed", transport_payload(peer)}}));
}

TEST_F(SwarmEventsTest, FirstBootstrapConnectionRaisesTheUplinkAndClearsItsBase) {
  const PeerId node = test_peer(5);
  make_node({node});
  const PeerId waiting = test_peer(50);
  add_contact("c50", waiting);
  add_pending_row("c50", "chat50");
  const Multiaddr addr = ma("/dns4/relay.example/tcp/443/wss/p2p/" + node.to_string());
  const Multiaddr base = *addr_without_peer_suffix(addr);
  state_->relays.back_off_base_until(node, base, clock_.monotonic_now() + 60s);
  state_->relays.cool_down_peer(node, clock_.monotonic_now() + 60s);

  run(established(node, 21, dialer(addr)));

  EXPECT_TRUE(state_->helpers.uplink_up());
  EXPECT_FALSE(state_->addr_backoff_deadline(node, base));
  EXPECT_FALSE(state_->relay_peer_cooldown_remaining(node));
  ASSERT_TRUE(state_->relays.connections.contains(21));
  EXPECT_EQ(state_->relays.connections.find(21)->remote, addr);
  EXPECT_TRUE(state_->helpers.connection_lane(21));
  EXPECT_TRUE(state_->helpers.has_connection(node));
  // The restored uplink wakes every peer with waiting rows (the node itself has none).
  EXPECT_EQ(wakes(), std::vector<PeerId>{waiting});
  // A second connection does nothing more for the uplink.
  run(established(node, 22, dialer(addr), 2));
  EXPECT_TRUE(wakes().empty());
}

TEST_F(SwarmEventsTest, HelperConnectionInDeepSleepIsClosedYetCountsAsSeen) {
  const PeerId node = test_peer(52);
  make_node({node});
  add_contact("c52", node);
  state_->backgrounded = true;
  state_->idle_round_started_at = clock_.monotonic_now();
  state_->deep_sleep_round = state_->idle_round_started_at;
  const Multiaddr relayed = ma("/ip4/203.0.113.52/tcp/443");
  run(established(node, 61, dialer(relayed)));
  EXPECT_FALSE(state_->relays.connections.contains(61));  // a straggler, closed again
  EXPECT_EQ(last_seen("c52"), now_text());
  // A LAN connection of a helper is never a straggler.
  run(established(node, 62, dialer(ma("/ip4/192.168.1.52/tcp/4001")), 2));
  EXPECT_TRUE(state_->relays.connections.contains(62));
}

TEST_F(SwarmEventsTest, AFailingUiSinkChangesNothingElse) {
  const PeerId peer = test_peer(51);
  add_contact("c51", peer);
  ctx_->ui_events = [](std::string_view, std::string) { throw std::runtime_error("no window"); };
  run(established(peer, 1, dialer(ma("/ip4/203.0.113.51/tcp/4001"))));
  EXPECT_EQ(last_seen("c51"), now_text());
  EXPECT_EQ(routes().size(), 1u);
}

// ---- connection closed ----

TEST_F(SwarmEventsTest, ClosingTheLastConnectionTellsTheUiAndForgetsThePeer) {
  const PeerId peer = test_peer(6);
  add_contact("c6", peer);
  const Multiaddr remote = ma("/ip4/192.168.1.9/tcp/5555");
  const auto point = listener(ma("/ip4/192.168.1.2/tcp/4001"), remote);
  run(established(peer, 7, point));
  const auto seen = last_seen("c6");
  ui_.clear();
  clock_.advance(10s);

  run(closed(peer, 7, point, 0));

  EXPECT_EQ(ui_, (UiEvents{{"chat-transport-changed", transport_payload(peer)}}));
  EXPECT_FALSE(state_->connected_peer_keys.contains("libp2p:" + peer.to_string()));
  EXPECT_FALSE(state_->peer_connections.contains(peer));
  EXPECT_EQ(last_seen("c6"), seen);  // closing writes nothing
  EXPECT_TRUE(routes().empty());
  EXPECT_TRUE(wakes().empty());
}

TEST_F(SwarmEventsTest, ClosingOneOfTwoConnectionsKeepsThePeerConnected) {
  const PeerId peer = test_peer(7);
  const Multiaddr addr = ma("/ip4/203.0.113.9/tcp/4001");
  run(established(peer, 1, dialer(addr)));
  run(established(peer, 2, dialer(addr), 2));
  ui_.clear();
  run(closed(peer, 1, dialer(addr), 1));
  EXPECT_TRUE(ui_.empty());  // the same route remains
  EXPECT_TRUE(state_->connected_peer_keys.contains("libp2p:" + peer.to_string()));
}

// A contact that quits or dies leaves "Online" when its last connection closes, not when the
// lease it announced runs out; a close this node asked for, or one of two connections, changes
// nothing.
TEST_F(SwarmEventsTest, ClosingTheLastConnectionEndsThePeersPresenceLease) {
  struct Case {
    const char* name;
    std::size_t remaining;
    bool peer_gone;  // a cause from the connection (closed by the peer, timed out)
    PresenceRank rank;
  } cases[] = {{"the last one, peer gone", 0, true, PresenceRank::RecentlyOnline},
               {"the last one, closed on request", 0, false, PresenceRank::OnlineP2p},
               {"one of two", 1, true, PresenceRank::OnlineP2p}};
  std::uint8_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerId peer = test_peer(seed++);
    const Multiaddr addr = ma("/ip4/203.0.113.7/udp/4001/quic-v1");
    const auto observed = clock_.wall_now();
    ASSERT_TRUE((*state_->published->presence->lock())
                    ->record_lease(peer.to_string(), observed, observed + 90s));
    run(established(peer, 3, dialer(addr), c.remaining + 1));
    clock_.advance(5s);
    ui_.clear();
    auto event = closed(peer, 3, dialer(addr), c.remaining);
    if (c.peer_gone)
      event.cause = libp2p::Error(libp2p::ErrorKind::ConnectionClosed, "quic: closed by peer");
    run(event);
    auto registry = state_->published->presence->lock();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(presence_rank(*(*registry)->lease(peer.to_string()), clock_.wall_now()), c.rank);
    if (c.rank == PresenceRank::RecentlyOnline) {
      EXPECT_EQ(ui_, (UiEvents{{"chat-transport-changed", transport_payload(peer)}}));
      // The same announcement again (a helper's answer repeating it) does not bring it back; a
      // later one does.
      EXPECT_FALSE((*registry)->record_lease(peer.to_string(), observed, observed + 90s));
      EXPECT_TRUE((*registry)->record_lease(peer.to_string(), observed + 1s, observed + 91s));
    }
  }
}

TEST_F(SwarmEventsTest, UntrustedBootstrapNodeMakesNoUplink) {
  const PeerId node = test_peer(6);
  make_node({node});
  state_->helpers.note_untrusted(node);
  run(established(node, 22, dialer(ma("/ip4/203.0.113.11/tcp/4001/p2p/" + node.to_string()))));
  EXPECT_FALSE(state_->helpers.uplink_up());
}

TEST_F(SwarmEventsTest, LosingTheLastBootstrapConnectionClearsTheUplinkOnce) {
  const PeerId node = test_peer(8);
  make_node({node});
  const Multiaddr addr = ma("/ip4/203.0.113.10/tcp/443/p2p/" + node.to_string());
  run(established(node, 31, dialer(addr)));
  ASSERT_TRUE(state_->helpers.uplink_up());
  state_->bridge.nodes.insert(node);
  run(closed(node, 31, dialer(addr), 0));
  EXPECT_FALSE(state_->helpers.uplink_up());
  EXPECT_FALSE(state_->relays.connections.contains(31));
  EXPECT_FALSE(state_->helpers.has_connection(node));
  EXPECT_FALSE(state_->bridge.nodes.contains(node));  // forgotten without a C-HTTP endpoint
}

// ---- dial failure ----

TEST_F(SwarmEventsTest, FailedDialBacksOffEachTrackedRouteAndAnswersParkedWork) {
  const PeerId peer = test_peer(9);
  add_contact("c9", peer);
  const Multiaddr a = ma("/ip4/203.0.113.11/tcp/4001/p2p/" + peer.to_string());
  const Multiaddr b = ma("/ip4/203.0.113.12/tcp/4001/p2p/" + peer.to_string());
  add_route(peer, a.to_string(), "identify");
  state_->peer_dial_addrs.get_or_insert(
      peer, [] { return AddrSet(kMaxAddrsPerPeer); }, [](auto&&) {});
  state_->peer_dial_addrs.find(peer)->insert(a);
  record_dialing_addrs(*state_, peer, {a, b});
  state_->dials_in_progress.insert_or_assign(peer, {"addr", clock_.monotonic_now()});
  auto waiter = park(state_->connect_waiters, peer);
  auto message = park(state_->queued_direct_requests, peer);
  auto pairing = park(state_->queued_device_pair_requests, peer);
  auto receipt = park(state_->queued_read_receipts, peer);
  auto avatar = park(state_->queued_profile_avatar_requests, peer);
  auto other = park(state_->queued_direct_requests, test_peer(99));

  libp2p::DialError error;
  error.kind = libp2p::DialErrorKind::Transport;
  error.transport_errors = {{a, libp2p::Error(address::ErrorKind::Timeout, "timed out")},
                            {b, libp2p::Error(address::ErrorKind::Io, "refused")}};
  run(libp2p::OutgoingConnectionError{41, peer, error});

  // Both routes back off; b was not stored and is stored with the failure.
  const auto rows = routes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].addr, a.to_string());
  EXPECT_EQ(rows[0].failures, 1);
  EXPECT_TRUE(rows[0].blocked);
  EXPECT_EQ(rows[0].source, "identify");
  EXPECT_EQ(rows[1].addr, b.to_string());
  EXPECT_EQ(rows[1].failures, 1);
  EXPECT_TRUE(rows[1].blocked);
  EXPECT_FALSE(state_->peer_dial_addrs.contains(peer));
  EXPECT_FALSE(state_->dialing_addrs.contains(peer));
  EXPECT_FALSE(state_->dials_in_progress.contains(peer));
  for (const auto& answered : {waiter, message, pairing, receipt}) {
    EXPECT_TRUE(answered->abandoned);
    EXPECT_EQ(answered->why, core::AppErrorKind::PeerNotReachable);
    EXPECT_TRUE(answered->destroyed);
  }
  EXPECT_FALSE(avatar->abandoned);  // no reply slot: released
  EXPECT_TRUE(avatar->destroyed);
  EXPECT_FALSE(other->abandoned);  // another peer's work stays
  EXPECT_EQ(state_->queued_direct_requests.count(test_peer(99)), 1u);
  EXPECT_TRUE(ui_.empty());
  EXPECT_TRUE(wakes().empty());
}

TEST_F(SwarmEventsTest, FailedDialWithoutTrackedAddressesUsesTheErrorsAddresses) {
  const PeerId peer = test_peer(10);
  add_contact("c10", peer);
  const Multiaddr a = ma("/ip4/203.0.113.13/tcp/1");
  const Multiaddr b = ma("/ip4/203.0.113.14/tcp/2");
  libp2p::DialError error;
  error.kind = libp2p::DialErrorKind::Transport;
  error.transport_errors = {{a, libp2p::Error(address::ErrorKind::Io, "x")},
                            {b, libp2p::Error(address::ErrorKind::Io, "y")}};
  run(libp2p::OutgoingConnectionError{42, peer, error});
  const auto rows = routes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].failures + rows[1].failures, 2);
}

TEST_F(SwarmEventsTest, AbortedDialOfABootstrapNodeCoolsThePeerAndStillAnswers) {
  const PeerId node = test_peer(11);
  make_node({node});
  auto waiter = park(state_->connect_waiters, node);
  libp2p::DialError error;
  error.kind = libp2p::DialErrorKind::Aborted;
  run(libp2p::OutgoingConnectionError{43, node, error});
  EXPECT_TRUE(state_->relay_peer_cooldown_remaining(node).has_value());
  EXPECT_TRUE(waiter->abandoned);
  EXPECT_TRUE(routes().empty());
}

TEST_F(SwarmEventsTest, FailedDialOfABootstrapAddressCoolsItsBase) {
  const PeerId node = test_peer(12);
  make_node({node});
  const Multiaddr addr = ma("/dns4/relay.example/tcp/443/wss/p2p/" + node.to_string());
  record_dialing_addrs(*state_, node, {addr});
  libp2p::DialError error;
  error.kind = libp2p::DialErrorKind::Aborted;
  run(libp2p::OutgoingConnectionError{44, node, error});
  EXPECT_TRUE(state_->addr_backoff_deadline(node, *addr_without_peer_suffix(addr)).has_value());
  EXPECT_FALSE(state_->relay_peer_cooldown_remaining(node).has_value());
}

TEST_F(SwarmEventsTest, FailedDialOfABareAddressChangesNoTableButAnswersItsWaiter) {
  auto out = std::make_shared<Outcome>();
  state_->dial_waiters.push(45, std::make_unique<RecordingEntry>(out));
  auto parked = park(state_->connect_waiters, test_peer(13));
  libp2p::DialError error;
  error.kind = libp2p::DialErrorKind::Transport;
  error.transport_errors = {
      {ma("/ip4/203.0.113.15/tcp/1"), libp2p::Error(address::ErrorKind::Io, "x")}};
  run(libp2p::OutgoingConnectionError{45, std::nullopt, error});
  EXPECT_TRUE(out->abandoned);
  EXPECT_FALSE(parked->abandoned);
  EXPECT_TRUE(routes().empty());
}

TEST_F(SwarmEventsTest, DeniedCircuitClearsRouteQueryFreshness) {
  const PeerId peer = test_peer(14);
  const PeerId relay = test_peer(15);
  const Multiaddr circuit = ma("/ip4/203.0.113.16/tcp/4001/p2p/" + relay.to_string() +
                               "/p2p-circuit/p2p/" + peer.to_string());
  state_->presence.route_query_fresh_until.insert_or_assign(peer, clock_.monotonic_now() + 60s);
  record_dialing_addrs(*state_, peer, {circuit});
  libp2p::DialError error;
  error.kind = libp2p::DialErrorKind::Transport;
  error.transport_errors = {
      {circuit, libp2p::Error(address::ErrorKind::Protocol, "ReservationReqDenied")}};
  ASSERT_NE(error.debug().find("ReservationReqDenied"), std::string::npos) << error.debug();
  run(libp2p::OutgoingConnectionError{46, peer, error});
  EXPECT_FALSE(state_->presence.route_query_fresh_until.contains(peer));
}

// ---- identify ----

libp2p::IdentifyEvent identified(const PeerId& peer, std::vector<Multiaddr> listen,
                                 std::vector<std::string> protocols,
                                 std::string version = "/halvo/client/1.1") {
  libp2p::IdentifyInfo info;
  info.protocol_version = std::move(version);
  info.agent_version = "test/1";
  info.listen_addrs = std::move(listen);
  info.protocols = std::move(protocols);
  return libp2p::IdentifyEvent{peer, 1, libp2p::IdentifyEvent::Received{std::move(info)}};
}

TEST_F(SwarmEventsTest, IdentifyRemembersAndStoresOnlyDialableAddresses) {
  const PeerId peer = test_peer(16);
  add_contact("c16", peer);
  const Multiaddr open = ma("/ip4/203.0.113.17/tcp/4001");
  run(identified(peer, {open, ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/169.254.3.4/tcp/4001")},
                 {"/halvo/mailbox/2.0.0"}));
  ASSERT_TRUE(state_->peer_dial_addrs.contains(peer));
  EXPECT_EQ(state_->peer_dial_addrs.find(peer)->size(), 1u);
  const auto rows = routes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source, "identify");
  EXPECT_FALSE(state_->helpers.is_mailbox_host(peer));  // not a bootstrap node
  EXPECT_TRUE(ui_.empty());
}

// With the node's store pool holding a connection, an identify opens no database: a stranger's
// addresses (each of an attacker's fresh identities), a stranger offering relay hop included,
// write nothing, and a contact's or a contact's active device's are stored as its routes.
TEST_F(SwarmEventsTest, IdentifiedAddressesAreStoredThroughThePoolAndOnlyForContacts) {
  const PeerId contact = test_peer(30);
  const PeerId device = test_peer(31);
  add_contact_with_device("c30", contact, device);
  auto watch = lend_a_pool_with_one_idle_connection();
  ASSERT_TRUE(watch.has_value());

  struct Case {
    const char* what;
    PeerId peer;
    std::vector<std::string> protocols;
    bool writes;
    std::vector<std::string> routes;  // the peer's stored routes afterwards
  };
  const std::vector<Case> cases{
      {"stranger", test_peer(32), {"/ipfs/ping/1.0.0"}, false, {}},
      {"stranger offering relay hop",
       test_peer(33),
       {"/libp2p/circuit/relay/0.2.0/hop"},
       false,
       {}},
      {"contact", contact, {"/ipfs/ping/1.0.0"}, true, {"/ip4/203.0.113.40/tcp/4001/p2p/"}},
      {"device of a contact", device, {}, true, {"/ip4/203.0.113.40/tcp/4001/p2p/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = commits_seen_by(*watch);
    int opens = 0;
    {
      DatabaseOpenCounter counter;
      run(identified(c.peer, {ma("/ip4/203.0.113.40/tcp/4001")}, c.protocols));
      opens = counter.opens();
    }
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(commits_seen_by(*watch) != before, c.writes);
    std::vector<std::string> stored;
    for (const auto& row : routes()) {
      if (row.peer == c.peer.to_string()) {
        EXPECT_EQ(row.source, "identify");
        stored.push_back(row.addr);
      }
    }
    std::vector<std::string> expected;
    for (const auto& prefix : c.routes)
      expected.push_back(prefix + c.peer.to_string());
    EXPECT_EQ(stored, expected);
    EXPECT_TRUE(state_->peer_dial_addrs.contains(c.peer));
    EXPECT_FALSE(state_->relays.handles.contains(c.peer));
    EXPECT_EQ(stores_.idle_count(), 1u);
  }
}

TEST_F(SwarmEventsTest, HopProtocolAloneDoesNotMakeARelay) {
  const PeerId stranger = test_peer(17);
  run(identified(stranger, {ma("/ip4/203.0.113.18/tcp/4001")},
                 {"/libp2p/circuit/relay/0.2.0/hop"}));
  EXPECT_FALSE(state_->relays.handles.contains(stranger));
  EXPECT_FALSE(state_->relays.base_addrs.contains(stranger));
}

TEST_F(SwarmEventsTest, BootstrapNodeWithHopBecomesARelayAndItsCapabilitiesCount) {
  const PeerId node = test_peer(18);
  add_bootstrap("b18", node, {"/ip4/203.0.113.19/tcp/443/p2p/" + node.to_string()});
  make_node({node});
  run(identified(
      node, {ma("/ip4/127.0.0.1/tcp/4001")},
      {"/libp2p/circuit/relay/0.2.0/hop", "/halvo/mailbox/2.0.0", "/halvo/realtime-bridge/1.0.0"}));
  EXPECT_TRUE(state_->relays.handles.contains(node));
  ASSERT_TRUE(state_->relays.base_addrs.contains(node));
  EXPECT_EQ(texts(*state_->relays.base_addrs.find(node)),
            std::vector<std::string>{"/ip4/203.0.113.19/tcp/443"});
  EXPECT_TRUE(state_->helpers.is_mailbox_host(node));
  EXPECT_TRUE(state_->bridge.nodes.contains(node));
  EXPECT_TRUE(routes().empty());  // only a loopback listen address
}

TEST_F(SwarmEventsTest, StoredRelayThatIsNotABootstrapPeerIsTrusted) {
  const PeerId relay = test_peer(19);
  add_bootstrap("b19", relay, {"/ip4/203.0.113.20/tcp/443/p2p/" + relay.to_string()});
  run(identified(relay, {}, {"/libp2p/circuit/relay/0.2.0/hop"}));
  EXPECT_TRUE(state_->relays.handles.contains(relay));
}

TEST_F(SwarmEventsTest, FifthBridgeNodeIsNotAdded) {
  std::vector<PeerId> nodes;
  for (int i = 0; i < 5; ++i)
    nodes.push_back(test_peer(200 + i));
  make_node(nodes);
  for (const auto& node : nodes)
    run(identified(node, {}, {"/halvo/realtime-bridge/1.0.0"}));
  EXPECT_EQ(state_->bridge.nodes.size(), kMaxBridgeNodes);
  EXPECT_FALSE(state_->bridge.nodes.contains(nodes[4]));
}

TEST_F(SwarmEventsTest, IdentifyOtherThanReceivedChangesNothing) {
  const PeerId peer = test_peer(20);
  run(libp2p::IdentifyEvent{peer, 1, libp2p::IdentifyEvent::Sent{}});
  EXPECT_FALSE(state_->peer_dial_addrs.contains(peer));
  EXPECT_TRUE(routes().empty());
}

// ---- ping ----

TEST_F(SwarmEventsTest, PingEventsChangeNoTableAndNoStore) {
  const PeerId peer = test_peer(21);
  run(libp2p::PingEvent{peer, 5, std::chrono::nanoseconds(1000)});
  run(libp2p::PingEvent{
      peer, 5,
      std::pair{libp2p::PingFailureKind::Unsupported,
                libp2p::Error(address::ErrorKind::NotAvailable, "ping not supported")}});
  run(libp2p::PingEvent{peer, 5,
                        std::pair{libp2p::PingFailureKind::Timeout,
                                  libp2p::Error(address::ErrorKind::Timeout, "ping timed out")}});
  EXPECT_TRUE(ui_.empty());
  EXPECT_TRUE(routes().empty());
  EXPECT_FALSE(state_->peer_dial_addrs.contains(peer));
}

TEST_F(SwarmEventsTest, FailedPingClosesOnlyItsConnection) {
  // A second swarm on loopback, reached twice by the node's swarm.
  auto other = libp2p::Swarm::create(io_, libp2p::Keypair::generate(), quiet_config(clock_));
  ASSERT_TRUE(other->listen_on(ma("/ip4/127.0.0.1/tcp/0")).has_value());
  const Multiaddr target = other->listen_addresses().at(0).with_peer_id(other->local_peer_id());
  const PeerId peer = other->local_peer_id();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        swarm_->dial(libp2p::DialOpts::to_peer(peer, {target}, libp2p::PeerCondition::Always))
            .has_value());
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (swarm_->connections_to(peer).size() < 2 && std::chrono::steady_clock::now() < limit) {
    io_.restart();
    io_.run_for(1ms);
    while (swarm_->poll_event()) {
    }
    while (other->poll_event()) {
    }
  }
  const auto connections = swarm_->connections_to(peer);
  ASSERT_EQ(connections.size(), 2u);

  run(libp2p::PingEvent{
      peer, connections[0],
      std::pair{libp2p::PingFailureKind::Unsupported,
                libp2p::Error(address::ErrorKind::NotAvailable, "ping not supported")}});
  EXPECT_EQ(swarm_->connections_to(peer).size(), 2u);  // a peer without ping keeps it
  run(libp2p::PingEvent{
      peer, connections[0],
      std::pair{libp2p::PingFailureKind::Other,
                libp2p::Error(address::ErrorKind::StreamReset, "quic stream: reset by the peer")}});
  EXPECT_EQ(swarm_->connections_to(peer).size(), 2u);  // a peer that resets the stream is there
  run(libp2p::PingEvent{peer, connections[0],
                        std::pair{libp2p::PingFailureKind::Timeout,
                                  libp2p::Error(address::ErrorKind::Timeout, "ping timed out")}});
  EXPECT_EQ(swarm_->connections_to(peer), std::vector<ConnectionId>{connections[1]});
  EXPECT_TRUE(ui_.empty());
  boost::asio::post(other->executor(), [other] { other->close(); });
  io_.restart();
  io_.run_for(5ms);
}

// ---- mDNS ----

TEST_F(SwarmEventsTest, MdnsDiscoveryStoresTheRouteAndWakesTheOutbox) {
  const PeerId peer = test_peer(22);
  add_contact("c22", peer);
  add_pending_row("c22", "chat22");
  state_->presence.route_query_fresh_until.insert_or_assign(peer, clock_.monotonic_now() + 60s);
  const Multiaddr lan = ma("/ip4/192.168.1.22/tcp/4001");
  run(libp2p::MdnsEvent{
      libp2p::MdnsEvent::Discovered{{{peer, lan}, {peer, ma("/ip4/127.0.0.1/tcp/4001")}}}});
  EXPECT_EQ(routes(),
            (std::vector<Row>{{peer.to_string(), lan.to_string() + "/p2p/" + peer.to_string(),
                               "mdns", 0, 0, false}}));
  EXPECT_EQ(wakes(), std::vector<PeerId>{peer});
  EXPECT_EQ(outbox_retry("chat22"), std::nullopt);
  EXPECT_FALSE(state_->presence.route_query_fresh_until.contains(peer));
  EXPECT_EQ(state_->peer_dial_addrs.find(peer)->size(), 1u);
  EXPECT_TRUE(ui_.empty());

  run(libp2p::MdnsEvent{libp2p::MdnsEvent::Expired{{{peer, lan}}}});
  ASSERT_TRUE(state_->peer_dial_addrs.contains(peer));  // the entry stays, empty
  EXPECT_TRUE(state_->peer_dial_addrs.find(peer)->empty());
  EXPECT_EQ(routes().size(), 1u);  // the stored route stays
  EXPECT_TRUE(wakes().empty());
}

TEST_F(SwarmEventsTest, MdnsDiscoveryOfAStrangerIsRememberedWithoutAWake) {
  const PeerId peer = test_peer(23);
  run(libp2p::MdnsEvent{libp2p::MdnsEvent::Discovered{{{peer, ma("/ip4/192.168.1.23/tcp/1")}}}});
  EXPECT_TRUE(state_->peer_dial_addrs.contains(peer));
  EXPECT_TRUE(wakes().empty());
}

// An accepted contact found on the LAN is dialled at once while the profile is unlocked, so that it
// shows as online from its connection on; a stranger, a pending request and a blocked contact are
// not, and neither is anyone while the profile is locked. The address is a loopback name, so the
// dial never leaves the machine; a name is no LAN address, so the node is told its uplink is up
// (the stored Standard connect policy applies).
TEST_F(SwarmEventsTest, MdnsDiscoveryDialsAnAcceptedContactOnly) {
  state_->helpers.set_uplink(true);
  struct Case {
    const char* name;
    const char* trust;  // nullptr: no contact of that peer
    bool unlocked;
    bool dialled;
  };
  const Case rows[] = {
      {"an unverified contact", "unverified", true, true},
      {"a verified contact", "verified", true, true},
      {"a pending request", "pending", true, false},
      {"a blocked contact", "blocked", true, false},
      {"a stranger", nullptr, true, false},
      {"a locked profile", "unverified", false, false},
  };
  int n = 60;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const PeerId peer = test_peer(n++);
    if (row.trust != nullptr) {
      const std::string id = "c" + std::to_string(n);
      add_contact(id, peer);
      exec("UPDATE contacts SET trust_status = '" + std::string(row.trust) + "' WHERE id = '" + id +
           "'");
    }
    profile_->is_unlocked = row.unlocked;
    const Multiaddr found = ma("/dns4/localhost/tcp/9/p2p/" + peer.to_string());
    run(libp2p::MdnsEvent{libp2p::MdnsEvent::Discovered{{{peer, found}}}});
    const auto* dialling = state_->dialing_addrs.find(peer);
    EXPECT_EQ(dialling != nullptr && dialling->contains(found), row.dialled);
  }
}

// ---- Kademlia ----

libp2p::KadEvent kad_update(const PeerId& peer, std::vector<Multiaddr> addrs) {
  return libp2p::KadEvent{libp2p::KadEvent::RoutingUpdated{peer, std::move(addrs), true}};
}

TEST_F(SwarmEventsTest, KademliaUpdateStoresRoutesAndWakesWithoutResettingTheBackOff) {
  const PeerId peer = test_peer(24);
  add_contact("c24", peer);
  add_pending_row("c24", "chat24");
  const Multiaddr open = ma("/ip4/203.0.113.24/tcp/4001");
  run(kad_update(peer, {open, ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip6/fe80::1/tcp/4001")}));
  EXPECT_EQ(routes(),
            (std::vector<Row>{{peer.to_string(), open.to_string() + "/p2p/" + peer.to_string(),
                               "kad", 0, 0, false}}));
  EXPECT_EQ(state_->peer_dial_addrs.find(peer)->size(), 1u);
  EXPECT_EQ(wakes(), std::vector<PeerId>{peer});
  EXPECT_EQ(outbox_retry("chat24"), "2026-03-01T11:00:00+00:00");  // not a strong route
}

TEST_F(SwarmEventsTest, KademliaUpdatesThatWakeNothing) {
  struct Case {
    const char* name;
    bool pending_row;
    bool backgrounded;
    std::vector<std::string> addrs;
    std::size_t stored;
  };
  const Case cases[] = {
      {"only loopback addresses", true, false, {"/ip4/127.0.0.1/tcp/1", "/ip6/::1/tcp/1"}, 0},
      {"no waiting rows", false, false, {"/ip4/203.0.113.25/tcp/1"}, 1},
      {"background-idle pacing", true, true, {"/ip4/203.0.113.26/tcp/1"}, 1},
  };
  int n = 25;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerId peer = test_peer(n);
    const std::string contact = "c" + std::to_string(n);
    add_contact(contact, peer);
    if (c.pending_row)
      add_pending_row(contact, "chat" + std::to_string(n));
    state_->backgrounded = c.backgrounded;
    std::vector<Multiaddr> addrs;
    for (const auto& a : c.addrs)
      addrs.push_back(ma(a));
    const std::size_t before = routes().size();
    run(kad_update(peer, addrs));
    EXPECT_EQ(routes().size() - before, c.stored);
    EXPECT_TRUE(wakes().empty());
    EXPECT_EQ(state_->peer_dial_addrs.contains(peer), c.stored > 0);
    ++n;
  }
}

TEST_F(SwarmEventsTest, KademliaQueryResultsChangeNothing) {
  run(libp2p::KadEvent{libp2p::KadEvent::QueryFinished{
      1, libp2p::KadEvent::QueryKind::Bootstrap, keypair_.peer_id(), {test_peer(28)}, 3, false}});
  EXPECT_TRUE(routes().empty());
  EXPECT_TRUE(wakes().empty());
  EXPECT_FALSE(state_->peer_dial_addrs.contains(test_peer(28)));
}

TEST_F(SwarmEventsTest, IdentifyFeedsTheRoutingTableWithServersAndBootstrapNodes) {
  const PeerId server = test_peer(29);
  const PeerId bootstrap = test_peer(30);
  const PeerId other = test_peer(31);
  make_node({bootstrap});
  run(identified(server, {ma("/ip4/203.0.113.29/tcp/4001"), ma("/ip4/127.0.0.1/tcp/4001")},
                 {"/ipfs/kad/1.0.0"}));
  run(identified(bootstrap, {ma("/ip4/203.0.113.30/tcp/4001")}, {"/ipfs/id/1.0.0"}));
  run(identified(other, {ma("/ip4/203.0.113.31/tcp/4001")}, {"/ipfs/kad/2.0.0"}));
  const auto& table = swarm_->kademlia().routing_table();
  ASSERT_NE(table.find(server), nullptr);
  EXPECT_EQ(table.find(server)->addrs, std::vector<Multiaddr>{ma("/ip4/203.0.113.29/tcp/4001")});
  EXPECT_NE(table.find(bootstrap), nullptr);
  EXPECT_EQ(table.find(other), nullptr);  // speaks no Kademlia protocol named here
}

TEST_F(SwarmEventsTest, KademliaRefreshStartsABootstrapOnceTheTableHoldsAServer) {
  auto refresh = [this] {
    bool done = false;
    boost::asio::co_spawn(swarm_->executor(), start_kad_refresh(*ctx_),
                          [&](std::exception_ptr error) {
                            EXPECT_FALSE(error);
                            done = true;
                          });
    while (!done) {
      if (io_.stopped())
        io_.restart();
      io_.run_for(200us);
    }
  };
  // The bootstrap's end, as the swarm reports it.
  auto finished = [this]() -> std::optional<libp2p::KadEvent::QueryFinished> {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < limit) {
      while (auto e = swarm_->poll_event()) {
        const auto* kad = std::get_if<libp2p::KadEvent>(&*e);
        const auto* done = kad ? std::get_if<libp2p::KadEvent::QueryFinished>(&kad->kind) : nullptr;
        if (done != nullptr)
          return *done;
      }
      if (io_.stopped())
        io_.restart();
      io_.run_for(1ms);
    }
    return std::nullopt;
  };
  refresh();  // an empty table: refused, nothing runs
  EXPECT_EQ(swarm_->kademlia().running_queries(), 0u);
  // A closed loopback port, so the lookup's one dial fails at once on this machine.
  ASSERT_TRUE(swarm_->kademlia().add_address(test_peer(32), ma("/ip4/127.0.0.1/tcp/1")));
  refresh();
  const auto done = finished();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->query, libp2p::KadEvent::QueryKind::Bootstrap);
  EXPECT_EQ(done->target, keypair_.peer_id());
  EXPECT_EQ(done->requests, 1u);
}

// ---- relay reservations and listen addresses ----

TEST_F(SwarmEventsTest, AcceptedReservationAdvertisesCircuitsAndStoresActive) {
  const PeerId relay = test_peer(24);
  add_bootstrap("b24", relay, {"/ip4/203.0.113.24/tcp/443/p2p/" + relay.to_string()});
  const std::string circuit = "/ip4/203.0.113.24/tcp/443/p2p/" + relay.to_string() +
                              "/p2p-circuit/p2p/" + keypair_.peer_id().to_string();
  run(libp2p::RelayClientEvent{libp2p::RelayClientEvent::ReservationAccepted{relay, false, {}}});
  EXPECT_TRUE(state_->presence.advertised_routes.contains(circuit));
  ASSERT_TRUE(state_->relays.reservations.contains(relay));
  EXPECT_EQ(state_->relays.reservations.find(relay)->status, ReservationStatus::Active);
  EXPECT_EQ(reservations(),
            (std::vector<Reservation>{{relay.to_string(), now_text(),
                                       core::format_rfc3339(clock_.wall_now() + 1800s), "active",
                                       std::nullopt}}));
  clock_.advance(600s);
  run(libp2p::RelayClientEvent{libp2p::RelayClientEvent::ReservationAccepted{relay, true, {}}});
  const auto rows = reservations();
  ASSERT_EQ(rows.size(), 1u);  // one row per relay
  EXPECT_EQ(rows[0].reserved_at, now_text());
  EXPECT_TRUE(ui_.empty());
}

TEST_F(SwarmEventsTest, AcceptanceThroughAnUnstoredRelayStillActivatesAndStores) {
  const PeerId relay = test_peer(32);
  state_->relays.listeners.insert_or_assign(
      3, RelayListener{relay, ma("/ip4/203.0.113.35/tcp/443"), clock_.monotonic_now()});
  run(libp2p::RelayClientEvent{libp2p::RelayClientEvent::ReservationAccepted{relay, false, {}}});
  EXPECT_TRUE(state_->presence.advertised_routes.empty());
  EXPECT_TRUE(state_->relays.listeners.contains(3));  // the listener table is not changed
  EXPECT_EQ(state_->relays.reservations.find(relay)->status, ReservationStatus::Active);
  ASSERT_EQ(reservations().size(), 1u);
  EXPECT_EQ(reservations()[0].status, "active");
}

TEST_F(SwarmEventsTest, OtherRelayClientEventsChangeNothing) {
  run(libp2p::RelayClientEvent{
      libp2p::RelayClientEvent::InboundCircuitEstablished{test_peer(25), test_peer(26)}});
  EXPECT_TRUE(reservations().empty());
  EXPECT_TRUE(state_->presence.advertised_routes.empty());
}

TEST_F(SwarmEventsTest, ListenAddressesFollowTheListeners) {
  const std::string local = keypair_.peer_id().to_string();
  run(libp2p::NewListenAddr{1, ma("/ip4/0.0.0.0/tcp/4001")});
  EXPECT_TRUE(state_->presence.advertised_routes.empty());  // hidden
  run(libp2p::NewListenAddr{1, ma("/ip4/203.0.113.30/tcp/4001")});
  EXPECT_TRUE(
      state_->presence.advertised_routes.contains("/ip4/203.0.113.30/tcp/4001/p2p/" + local));
  run(libp2p::NewListenAddr{1, ma("/ip4/203.0.113.31/tcp/4001/p2p/" + local)});
  EXPECT_TRUE(
      state_->presence.advertised_routes.contains("/ip4/203.0.113.31/tcp/4001/p2p/" + local));
  EXPECT_EQ(state_->presence.advertised_routes.size(), 2u);  // no second suffix
  run(libp2p::ExpiredListenAddr{1, ma("/ip4/203.0.113.30/tcp/4001")});
  EXPECT_FALSE(
      state_->presence.advertised_routes.contains("/ip4/203.0.113.30/tcp/4001/p2p/" + local));
  EXPECT_TRUE(reservations().empty());
  EXPECT_TRUE(ui_.empty());
}

TEST_F(SwarmEventsTest, CircuitListenAddressActivatesItsReservation) {
  const PeerId relay = test_peer(27);
  add_bootstrap("b27", relay,
                {"/ip4/203.0.113.27/tcp/443/p2p/" + relay.to_string(),
                 "/ip4/203.0.113.28/tcp/443/p2p/" + relay.to_string()});
  const Multiaddr base = ma("/ip4/203.0.113.27/tcp/443");
  state_->relays.listeners.insert_or_assign(9, RelayListener{relay, base, clock_.monotonic_now()});
  state_->relays.reservations.get_or_insert(relay);  // pending
  const Multiaddr circuit = ma("/ip4/203.0.113.27/tcp/443/p2p/" + relay.to_string() +
                               "/p2p-circuit/p2p/" + keypair_.peer_id().to_string());
  run(libp2p::NewListenAddr{9, circuit});
  run(libp2p::NewListenAddr{9, circuit});
  EXPECT_EQ(state_->presence.advertised_routes.size(), 2u);  // one per stored address of the relay
  EXPECT_EQ(state_->relays.reservations.find(relay)->status, ReservationStatus::Active);
  EXPECT_TRUE(state_->relays.listeners.contains(9));
  EXPECT_TRUE(reservations().empty());  // the store hears on acceptance and on close
}

TEST_F(SwarmEventsTest, CleanCloseOfAnActiveListenerStoresExpired) {
  const PeerId relay = test_peer(28);
  add_bootstrap("b28", relay, {"/ip4/203.0.113.29/tcp/443/p2p/" + relay.to_string()});
  const Multiaddr base = ma("/ip4/203.0.113.29/tcp/443");
  state_->relays.listeners.insert_or_assign(4, RelayListener{relay, base, clock_.monotonic_now()});
  state_->relays.reservations.get_or_insert(relay).mark_active(clock_.wall_now(),
                                                               clock_.wall_now() + 1800s);
  state_->presence.advertised_routes.insert("/ip4/203.0.113.29/tcp/443/p2p/" + relay.to_string() +
                                            "/p2p-circuit/p2p/" + keypair_.peer_id().to_string());
  clock_.advance(60s);
  run(libp2p::ListenerClosed{4, {}, std::nullopt});
  EXPECT_TRUE(state_->presence.advertised_routes.empty());
  EXPECT_FALSE(state_->relays.listeners.contains(4));
  EXPECT_EQ(reservations(), (std::vector<Reservation>{{relay.to_string(), now_text(), now_text(),
                                                       "expired", "listener_closed"}}));
}

TEST_F(SwarmEventsTest, FailedPendingListenerWithAnotherListenerStaysPending) {
  const PeerId relay = test_peer(29);
  const Multiaddr base = ma("/ip4/203.0.113.32/tcp/443");
  state_->relays.listeners.insert_or_assign(5, RelayListener{relay, base, clock_.monotonic_now()});
  state_->relays.listeners.insert_or_assign(
      6, RelayListener{relay, ma("/ip4/203.0.113.33/tcp/443"), clock_.monotonic_now()});
  auto& record = state_->relays.reservations.get_or_insert(relay);
  record.renew_at = clock_.wall_now() + 30s;
  state_->relays.connections.insert_or_assign(
      70, RelayConnection{relay, ma("/ip4/203.0.113.32/tcp/443/p2p/" + relay.to_string()),
                          clock_.monotonic_now()});
  state_->relays.connections.insert_or_assign(
      71, RelayConnection{relay, ma("/ip4/203.0.113.33/tcp/443/p2p/" + relay.to_string()),
                          clock_.monotonic_now()});
  run(libp2p::ListenerClosed{5, {}, libp2p::Error(address::ErrorKind::Io, "relay refused")});
  EXPECT_EQ(state_->relays.reservations.find(relay)->status, ReservationStatus::Pending);
  EXPECT_TRUE(state_->addr_backoff_deadline(relay, base).has_value());
  EXPECT_FALSE(state_->relays.connections.contains(70));  // the connection on that base
  EXPECT_TRUE(state_->relays.connections.contains(71));   // another base stays
  EXPECT_EQ(reservations(),
            (std::vector<Reservation>{{relay.to_string(), now_text(),
                                       core::format_rfc3339(clock_.wall_now() + 30s), "pending",
                                       "relay refused"}}));
}

TEST_F(SwarmEventsTest, FailedPendingListenerAloneFailsFor90Seconds) {
  const PeerId relay = test_peer(30);
  state_->relays.listeners.insert_or_assign(
      5, RelayListener{relay, ma("/ip4/203.0.113.34/tcp/443"), clock_.monotonic_now()});
  state_->relays.reservations.get_or_insert(relay);
  run(libp2p::ListenerClosed{5, {}, libp2p::Error(address::ErrorKind::Io, "gone")});
  EXPECT_EQ(reservations(),
            (std::vector<Reservation>{{relay.to_string(), now_text(),
                                       core::format_rfc3339(clock_.wall_now() + 90s), "failed",
                                       "gone"}}));
}

// A bridge-only helper serves no relay, so every reservation there fails; the connection on the
// failed base is closed only while this node neither holds nor awaits a registration at it.
TEST_F(SwarmEventsTest, FailedReservationKeepsTheConnectionOfABridgeThatHoldsThisNode) {
  struct Case {
    const char* name;
    std::optional<BridgeRegistration> registration;
    bool registering;
    bool kept;
  };
  const auto now = clock_.wall_now();
  const std::vector<Case> cases{
      {"not registered", std::nullopt, false, false},
      {"registered", BridgeRegistration{"r1", now + 60s, true}, false, true},
      {"registering", std::nullopt, true, true},
      {"registration ran out", BridgeRegistration{"r1", now - 1s, true}, false, false},
      {"registration refused", BridgeRegistration{"r1", now + 60s, false}, false, false},
  };
  std::uint8_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerId bridge = test_peer(seed++);
    const Multiaddr base = ma("/ip4/192.0.2.10/tcp/4001");
    state_->relays.listeners.insert_or_assign(9,
                                              RelayListener{bridge, base, clock_.monotonic_now()});
    state_->relays.reservations.get_or_insert(bridge);
    state_->relays.connections.insert_or_assign(
        90, RelayConnection{bridge, ma("/ip4/192.0.2.10/tcp/4001/p2p/" + bridge.to_string()),
                            clock_.monotonic_now()});
    if (c.registration)
      state_->bridge.registrations.insert_or_assign(bridge, *c.registration);
    if (c.registering)
      state_->bridge.pending_registrations.insert_or_assign(
          7, PendingBridgeRegistration{"r2", bridge, now + 90s});
    run(libp2p::ListenerClosed{
        9, {}, libp2p::Error(address::ErrorKind::Io, "remote supports none of: hop")});
    EXPECT_EQ(state_->relays.connections.contains(90), c.kept);
    EXPECT_EQ(state_->relays.reservations.find(bridge)->status, ReservationStatus::Failed);
    state_->relays.connections.clear();
    state_->bridge.registrations.clear();
    state_->bridge.pending_registrations.clear();
  }
}

TEST_F(SwarmEventsTest, UntrackedListenerClosesWithoutAStoreWrite) {
  run(libp2p::ListenerClosed{77, {}, std::nullopt});
  EXPECT_TRUE(reservations().empty());
}

// ---- ignored events ----

TEST_F(SwarmEventsTest, IgnoredEventsChangeNothing) {
  const Multiaddr a = ma("/ip4/203.0.113.40/tcp/1");
  run(libp2p::IncomingConnection{1, a, a});
  run(libp2p::IncomingConnectionError{1, a, a, libp2p::Error(address::ErrorKind::Io, "x")});
  run(libp2p::ListenerError{1, libp2p::Error(address::ErrorKind::Io, "x")});
  run(libp2p::Dialing{test_peer(31), 1});
  run(libp2p::NewExternalAddrCandidate{a});
  EXPECT_TRUE(ui_.empty());
  EXPECT_TRUE(routes().empty());
  EXPECT_TRUE(state_->presence.advertised_routes.empty());
  EXPECT_TRUE(state_->peer_dial_addrs.empty());
  EXPECT_TRUE(wakes().empty());
}

// ---- the tables the node publishes, read through a node handle over them ----

class PublishedTablesTest : public SwarmEventsTest {
 protected:
  // A handle over the node state's published tables, as the runtime hands them out.
  P2pRuntime& handle() {
    if (!handle_)
      handle_ = std::make_unique<P2pRuntime>(dir_, keypair_.peer_id(), *commands_, *wakes_,
                                             std::make_shared<StoppedFlag>(), ReplyLimits{}, clock_,
                                             state_->published);
    return *handle_;
  }
  std::unique_ptr<P2pRuntime> handle_;
};

TEST_F(PublishedTablesTest, ConnectedPeersFollowTheLastConnectionOfEachPeer) {
  const PeerId a = test_peer(61);
  const PeerId b = test_peer(62);
  const Multiaddr addr = ma("/ip4/203.0.113.61/tcp/4001");
  const std::string a_text = a.to_string();
  const std::string b_text = b.to_string();
  std::vector<std::string> both{a_text, b_text};
  std::sort(both.begin(), both.end());
  struct Step {
    const char* what;
    libp2p::SwarmEvent event;
    std::vector<std::string> connected;  // peer ids, text order
  };
  const std::vector<Step> steps{
      {"a up", established(a, 1, dialer(addr)), {a_text}},
      {"a second connection", established(a, 2, dialer(addr), 2), {a_text}},
      {"b up", established(b, 3, dialer(addr)), both},
      {"a loses one of two", closed(a, 1, dialer(addr), 1), both},
      {"a loses its last", closed(a, 2, dialer(addr), 0), {b_text}},
      {"a closed again", closed(a, 2, dialer(addr), 0), {b_text}},
      {"b loses its last", closed(b, 3, dialer(addr), 0), {}},
  };
  for (const auto& step : steps) {
    run(step.event);
    SCOPED_TRACE(step.what);
    EXPECT_EQ(handle().connected_libp2p_peers(), step.connected);
    std::vector<std::string> entries;
    for (const auto& peer : step.connected)
      entries.push_back("libp2p:" + peer);
    EXPECT_EQ(handle().connected_peer_entries(), entries);
    EXPECT_EQ(handle().node_status_summary().connected_peers, entries.size());
    const bool a_connected =
        std::find(step.connected.begin(), step.connected.end(), a_text) != step.connected.end();
    EXPECT_EQ(handle().is_connected_libp2p_peer(a_text), a_connected);
  }
}

TEST_F(PublishedTablesTest, ListenAddressesFollowNewAndExpiredAddresses) {
  const std::string local = keypair_.peer_id().to_string();
  const PeerId relay = test_peer(63);
  const std::string circuit =
      "/ip4/203.0.113.63/tcp/443/p2p/" + relay.to_string() + "/p2p-circuit/p2p/" + local;
  struct Step {
    const char* what;
    libp2p::SwarmEvent event;
    std::vector<std::string> listening;  // text order
  };
  const std::vector<Step> steps{
      {"tcp",
       libp2p::NewListenAddr{1, ma("/ip4/203.0.113.64/tcp/4001")},
       {"/ip4/203.0.113.64/tcp/4001"}},
      {"same again",
       libp2p::NewListenAddr{1, ma("/ip4/203.0.113.64/tcp/4001")},
       {"/ip4/203.0.113.64/tcp/4001"}},
      {"quic",
       libp2p::NewListenAddr{2, ma("/ip4/192.0.2.64/udp/4001/quic-v1")},
       {"/ip4/192.0.2.64/udp/4001/quic-v1", "/ip4/203.0.113.64/tcp/4001"}},
      {"circuit",
       libp2p::NewListenAddr{3, ma(circuit)},
       {"/ip4/192.0.2.64/udp/4001/quic-v1", circuit, "/ip4/203.0.113.64/tcp/4001"}},
      {"tcp expires",
       libp2p::ExpiredListenAddr{1, ma("/ip4/203.0.113.64/tcp/4001")},
       {"/ip4/192.0.2.64/udp/4001/quic-v1", circuit}},
      {"unknown expires",
       libp2p::ExpiredListenAddr{1, ma("/ip4/203.0.113.65/tcp/4001")},
       {"/ip4/192.0.2.64/udp/4001/quic-v1", circuit}},
  };
  for (const auto& step : steps) {
    run(step.event);
    SCOPED_TRACE(step.what);
    EXPECT_EQ(handle().listen_addresses(), step.listening);
  }
  const NodeStatusSummary summary = handle().node_status_summary();
  EXPECT_EQ(summary.listen_addresses, steps.back().listening);
  EXPECT_EQ(summary.p2p_listen_addresses_circuit, (std::vector<std::string>{circuit}));
  EXPECT_EQ(summary.reachability_status, "unknown");
  EXPECT_EQ(summary.connect_policy, "standard");
  EXPECT_EQ(summary.p2p_node_status, "running");
  EXPECT_EQ(summary.transport_protocols, (std::vector<std::string>{"tcp", "quic"}));
}

TEST_F(PublishedTablesTest, ReservationRecordsFollowTheirListeners) {
  const PeerId relay = test_peer(66);
  const PeerId other = test_peer(67);
  const Multiaddr base = ma("/ip4/203.0.113.66/tcp/443");
  const Multiaddr circuit = ma("/ip4/203.0.113.66/tcp/443/p2p/" + relay.to_string() +
                               "/p2p-circuit/p2p/" + keypair_.peer_id().to_string());
  auto status_of = [&](const PeerId& peer) -> std::optional<ReservationStatus> {
    for (const auto& reservation : handle().relay_reservations()) {
      if (reservation.relay_peer_id == peer)
        return reservation.record.status;
    }
    return std::nullopt;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::optional<ReservationStatus> relay_status;
    std::optional<ReservationStatus> other_status;
    std::uint64_t active;  // pending or active
  };
  const std::vector<Step> steps{
      {"accepted",
       [&] {
         run(libp2p::RelayClientEvent{
             libp2p::RelayClientEvent::ReservationAccepted{relay, false, {}}});
       },
       ReservationStatus::Active, std::nullopt, 1},
      {"listener closed cleanly",
       [&] {
         state_->relays.listeners.insert_or_assign(
             4, RelayListener{relay, base, clock_.monotonic_now()});
         run(libp2p::ListenerClosed{4, {}, std::nullopt});
       },
       ReservationStatus::Expired, std::nullopt, 0},
      {"address on a tracked listener",
       [&] {
         state_->relays.listeners.insert_or_assign(
             5, RelayListener{relay, base, clock_.monotonic_now()});
         run(libp2p::NewListenAddr{5, circuit});
       },
       ReservationStatus::Active, std::nullopt, 1},
      {"a second relay accepted",
       [&] {
         run(libp2p::RelayClientEvent{
             libp2p::RelayClientEvent::ReservationAccepted{other, false, {}}});
       },
       ReservationStatus::Active, ReservationStatus::Active, 2},
      {"a pending one fails alone",
       [&] {
         state_->relays.listeners.erase(5);
         state_->relays.reservations.find(relay)->status = ReservationStatus::Pending;
         state_->relays.listeners.insert_or_assign(
             6, RelayListener{relay, base, clock_.monotonic_now()});
         run(libp2p::ListenerClosed{6, {}, libp2p::Error(address::ErrorKind::Io, "gone")});
       },
       ReservationStatus::Failed, ReservationStatus::Active, 1},
  };
  for (const auto& step : steps) {
    step.act();
    SCOPED_TRACE(step.what);
    EXPECT_EQ(status_of(relay), step.relay_status);
    EXPECT_EQ(status_of(other), step.other_status);
    EXPECT_EQ(handle().active_relay_reservation_count(), step.active);
    EXPECT_EQ(handle().node_status_summary().active_relay_reservations, step.active);
  }
  const auto all = handle().relay_reservations();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0].relay_peer_id, all[1].relay_peer_id);  // relay order
  EXPECT_EQ(all[0].relay_peer_id == relay ? all[0].record.last_error : all[1].record.last_error,
            std::optional<std::string>("gone"));
}

TEST_F(PublishedTablesTest, PeerChannelIsTheCurrentRouteThenTheLastLiveOneThenTheDefault) {
  const PeerId peer = test_peer(68);
  const std::string text = peer.to_string();
  const Multiaddr addr = ma("/ip4/203.0.113.68/tcp/4001");
  // Unknown peers and texts that are not peer ids: the default record.
  for (const std::string& who : {text, std::string("not-a-peer")}) {
    EXPECT_EQ(handle().peer_channel(who, true).kind, RouteKind::Unknown) << who;
    EXPECT_EQ(handle().peer_channel(who, false).kind, RouteKind::None) << who;
    EXPECT_EQ(handle().peer_channel(who, false).scope, RouteScope::Unknown) << who;
    EXPECT_EQ(handle().peer_channel(who, false).since, now_text()) << who;
    EXPECT_FALSE(handle().chat_delivery_path(who)) << who;
  }
  run(established(peer, 1, dialer(addr)));
  EXPECT_EQ(handle().peer_channel(text, true).kind, RouteKind::DirectTcp);
  EXPECT_EQ(handle().peer_channel(text, true).scope, RouteScope::Internet);
  EXPECT_EQ(handle().chat_delivery_path(text), TransportKind::Tcp);
  const auto connected = handle().peer_channels_of_connected();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].first, text);
  EXPECT_EQ(connected[0].second.kind, RouteKind::DirectTcp);

  run(closed(peer, 1, dialer(addr), 0));
  // The last live channel stays readable; a chat has no delivery path without a connection.
  EXPECT_EQ(handle().peer_channel(text, false).kind, RouteKind::DirectTcp);
  EXPECT_FALSE(handle().chat_delivery_path(text));
  EXPECT_TRUE(handle().peer_channels_of_connected().empty());
}

}  // namespace
}  // namespace halvo::p2p::testing
