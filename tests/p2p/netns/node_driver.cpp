// A test tool, not part of the program: one profile's real node (p2p::P2pRuntime over the real
// store), driven by a line protocol, so that a test can put two nodes in two network namespaces
// and watch them meet. The `halvo` program has no commands for any of this yet.
//
//   node_driver --profile DIR [--mdns QUERY_MS] [--unlock PASSWORD]
//                                    creates or opens the profile's store, starts its node, then
//                                    reads one command per line on stdin until "quit" or EOF;
//                                    --mdns turns on local discovery with a query every QUERY_MS
//                                    (the program's every 300 s is too slow for a test);
//                                    --unlock creates the profile's identity with PASSWORD (or
//                                    unlocks the one it has), so that the node runs unlocked:
//                                    its outbox worker sends and its inbound gate stores
//
// Every command answers with zero or more result lines and then "ok <command>" or
// "error <command> <text>"; the exit code is 1 when any command failed. Lines starting with
// "notice " may come at any time: what the node's swarm reported (listen addresses,
// connections) and the UI events it raised. Log lines go to stderr (HALVO_LOG sets the filter).
//
//   id                          peer-id <id>                     (none: the node did not start)
//   listen [ms]                 listen <address>/p2p/<id> ...    waits for a non-loopback one
//   add-contact PEER ROUTE...   stores a contact for PEER and ROUTE... as its invite routes; the
//                               store refuses routes that can never be dialled (loopback ...)
//   candidates PEER [presence]  candidate <policy|presence> <address> ...
//                               build_peer_dial_candidates from the store, with a node state as
//                               a fresh node holds it (no bootstrap connection, nothing reached);
//                               "presence" sets use_presence, which reads the policy as Standard
//                               without an uplink; "policy" lines are without it
//   tcp-reach MULTIADDR         a plain TCP connect to the address's ip4/tcp, then closed
//   incoming [ms]               incoming <send-back address>     an inbound TCP connection seen
//   dial PEER [presence]        dialled <address> | dial-failed <address> <error> ...: dials the
//                               candidates in order through the node (NodeCommand DialAddress,
//                               P2pRuntime::dial_address) until one connects
//   connection PEER [ms]        connection <peer> <dialer|listener> <remote address>
//   route PEER [ms]             route <peer> <kind> <scope> <relayed|direct>: the node's route
//                               tracker (NodeState::peer_routes) after the connection's event
//   event NAME [ms]             event <name> <payload>           a UI event the node raised
//   mdns ADDRESS...             discovered <address> ... known <address> ...: waits (15 s at
//                               most) until the node has handled the mDNS discovery of every
//                               ADDRESS (all of one peer), then the node state's known addresses
//                               of the peer (NodeState::peer_dial_addrs) after the latest handler
//   stored-routes PEER          stored-route <address> <source> <successes> <failures>
//                               <blocked|unblocked> ...: the store's routes of PEER, by address
//   chat-restore PEER [ms]      answer <bytes> | refused <error name> <message>: posts
//                               SendChatRestoreRequest (one CBOR item, an empty map) and waits
//                               for its reply slot (default 40 s, past the asker's 35 s)
//   inbound-request MEMBER [ms]  inbound-request <member> <peer> <n> bytes: a request that came
//                               in on the own protocol MEMBER ("chat_restore" ...)
//   reserve CIRCUIT             reservation-accepted <relay>, circuit-listen <address> ...,
//                               advertised <route> ...: the next reservation round (posted now,
//                               RefreshRelayReservations) first listens on CIRCUIT
//                               (<relay address>/p2p/<relay>/p2p-circuit), a relay the node's own
//                               upkeep would not choose (it is no stored helper node); waits (15 s
//                               at most) for the relay's grant and the circuit listen address, then
//                               prints the node's advertised routes after the latest of those
//                               events
//   relay-reservations          relay-reservation <relay> <status> ...: the store's rows
//   add-bootstrap MULTIADDR     bootstrap <peer>: stores the node of MULTIADDR (/tcp, /p2p) as a
//                               user-added bootstrap node through the store's own function
//   add-bridge MULTIADDR        bridge <peer>: stores the node of MULTIADDR (/tcp, /p2p) as one
//                               of the user's own private bridges
//   export-bundle FILE          exported <n>: writes the access bundle of the own private bridges
//   import-bundle FILE          imported <accepted> <rejected>: imports the access bundle in FILE
//   set-routes PEER ROUTE...    replaces the invite routes of PEER's contact (a newer invite)
//   reconnect                   posts ReconnectAndRecoverBridge: the node dials its stored
//                               bootstrap nodes now instead of at its next 30 s tick
//   circuits RELAY present|absent [ms]  circuit <address> ...: waits (default 20 s) until the
//                               node listens (present) or no longer listens (absent) on a
//                               circuit through RELAY, then its current circuit listen addresses
//   renewed RELAY [ms]          renewed <relay> <n>: waits (default 30 s) until RELAY renewed
//                               the node's slot at least once; n counts the renewals
//   account                     account <public key>: the unlocked identity's key
//   add-account PEER KEY ROUTE...  a verified contact of account KEY on node PEER with ROUTE...
//                               as its invite routes, and its direct chat (needs --unlock)
//   queue PEER TEXT...          queued <message id>: a text message to PEER's contact sealed
//                               and stored as a sent message is (message row and outbox row),
//                               then the chat's outbox woken (P2pRuntime::wake_outbox_for_chat)
//   queue-burst PEER N [wake-each]  queued-burst N: N messages "burst-<i>" the same way, one
//                               wake after all of them, or (wake-each) one after each
//   outbox-wait MSG STATUS [ms]  outbox-row <msg> <status> <retries> <seconds to retry|->:
//                               waits (default 20 s) until the message's outbox row has STATUS
//   outbox-count STATUS [ms]    outbox-count <n>: waits until no open row is left or the limit,
//                               then the rows in STATUS
//   outbox-reach STATUS N [ms]  outbox-count <n>: waits until at least N rows are in STATUS
//   message-count DIRECTION     message-count <n> <distinct message ids>
//   ui-event NAME TEXT [ms]     ui-event <name> <payload>: waits for an event NAME whose payload
//                               holds TEXT
//   call-offer PEER             call-offer <call id> <accepted|refused|error text>: posts a
//                               signed voice-call offer to PEER (SendCallSignal) and waits 15 s
//                               for its acknowledgement, withdrawing the call's signals when
//                               none comes (CancelCallSignals), as the call commands do
//   messages                    message <message id> <direction> <status> ...: the store's
//                               messages, by message id
//   bench-single PEER N BPROF [back-to-back]  bench single n=<N> p50_ms= p95_ms= lost=: N
//                               messages one at a time, queue time to the receiver's
//                               received_at in the store of profile BPROF (the receiving
//                               node's folder); each is queued once this side raised the
//                               previous one's "outbox-changed" with "delivered" (its attempt
//                               has ended), and the receiver's store is read only then, so
//                               nothing reads it while a message is on its way; with
//                               "back-to-back" (bench single-back-to-back) each is queued as
//                               soon as the previous one is in BPROF's store (read every 2 ms),
//                               while this side still ends the previous attempt
//   bench-burst PEER N BPROF [wake-each]  bench burst[-wake-each] n=<N> msgs_per_s= p50_ms=
//                               p95_ms= lost=: N queued at once, woken once after all of them
//                               or (wake-each) after each one as send_message does
//   bench-primitives PEER N     bench primitive <outbox_insert|request_response|inbound_apply>
//                               p50_ms= p95_ms=: the insert of a sent message, a request
//                               answered at once by the connected peer (a direct message with
//                               a protocol text it refuses) and the inbound apply on a scratch
//                               profile, N each
//   set-turn PEER MULTIADDR URL  the stored bootstrap node PEER gets a helper-node record naming
//                               MULTIADDR and one TURN endpoint of URL (as a catalogue would
//                               store it), so that data sessions ask it for TURN credentials
//   stun URL                    sets the STUN server of the node's data sessions
//   webrtc-send PEER TEXT [ms]  webrtc <sent STATUS|failed TEXT|deferred REASON|not_attempted ->:
//                               a direct message to PEER's contact (add-account) posted as
//                               SendWebRtcDirect over its invite routes; waits (default 40 s)
//                               for the outcome, a channel opening first
//   park PEER TEXT...           parked <message id>: a text message to PEER's contact stored as
//                               `queue` stores it, its outbox row then set to 'mailbox_wait'
//                               with its retry 15 minutes ahead (as a deposit in a mailbox that
//                               the peer never drains leaves it); the outbox is not woken
//   delivery-path PEER          delivery-path <path|none>: the node handle's delivery path of a
//                               direct chat with PEER, the one get_chat_transport reports
//   webrtc-close PEER           closes PEER's open data channels (a test hook on the node strand)
//   turn-order PEER             turn-order <helper>:<healthy|unknown|unhealthy> ...: the stored
//                               TURN helpers in the order the next data session with PEER asks
//                               them (ranked by the node's TURN route health and PEER's cursor),
//                               each with its health for PEER, read on the node strand
//   present PEER [ms]           present <peer>: waits (default 20 s) until the contact list's
//                               presence of PEER is online (connected, or a live signed lease)
//   stop | start                stops the node (within 5 s) | starts it again on the profile
//   quit                        stops the node and ends
//
// HALVO_HELPER_CA_FILE, as for the program, names the CAs that helper nodes' HTTPS endpoints use.
//
// The node runs with the default steps; the swarm-event step is wrapped only to watch the events
// and to read the route tracker right after the real handler ran, on the node strand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/reply_slot.h"
#include "core/time.h"
#include "crypto/random.h"
#include "delivery_bench.h"
#include "driver_lines.h"
#include "libp2p/mdns.h"
#include "libp2p/swarm_event.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/base/ice_servers.h"
#include "p2p/base/node_state.h"
#include "p2p/base/route_tracker.h"
#include "p2p/node/node_commands.h"
#include "p2p/node/runtime.h"
#include "p2p/node/swarm_task.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/turn_requests.h"
#include "records/call_signal.h"
#include "records/direct_message.h"
#include "records/envelope_constants.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "records/signal_signing.h"
#include "storage/access_bundles.h"
#include "storage/bootstrap_node_store.h"
#include "storage/bootstrap_nodes.h"
#include "storage/chats.h"
#include "storage/contact_routes.h"
#include "storage/contacts.h"
#include "storage/db.h"
#include "storage/identity.h"
#include "storage/messages.h"
#include "storage/settings.h"
#include "storage/statement.h"
#include "storage/wal_checkpoint.h"
#include "store_rows.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvo::address::Multiaddr;
using halvo::address::PeerId;
namespace p2p = halvo::p2p;

using halvo::test::limit_arg;
using halvo::test::say;

std::string route_text(const p2p::PeerRoute& route) {
  return std::string(p2p::route_kind_text(route.kind)) + " " +
         std::string(p2p::route_scope_text(route.scope)) + " " +
         (route.relayed ? "relayed" : "direct");
}

// The route tracker's current route of the peer; none while it has no connection or the
// tracker's lock is poisoned.
std::optional<p2p::PeerRoute> tracked_route(p2p::NodeState& state, const PeerId& peer) {
  if (!state.peer_routes)
    return std::nullopt;
  auto locked = state.peer_routes->lock();
  if (!locked)
    return std::nullopt;
  return (*locked)->current_route(peer);
}

struct Connection {
  std::string role;
  std::string remote;
};

// What the node reported, shared between the node strand and the command thread.
// Closures for the node strand, run before the next command the node takes.
struct StrandHooks {
  std::mutex mutex;
  std::deque<std::function<void(p2p::NodeContext&)>> queued;

  void add(std::function<void(p2p::NodeContext&)> hook) {
    std::lock_guard lock(mutex);
    queued.push_back(std::move(hook));
  }
  void run(p2p::NodeContext& ctx) {
    std::deque<std::function<void(p2p::NodeContext&)>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(queued);
    }
    for (auto& hook : taken)
      hook(ctx);
  }
};

struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> listen;
  std::vector<std::string> incoming;
  std::map<std::string, Connection> connections;  // by peer id text, the latest
  std::map<std::string, p2p::PeerRoute> routes;   // by peer id text, after each connection event
  std::map<std::string, std::string> ui_events;   // by name, the latest payload
  std::vector<std::pair<std::string, std::string>> all_ui_events;  // in the order raised
  // The addresses whose mDNS discovery the node has handled, and by peer id text the node
  // state's known addresses of the peer after the latest such handler ran.
  std::set<std::string> mdns_handled;
  std::map<std::string, std::vector<std::string>> known_after_mdns;
  std::map<std::string, std::string> inbound_requests;  // by protocol member, the latest
  // The circuit address the next reservation round listens on (a relay the node's own upkeep
  // does not choose), what listen_on answered, the relays whose grant the node handled
  // and the node's advertised routes after each handled listen address.
  std::optional<Multiaddr> reserve_on;
  std::optional<std::string> reserve_result;
  std::set<std::string> reservations_accepted;
  std::vector<std::string> advertised;
  // The listen addresses reported and not yet expired, and the renewed grants per relay.
  std::set<std::string> current_listen;
  std::map<std::string, int> renewals;

  void clear_run() {
    std::lock_guard lock(mutex);
    listen.clear();
    incoming.clear();
    connections.clear();
    routes.clear();
    mdns_handled.clear();
    known_after_mdns.clear();
    inbound_requests.clear();
    reserve_on.reset();
    reserve_result.reset();
    reservations_accepted.clear();
    advertised.clear();
    current_listen.clear();
    renewals.clear();
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

using SwarmEventStep = decltype(p2p::NodeSteps::handle_swarm_event);

// Notes the event, runs the real handler, then reads the route tracker of the event's peer.
p2p::Task<void> watched_swarm_event(std::shared_ptr<Observed> seen, SwarmEventStep real,
                                    p2p::NodeContext& ctx, halvo::libp2p::SwarmEvent event) {
  std::optional<PeerId> peer;
  std::vector<std::pair<PeerId, std::string>> discovered;
  std::optional<PeerId> accepted;
  const bool listen_event = std::holds_alternative<halvo::libp2p::NewListenAddr>(event);
  std::vector<std::string> notices;
  {
    std::lock_guard lock(seen->mutex);
    namespace lp = halvo::libp2p;
    if (auto* listen = std::get_if<lp::NewListenAddr>(&event)) {
      seen->listen.push_back(listen->address.to_string());
      seen->current_listen.insert(listen->address.to_string());
      notices.push_back("notice listen " + listen->address.to_string());
    } else if (auto* expired = std::get_if<lp::ExpiredListenAddr>(&event)) {
      seen->current_listen.erase(expired->address.to_string());
      notices.push_back("notice expired-listen " + expired->address.to_string());
    } else if (auto* inbound = std::get_if<lp::IncomingConnection>(&event)) {
      seen->incoming.push_back(inbound->send_back_address.to_string());
      notices.push_back("notice incoming " + inbound->send_back_address.to_string());
    } else if (auto* up = std::get_if<lp::ConnectionEstablished>(&event)) {
      Connection c{up->endpoint.is_dialer() ? "dialer" : "listener",
                   up->endpoint.remote_address().to_string()};
      notices.push_back("notice connection-established " + up->peer.to_string() + " " + c.role +
                        " " + c.remote);
      seen->connections[up->peer.to_string()] = c;
      peer = up->peer;
    } else if (auto* down = std::get_if<lp::ConnectionClosed>(&event)) {
      notices.push_back("notice connection-closed " + down->peer.to_string());
      peer = down->peer;
    } else if (auto* failed = std::get_if<lp::OutgoingConnectionError>(&event)) {
      notices.push_back("notice outgoing-error " + failed->error.display());
    } else if (auto* rr = std::get_if<lp::RequestResponseEvent>(&event)) {
      if (auto* request = std::get_if<lp::RequestResponseEvent::Request>(&rr->message)) {
        const std::string text = rr->member + " " + rr->peer.to_string() + " " +
                                 std::to_string(request->request.size()) + " bytes";
        notices.push_back("notice inbound-request " + text);
        seen->inbound_requests[rr->member] = text;
      }
    } else if (auto* relay = std::get_if<lp::RelayClientEvent>(&event)) {
      if (auto* granted = std::get_if<lp::RelayClientEvent::ReservationAccepted>(&relay->kind)) {
        notices.push_back("notice reservation-accepted " + granted->relay.to_string() +
                          (granted->renewed ? " renewed" : ""));
        accepted = granted->relay;
        if (granted->renewed)
          ++seen->renewals[granted->relay.to_string()];
      }
    } else if (auto* mdns = std::get_if<lp::MdnsEvent>(&event)) {
      if (auto* found = std::get_if<lp::MdnsEvent::Discovered>(&mdns->kind)) {
        for (const auto& [who, addr] : found->peers) {
          notices.push_back("notice mdns-discovered " + who.to_string() + " " + addr.to_string());
          discovered.emplace_back(who, addr.to_string());
        }
      }
    }
  }
  for (const auto& n : notices)
    say(n);
  seen->changed.notify_all();
  auto handled = real(ctx, std::move(event));
  co_await std::move(handled);
  if (peer) {
    if (auto route = tracked_route(ctx.state, *peer)) {
      say("notice tracker " + peer->to_string() + " " + route_text(*route));
      std::lock_guard lock(seen->mutex);
      seen->routes[peer->to_string()] = *route;
    }
    seen->changed.notify_all();
  }
  if (accepted || listen_event) {
    std::lock_guard lock(seen->mutex);
    if (accepted)
      seen->reservations_accepted.insert(accepted->to_string());
    seen->advertised.clear();
    ctx.state.presence.advertised_routes.for_each(
        [&](const std::string& route) { seen->advertised.push_back(route); });
    std::sort(seen->advertised.begin(), seen->advertised.end());
  }
  if (!discovered.empty()) {
    std::lock_guard lock(seen->mutex);
    for (const auto& [who, addr] : discovered) {
      seen->mdns_handled.insert(addr);
      std::vector<std::string> known;
      if (const auto* addrs = ctx.state.peer_dial_addrs.find(who))
        addrs->for_each([&](const Multiaddr& a) { known.push_back(a.to_string()); });
      std::sort(known.begin(), known.end());
      seen->known_after_mdns[who.to_string()] = std::move(known);
    }
  }
  seen->changed.notify_all();
}

using RelayStep = decltype(p2p::DispatchSteps::maintain_relay_reservations);

// Listens on the circuit address a `reserve` command asked for, then runs the real round.
p2p::Task<std::uint64_t> watched_relay_round(std::shared_ptr<Observed> seen, RelayStep real,
                                             p2p::NodeContext& ctx, bool force,
                                             bool background_idle) {
  std::optional<Multiaddr> target;
  {
    std::lock_guard lock(seen->mutex);
    target = std::exchange(seen->reserve_on, std::nullopt);
  }
  if (target) {
    auto listener = ctx.swarm->listen_on(*target);
    std::lock_guard lock(seen->mutex);
    seen->reserve_result = listener ? std::string("listening") : listener.error().message();
  }
  seen->changed.notify_all();
  auto round = real(ctx, force, background_idle);
  const std::uint64_t started = co_await std::move(round);
  co_return started;
}

// The profile runtime of an unlocked profile: the session the driver unlocked, always.
class UnlockedProfile : public p2p::ProfileRuntimeView {
 public:
  explicit UnlockedProfile(halvo::storage::UnlockedSession session)
      : session_(std::move(session)) {}
  halvo::core::Result<bool> unlocked() const override { return true; }
  halvo::core::Result<bool> in_call() const override { return false; }
  halvo::core::Result<std::optional<halvo::storage::UnlockedSession>> session() const override {
    return std::optional<halvo::storage::UnlockedSession>(session_.clone());
  }
  const halvo::storage::UnlockedSession& own() const { return session_; }

 private:
  halvo::storage::UnlockedSession session_;
};

class Driver {
 public:
  Driver(fs::path profile, std::optional<std::chrono::milliseconds> mdns_query,
         std::optional<std::string> password)
      : profile_(std::move(profile)), mdns_query_(mdns_query), password_(std::move(password)) {}

  bool open_store() {
    fs::create_directories(profile_);
    auto db = halvo::storage::open_db(profile_);
    if (!db) {
      say("error store " + db.error().message());
      return false;
    }
    if (!password_)
      return true;
    auto has = halvo::storage::count_identities(*db);
    auto session = has && *has ? halvo::storage::unlock_profile_storage(*db, *password_)
                               : halvo::storage::create_identity(*db, "node", *password_);
    if (!session) {
      say("error unlock " + session.error().message());
      return false;
    }
    unlocked_ = std::make_shared<UnlockedProfile>(std::move(*session));
    return true;
  }

  void start() {
    seen_->clear_run();
    p2p::NodeRuntimeOptions options;
    options.profile_dir = profile_;
    options.profile = unlocked_;
    if (const char* ca = std::getenv("HALVO_HELPER_CA_FILE"); ca != nullptr && ca[0] != '\0')
      options.helper_ca_file = fs::path(ca);
    if (mdns_query_) {
      halvo::libp2p::MdnsConfig mdns;
      mdns.query_interval = *mdns_query_;
      options.local_discovery = mdns;
    }
    options.ui_events = [seen = seen_](std::string_view name, std::string payload) {
      say("notice ui-event " + std::string(name) + " " + payload);
      {
        std::lock_guard lock(seen->mutex);
        seen->all_ui_events.emplace_back(std::string(name), payload);
        seen->ui_events[std::string(name)] = std::move(payload);
      }
      seen->changed.notify_all();
    };
    auto real = options.steps.handle_swarm_event;
    options.steps.handle_swarm_event = [seen = seen_, real](p2p::NodeContext& ctx,
                                                            halvo::libp2p::SwarmEvent event) {
      return watched_swarm_event(seen, real, ctx, std::move(event));
    };
    // The command dispatcher with the reservation round wrapped; every other arm is the real one.
    auto dispatch_steps = std::make_shared<p2p::DispatchSteps>(p2p::DispatchSteps::defaults());
    dispatch_steps->maintain_relay_reservations =
        [seen = seen_, real_round = dispatch_steps->maintain_relay_reservations](
            p2p::NodeContext& ctx, bool force, bool idle) {
          return watched_relay_round(seen, real_round, ctx, force, idle);
        };
    // The test hooks that must run on the node strand go before the next command, which the
    // hook's caller posts itself (a QueryWebRtcRoute, which changes nothing).
    options.steps.dispatch_node_command = [dispatch_steps, hooks = strand_hooks_](
                                              p2p::NodeContext& ctx, p2p::NodeCommand command) {
      hooks->run(ctx);
      return p2p::dispatch_node_command_with(ctx, std::move(command), *dispatch_steps);
    };
    node_ = p2p::start_node_runtime(std::move(options));
  }

  // Answers one command; the failure text, or nothing when it succeeded.
  std::optional<std::string> run(const std::string& command, const std::vector<std::string>& args,
                                 bool& quit) {
    return dispatch(command, args, quit);
  }

  void stop_node() {
    if (node_ && !node_->stopped())
      (void)node_->stop(5s);
  }

 private:
  std::optional<std::string> dispatch(const std::string& command,
                                      const std::vector<std::string>& args, bool& quit) {
    try {
      if (command == "id")
        return id();
      if (command == "listen")
        return listen(limit_arg(args, 0, 5000ms));
      if (command == "add-contact")
        return add_contact(args);
      if (command == "candidates")
        return candidates(args);
      if (command == "tcp-reach")
        return args.size() == 1 ? tcp_reach(args[0]) : "usage: tcp-reach MULTIADDR";
      if (command == "incoming")
        return incoming(limit_arg(args, 0, 5000ms));
      if (command == "dial")
        return dial(args);
      if (command == "connection")
        return connection(args);
      if (command == "route")
        return route(args);
      if (command == "event")
        return event(args);
      if (command == "mdns")
        return mdns(args);
      if (command == "stored-routes")
        return stored_routes(args);
      if (command == "chat-restore")
        return chat_restore(args);
      if (command == "reserve")
        return reserve(args);
      if (command == "relay-reservations")
        return relay_reservations();
      if (command == "add-bootstrap")
        return args.size() == 1 ? add_bootstrap(args[0]) : "usage: add-bootstrap MULTIADDR";
      if (command == "add-bridge")
        return args.size() == 1 ? add_bridge(args[0]) : "usage: add-bridge MULTIADDR";
      if (command == "export-bundle")
        return args.size() == 1 ? export_bundle(args[0]) : "usage: export-bundle FILE";
      if (command == "import-bundle")
        return args.size() == 1 ? import_bundle(args[0]) : "usage: import-bundle FILE";
      if (command == "reconnect")
        return node_->post(p2p::NodeCommand(p2p::ReconnectAndRecoverBridge{}))
                   ? std::nullopt
                   : std::optional<std::string>("the node is not running");
      if (command == "set-routes")
        return set_routes(args);
      if (command == "circuits")
        return circuits(args);
      if (command == "renewed")
        return renewed(args);
      if (command == "inbound-request")
        return inbound_request(args);
      if (command == "account")
        return account();
      if (command == "add-account")
        return add_account(args);
      if (command == "queue")
        return queue(args);
      if (command == "queue-burst")
        return queue_burst(args);
      if (command == "outbox-wait")
        return outbox_wait(args);
      if (command == "outbox-count")
        return outbox_count(args);
      if (command == "outbox-reach")
        return outbox_reach(args);
      if (command == "message-count")
        return message_count(args);
      if (command == "bench-single" || command == "bench-burst")
        return bench_delivery(command == "bench-burst", args);
      if (command == "bench-primitives")
        return bench_primitives(args);
      if (command == "call-offer")
        return call_offer(args);
      if (command == "ui-event")
        return ui_event(args);
      if (command == "messages")
        return messages();
      if (command == "stun")
        return stun(args);
      if (command == "set-turn")
        return set_turn(args);
      if (command == "webrtc-send")
        return webrtc_send(args);
      if (command == "park")
        return park(args);
      if (command == "delivery-path")
        return delivery_path(args);
      if (command == "webrtc-close")
        return webrtc_close(args);
      if (command == "turn-order")
        return turn_order(args);
      if (command == "present")
        return present(args);
      if (command == "stop")
        return stop();
      if (command == "start") {
        start();
        return std::nullopt;
      }
      if (command == "quit") {
        quit = true;
        return stop();
      }
    } catch (const std::exception& e) {
      return std::string("bad arguments: ") + e.what();
    }
    return "unknown command";
  }

  std::optional<std::string> id() {
    if (!node_->local_peer_id())
      return "the node did not start (no identity)";
    say("peer-id " + node_->local_peer_id()->to_string());
    return std::nullopt;
  }

  std::optional<std::string> listen(std::chrono::milliseconds limit) {
    if (!seen_->wait(limit, [&] { return halvo::test::has_non_loopback(seen_->listen); }))
      return "no listen address other than loopback";
    std::lock_guard lock(seen_->mutex);
    for (const auto& a : seen_->listen)
      say("listen " + a + "/p2p/" + node_->local_peer_id()->to_string());
    return std::nullopt;
  }

  static std::optional<PeerId> peer_arg(const std::vector<std::string>& args) {
    if (args.empty())
      return std::nullopt;
    auto peer = PeerId::parse(args[0]);
    if (!peer)
      return std::nullopt;
    return *peer;
  }

  std::optional<std::string> add_contact(const std::vector<std::string>& args) {
    auto peer = peer_arg(args);
    if (!peer)
      return "usage: add-contact PEER ROUTE...";
    auto key = peer->public_key();
    if (!key)
      return "the peer id holds no public key";
    const std::vector<std::string> routes(args.begin() + 1, args.end());
    auto db = halvo::storage::open_db(profile_);
    if (!db)
      return db.error().message();
    // The contact's key and name are stored encrypted under the profile's storage key; this tool
    // never unlocks the profile, so a fixed test key stands in (nothing here reads them back).
    const std::array<std::uint8_t, 32> storage_key{};
    auto id = halvo::storage::insert_pending_contact(
        *db, storage_key, "node " + args[0].substr(args[0].size() - 6), peer->to_string(),
        halvo::core::base64_encode(key->ed25519()), "", routes);
    if (!id)
      return id.error().message();
    if (auto promoted = halvo::storage::promote_contact_request(*db, *id); !promoted)
      return promoted.error().message();
    if (auto stored = halvo::storage::replace_invite_routes(*db, peer->to_string(), routes);
        !stored)
      return stored.error().message();
    return std::nullopt;
  }

  std::vector<Multiaddr> build_candidates(const PeerId& peer, bool use_presence) {
    const auto& clock = halvo::core::SystemClock::instance();
    p2p::NodeState state(clock, p2p::load_bootstrap_peers(profile_, clock));
    return p2p::build_peer_dial_candidates(state, profile_, peer, {}, use_presence);
  }

  std::optional<std::string> candidates(const std::vector<std::string>& args) {
    auto peer = peer_arg(args);
    if (!peer)
      return "usage: candidates PEER [presence]";
    const bool use_presence = args.size() > 1 && args[1] == "presence";
    for (const auto& a : build_candidates(*peer, use_presence))
      say(std::string("candidate ") + (use_presence ? "presence " : "policy ") + a.to_string());
    return std::nullopt;
  }

  static std::optional<std::string> tcp_reach(const std::string& text) {
    auto addr = Multiaddr::parse(text);
    if (!addr)
      return "not a multiaddr";
    std::string ip;
    int port = -1;
    for (const auto& c : addr->components()) {
      if (c.protocol == halvo::address::Protocol::Ip4 && ip.empty())
        ip = c.value_text();
      else if (c.protocol == halvo::address::Protocol::Tcp && port < 0)
        port = std::stoi(c.value_text());
    }
    if (ip.empty() || port < 0)
      return "no ip4 and tcp in the address";
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &at.sin_addr) != 1)
      return "bad ip4";
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int rc = connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    const int err = errno;
    close(s);
    if (rc != 0)
      return std::string("connect: ") + std::strerror(err);
    say("reached " + ip + ":" + std::to_string(port));
    return std::nullopt;
  }

  std::optional<std::string> incoming(std::chrono::milliseconds limit) {
    if (!seen_->wait(limit, [&] { return !seen_->incoming.empty(); }))
      return "no inbound connection";
    std::lock_guard lock(seen_->mutex);
    for (const auto& a : seen_->incoming)
      say("incoming " + a);
    return std::nullopt;
  }

  std::optional<std::string> dial(const std::vector<std::string>& args) {
    auto peer = peer_arg(args);
    if (!peer)
      return "usage: dial PEER [presence]";
    const bool use_presence = args.size() > 1 && args[1] == "presence";
    const auto list = build_candidates(*peer, use_presence);
    if (list.empty())
      return "no dial candidates";
    for (const auto& a : list) {
      auto dialled = node_->dial_address(a.to_string());
      if (dialled) {
        say("dialled " + a.to_string());
        return std::nullopt;
      }
      say("dial-failed " + a.to_string() + " " + dialled.error().message());
    }
    return "no candidate connected";
  }

  std::optional<std::string> connection(const std::vector<std::string>& args) {
    auto peer = peer_arg(args);
    if (!peer)
      return "usage: connection PEER [ms]";
    const std::string key = peer->to_string();
    if (!seen_->wait(limit_arg(args, 1, 5000ms), [&] { return seen_->connections.contains(key); }))
      return "no connection to the peer";
    std::lock_guard lock(seen_->mutex);
    const auto& c = seen_->connections.at(key);
    say("connection " + key + " " + c.role + " " + c.remote);
    return std::nullopt;
  }

  std::optional<std::string> route(const std::vector<std::string>& args) {
    auto peer = peer_arg(args);
    if (!peer)
      return "usage: route PEER [ms]";
    const std::string key = peer->to_string();
    if (!seen_->wait(limit_arg(args, 1, 5000ms), [&] { return seen_->routes.contains(key); }))
      return "the route tracker holds no route for the peer";
    std::lock_guard lock(seen_->mutex);
    say("route " + key + " " + route_text(seen_->routes.at(key)));
    return std::nullopt;
  }

  std::optional<std::string> event(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: event NAME [ms]";
    const std::string& name = args[0];
    if (!seen_->wait(limit_arg(args, 1, 5000ms), [&] { return seen_->ui_events.contains(name); }))
      return "the node raised no such event";
    std::lock_guard lock(seen_->mutex);
    say("event " + name + " " + seen_->ui_events.at(name));
    return std::nullopt;
  }

  std::optional<std::string> mdns(const std::vector<std::string>& args) {
    std::optional<PeerId> peer;
    for (const auto& text : args) {
      auto addr = Multiaddr::parse(text);
      if (!addr || !addr->last_peer_id() || (peer && *peer != *addr->last_peer_id()))
        return "usage: mdns ADDRESS... (each ending in the same /p2p/PEER)";
      peer = addr->last_peer_id();
    }
    if (!peer)
      return "usage: mdns ADDRESS...";
    auto all_handled = [&] {
      return std::all_of(args.begin(), args.end(),
                         [&](const std::string& a) { return seen_->mdns_handled.contains(a); });
    };
    if (!seen_->wait(15s, all_handled))
      return "mDNS did not discover every address";
    std::lock_guard lock(seen_->mutex);
    for (const auto& a : args)
      say("discovered " + a);
    for (const auto& a : seen_->known_after_mdns.at(peer->to_string()))
      say("known " + a);
    return std::nullopt;
  }

  std::optional<std::string> stored_routes(const std::vector<std::string>& args) {
    auto peer = peer_arg(args);
    if (!peer)
      return "usage: stored-routes PEER";
    auto rows = halvo::test::stored_route_rows(profile_, peer->to_string());
    if (!rows)
      return rows.error().message();
    for (const auto& row : *rows)
      say("stored-route " + row);
    return std::nullopt;
  }

  // A request on an own protocol, dialled on demand when the peer is not connected.
  std::optional<std::string> chat_restore(const std::vector<std::string>& args) {
    auto peer = peer_arg(args);
    if (!peer)
      return "usage: chat-restore PEER [ms]";
    auto [sender, slot] = halvo::core::make_reply_slot<halvo::core::Result<halvo::core::Bytes>>();
    const halvo::core::Bytes empty_map{0xa0};
    if (!node_->post(p2p::SendChatRestoreRequest{std::move(sender), {}, empty_map, *peer}))
      return "the node takes no commands";
    auto reply = slot.wait_for(limit_arg(args, 1, 40000ms));
    if (!reply)
      return reply.error() == halvo::core::ReplyError::TimedOut ? "no answer in time"
                                                                : "the reply slot was dropped";
    if (*reply) {
      say("answer " + std::to_string((*reply)->size()) + " bytes");
      return std::nullopt;
    }
    const auto& error = reply->error();
    say("refused " + std::string(halvo::core::app_error_name(error.kind())) + " " +
        error.message());
    return std::nullopt;
  }

  std::optional<std::string> reserve(const std::vector<std::string>& args) {
    if (args.size() != 1)
      return "usage: reserve RELAY_ADDRESS/p2p/RELAY/p2p-circuit";
    auto circuit = Multiaddr::parse(args[0]);
    if (!circuit || !circuit->last_peer_id())
      return "usage: reserve RELAY_ADDRESS/p2p/RELAY/p2p-circuit";
    const std::string relay = circuit->last_peer_id()->to_string();
    {
      std::lock_guard lock(seen_->mutex);
      seen_->reserve_on = *circuit;
    }
    if (auto refreshed = node_->refresh_relay_reservations(); !refreshed)
      return "the reservation round failed: " + refreshed.error().message();
    auto circuit_listen = [&] {
      return std::any_of(seen_->listen.begin(), seen_->listen.end(), [&](const std::string& a) {
        return a.find("/p2p/" + relay + "/p2p-circuit") != std::string::npos;
      });
    };
    if (!seen_->wait(15s, [&] {
          return seen_->reservations_accepted.contains(relay) && circuit_listen();
        })) {
      std::lock_guard lock(seen_->mutex);
      return "no reservation on the relay (listen_on: " + seen_->reserve_result.value_or("-") + ")";
    }
    std::lock_guard lock(seen_->mutex);
    say("reservation-accepted " + relay);
    for (const auto& a : seen_->listen)
      if (a.find("/p2p-circuit") != std::string::npos)
        say("circuit-listen " + a);
    for (const auto& a : seen_->advertised)
      say("advertised " + a);
    return std::nullopt;
  }

  std::optional<std::string> add_bootstrap(const std::string& multiaddr) {
    auto db = halvo::storage::open_db(profile_);
    if (!db)
      return db.error().message();
    auto node = halvo::storage::upsert_user_bootstrap_node(
        *db, multiaddr, halvo::storage::kBootstrapTrustUserAdded);
    if (!node)
      return node.error().message();
    say("bootstrap " + node->peer_id);
    return std::nullopt;
  }

  std::optional<std::string> add_bridge(const std::string& multiaddr) {
    auto db = halvo::storage::open_db(profile_);
    if (!db)
      return db.error().message();
    const auto peer = multiaddr.substr(multiaddr.rfind("/p2p/") + 5);
    const auto expires =
        halvo::core::format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(24));
    const std::vector<std::string> addrs{multiaddr};
    auto stored = halvo::storage::upsert_private_bridge_node(
        *db, peer, std::nullopt, addrs, expires, "user_added", 0, std::nullopt);
    if (!stored)
      return stored.error().message();
    say("bridge " + peer);
    return std::nullopt;
  }

  std::optional<std::string> export_bundle(const std::string& file) {
    auto db = halvo::storage::open_db(profile_);
    if (!db)
      return db.error().message();
    auto bundle = halvo::storage::build_access_bundle_export(*db, std::chrono::system_clock::now());
    if (!bundle)
      return bundle.error().message();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bundle->serialize_pretty();
    say("exported " + std::to_string(bundle->private_bridges.size()));
    return std::nullopt;
  }

  std::optional<std::string> import_bundle(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    auto db = halvo::storage::open_db(profile_);
    if (!db)
      return db.error().message();
    auto result = halvo::storage::import_access_bundle_payload(*db, text, std::nullopt);
    if (!result)
      return result.error().message();
    say("imported " + std::to_string(result->bridges_accepted) + " " +
        std::to_string(result->bridges_rejected));
    return std::nullopt;
  }

  std::optional<std::string> set_routes(const std::vector<std::string>& args) {
    if (args.size() < 2)
      return "usage: set-routes PEER ROUTE...";
    auto db = halvo::storage::open_db(profile_);
    if (!db)
      return db.error().message();
    const std::vector<std::string> routes(args.begin() + 1, args.end());
    if (auto stored = halvo::storage::replace_invite_routes(*db, args[0], routes); !stored)
      return stored.error().message();
    return std::nullopt;
  }

  std::optional<std::string> circuits(const std::vector<std::string>& args) {
    if (args.size() < 2 || (args[1] != "present" && args[1] != "absent"))
      return "usage: circuits RELAY present|absent [ms]";
    const std::string through = "/p2p/" + args[0] + "/p2p-circuit";
    const bool want = args[1] == "present";
    auto listening = [&] {
      return std::any_of(
          seen_->current_listen.begin(), seen_->current_listen.end(),
          [&](const std::string& a) { return a.find(through) != std::string::npos; });
    };
    const bool met = seen_->wait(limit_arg(args, 2, 20000ms), [&] { return listening() == want; });
    std::lock_guard lock(seen_->mutex);
    for (const auto& a : seen_->current_listen)
      if (a.find("/p2p-circuit") != std::string::npos)
        say("circuit " + a);
    if (!met)
      return want ? "no circuit listen address through the relay"
                  : "still listening on a circuit through the relay";
    return std::nullopt;
  }

  std::optional<std::string> renewed(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: renewed RELAY [ms]";
    const std::string& relay = args[0];
    if (!seen_->wait(limit_arg(args, 1, 30000ms), [&] { return seen_->renewals[relay] > 0; }))
      return "the relay did not renew the slot";
    std::lock_guard lock(seen_->mutex);
    say("renewed " + relay + " " + std::to_string(seen_->renewals[relay]));
    return std::nullopt;
  }

  std::optional<std::string> present(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: present PEER [ms]";
    const auto until = std::chrono::steady_clock::now() + limit_arg(args, 1, 20000ms);
    while (!node_->is_peer_present(args[0])) {
      if (std::chrono::steady_clock::now() >= until)
        return "not present";
      std::this_thread::sleep_for(100ms);
    }
    say("present " + args[0]);
    return std::nullopt;
  }

  std::optional<std::string> relay_reservations() {
    auto rows = halvo::test::relay_reservation_rows(profile_);
    if (!rows)
      return rows.error().message();
    for (const auto& row : *rows)
      say("relay-reservation " + row);
    return std::nullopt;
  }

  std::optional<std::string> inbound_request(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: inbound-request MEMBER [ms]";
    const std::string& member = args[0];
    if (!seen_->wait(limit_arg(args, 1, 5000ms),
                     [&] { return seen_->inbound_requests.contains(member); }))
      return "no inbound request on the protocol";
    std::lock_guard lock(seen_->mutex);
    say("inbound-request " + seen_->inbound_requests.at(member));
    return std::nullopt;
  }

  std::optional<std::string> account() {
    if (!unlocked_)
      return "the profile is not unlocked (--unlock)";
    say("account " + unlocked_->own().public_key);
    return std::nullopt;
  }

  std::optional<std::string> add_account(const std::vector<std::string>& args) {
    auto peer = peer_arg(args);
    if (!peer || args.size() < 2)
      return "usage: add-account PEER KEY ROUTE...";
    if (!unlocked_)
      return "the profile is not unlocked (--unlock)";
    const std::vector<std::string> routes(args.begin() + 2, args.end());
    auto db = halvo::storage::open_db(profile_);
    if (!db)
      return db.error().message();
    const auto key = unlocked_->own().storage_key.view();
    auto id = halvo::storage::insert_pending_contact(*db, key, "peer", peer->to_string(), args[1],
                                                     "", routes);
    if (!id)
      return id.error().message();
    if (auto promoted = halvo::storage::promote_contact_request(*db, *id); !promoted)
      return promoted.error().message();
    auto trusted =
        halvo::storage::set_contact_trust(*db, *id, halvo::storage::TrustStatus::Verified);
    if (!trusted)
      return trusted.error().message();
    if (auto stored = halvo::storage::replace_invite_routes(*db, peer->to_string(), routes);
        !stored)
      return stored.error().message();
    auto chat = halvo::storage::ensure_direct_chat(*db, key, *id);
    if (!chat)
      return chat.error().message();
    contacts_[peer->to_string()] = {*id, args[1], chat->id};
    return std::nullopt;
  }

  // Seals and stores one message to the peer's contact as a sent message is stored.
  std::optional<std::string> store_message(const std::string& peer, const std::string& text,
                                           std::string& message_id, double* insert_ms = nullptr) {
    auto found = contacts_.find(peer);
    if (found == contacts_.end())
      return "no contact added for the peer (add-account)";
    const auto& contact = found->second;
    const auto& own = unlocked_->own();
    const auto symmetric = halvo::crypto::random_bytes(32);
    auto envelope = halvo::records::seal_text_message(
        symmetric, own.signing_key, contact.chat_id, own.public_key, contact.account_key, text,
        halvo::records::kDirectMessageEnvelopeType, std::nullopt, std::nullopt);
    if (!envelope)
      return envelope.error().message();
    // One connection kept for every message, as the program's send path borrows a pooled one.
    if (!send_db_) {
      auto opened = halvo::storage::open_db(profile_);
      if (!opened)
        return opened.error().message();
      send_db_.emplace(std::move(*opened));
    }
    const std::string json = halvo::records::message_envelope_to_json(*envelope);
    const auto insert_start = std::chrono::steady_clock::now();
    auto stored = halvo::storage::insert_outbound_message(
        *send_db_, own.storage_key.view(), contact.chat_id, own.public_key, contact.account_key,
        text, json, std::nullopt);
    if (insert_ms) {
      *insert_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - insert_start)
              .count();
    }
    if (!stored)
      return stored.error().message();
    message_id = stored->message_id;
    return std::nullopt;
  }

  std::optional<std::string> set_turn(const std::vector<std::string>& args) {
    if (args.size() != 3)
      return "usage: set-turn PEER MULTIADDR URL";
    auto db = halvo::storage::open_db(profile_);
    if (!db)
      return db.error().message();
    const std::string record = R"({"capabilities":[],"created_at":"2026-05-25T00:00:00Z",)"
                               R"("expires_at":"2099-01-01T00:00:00Z","multiaddrs":[")" +
                               args[1] + R"("],"node_name":"turn-helper","peer_id":")" + args[0] +
                               R"(","record_type":"halvo_bootstrap_node","record_version":1,)"
                               R"("turn_endpoints":[{"priority":100,"urls":[")" +
                               args[2] + R"("]}]})";
    auto changed = db->execute("UPDATE bootstrap_nodes SET descriptor_json = ?1 WHERE peer_id = ?2",
                               {record, args[0]});
    if (!changed)
      return changed.error().message();
    if (*changed != 1)
      return "no stored bootstrap node of that peer";
    return std::nullopt;
  }

  std::optional<std::string> stun(const std::vector<std::string>& args) {
    if (args.size() != 1)
      return "usage: stun URL";
    return halvo::test::set_stun_server(profile_, args[0]);
  }

  std::optional<std::string> webrtc_send(const std::vector<std::string>& args) {
    if (args.size() < 2)
      return "usage: webrtc-send PEER TEXT [ms]";
    auto peer = PeerId::parse(args[0]);
    auto found = contacts_.find(args[0]);
    if (!peer || found == contacts_.end())
      return "no contact added for the peer (add-account)";
    const auto& own = unlocked_->own();
    auto envelope = halvo::records::seal_text_message(
        halvo::crypto::random_bytes(32), own.signing_key, found->second.chat_id, own.public_key,
        found->second.account_key, args[1], halvo::records::kDirectMessageEnvelopeType,
        std::nullopt, std::nullopt);
    if (!envelope)
      return envelope.error().message();
    auto request = halvo::records::build_direct_request(
        *envelope, "Node", node_->local_peer_id()->to_string(), "fp", {},
        halvo::core::format_rfc3339(halvo::core::SystemClock::instance().wall_now()), std::nullopt);
    auto [reply, slot] = halvo::core::make_reply_slot<p2p::WebRtcDirectOutcome>();
    if (!node_->post(p2p::SendWebRtcDirect{std::move(reply),
                                           halvo::test::contact_routes(profile_, *peer),
                                           std::move(request), *peer, false}))
      return "the node takes no commands";
    auto answer = slot.wait_for(limit_arg(args, 2, 40000ms));
    if (!answer)
      return "no answer from the node";
    halvo::test::say_webrtc_outcome(*answer);
    return std::nullopt;
  }

  std::optional<std::string> queue(const std::vector<std::string>& args) {
    if (args.size() < 2)
      return "usage: queue PEER TEXT...";
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i)
      text += (i > 1 ? " " : "") + args[i];
    std::string message_id;
    if (auto failed = store_message(args[0], text, message_id))
      return failed;
    say("queued " + message_id);
    if (auto woken = node_->wake_outbox_for_chat(contacts_.at(args[0]).chat_id); !woken)
      return woken.error().message();
    return std::nullopt;
  }

  std::optional<std::string> park(const std::vector<std::string>& args) {
    if (args.size() < 2)
      return "usage: park PEER TEXT...";
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i)
      text += (i > 1 ? " " : "") + args[i];
    std::string message_id;
    if (auto failed = store_message(args[0], text, message_id))
      return failed;
    const std::string ahead = halvo::core::format_rfc3339(
        halvo::core::SystemClock::instance().wall_now() + std::chrono::minutes(15));
    auto parked = send_db_->execute(
        "UPDATE outbox SET status = 'mailbox_wait', next_retry_at = ?1 WHERE message_id = ?2 "
        "AND status = 'pending'",
        {ahead, message_id});
    if (!parked)
      return parked.error().message();
    if (*parked != 1)
      return "the outbox row was taken before it could be parked";
    say("parked " + message_id);
    return std::nullopt;
  }

  std::optional<std::string> delivery_path(const std::vector<std::string>& args) {
    if (args.size() != 1)
      return "usage: delivery-path PEER";
    const auto path = node_->chat_delivery_path(args[0]);
    say("delivery-path " + (path ? std::string(p2p::transport_kind_name(*path)) : "none"));
    return std::nullopt;
  }

  // Runs `hook` on the node strand and waits for it.
  std::optional<std::string> on_strand(const PeerId& peer,
                                       std::function<void(p2p::NodeContext&)> hook) {
    strand_hooks_->add(std::move(hook));
    auto [reply, slot] = halvo::core::make_reply_slot<std::uint8_t>();
    if (!node_->post(p2p::QueryWebRtcRoute{std::move(reply), peer}))
      return "the node takes no commands";
    if (!slot.wait_for(10s))
      return "the node did not take the hook in 10 s";
    return std::nullopt;
  }

  std::optional<std::string> webrtc_close(const std::vector<std::string>& args) {
    auto peer = PeerId::parse(args.size() == 1 ? args[0] : std::string());
    if (!peer)
      return "usage: webrtc-close PEER";
    return on_strand(*peer, [peer = *peer](p2p::NodeContext& ctx) {
      for (auto& [id, session] : p2p::webrtc_route(ctx).sessions) {
        if (session.shared->peer == peer) {
          if (auto channel = session.shared->current_channel())
            channel->close();
        }
      }
    });
  }

  std::optional<std::string> turn_order(const std::vector<std::string>& args) {
    auto peer = PeerId::parse(args.size() == 1 ? args[0] : std::string());
    if (!peer)
      return "usage: turn-order PEER";
    auto line = std::make_shared<std::string>("turn-order");
    auto failed = on_strand(*peer, [peer = *peer, line](p2p::NodeContext& ctx) {
      const auto ranked = p2p::rank_turn_helpers(
          ctx.state, peer, p2p::list_turn_helper_nodes(ctx.profile_dir, ctx.clock));
      for (const auto& helper : ranked) {
        const auto health =
            ctx.state.webrtc.turn_route_health.classify(peer, helper.peer, ctx.state.network_epoch);
        const char* name = health == halvo::turn::TurnHealthClass::Healthy   ? "healthy"
                           : health == halvo::turn::TurnHealthClass::Unknown ? "unknown"
                                                                             : "unhealthy";
        *line += " " + helper.peer.to_string() + ":" + name;
      }
    });
    if (failed)
      return failed;
    say(*line);
    return std::nullopt;
  }

  std::optional<std::string> queue_burst(const std::vector<std::string>& args) {
    if (args.size() != 2 && (args.size() != 3 || args[2] != "wake-each"))
      return "usage: queue-burst PEER N [wake-each]";
    const int count = std::stoi(args[1]);
    // wake-each wakes the chat after every message, as the program's send_message does.
    const bool wake_each = args.size() == 3;
    const std::string& chat = contacts_.at(args[0]).chat_id;
    for (int i = 0; i < count; ++i) {
      std::string message_id;
      if (auto failed = store_message(args[0], "burst-" + std::to_string(i), message_id))
        return failed;
      if (wake_each) {
        if (auto woken = node_->wake_outbox_for_chat(chat); !woken)
          return woken.error().message();
      }
    }
    say("queued-burst " + std::to_string(count));
    if (!wake_each) {
      if (auto woken = node_->wake_outbox_for_chat(chat); !woken)
        return woken.error().message();
    }
    return std::nullopt;
  }

  std::optional<std::string> outbox_wait(const std::vector<std::string>& args) {
    if (args.size() < 2)
      return "usage: outbox-wait MSG STATUS [ms]";
    const auto deadline = std::chrono::steady_clock::now() + limit_arg(args, 2, 20000ms);
    for (;;) {
      auto rows = halvo::test::outbox_rows(profile_, args[0]);
      if (!rows)
        return rows.error().message();
      for (const auto& row : *rows) {
        if (row.rfind(args[1] + " ", 0) == 0) {
          say("outbox-row " + args[0] + " " + row);
          return std::nullopt;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        for (const auto& row : *rows)
          say("outbox-row " + args[0] + " " + row);
        return "the outbox row did not reach " + args[1];
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::optional<std::string> outbox_count(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: outbox-count STATUS [ms]";
    const auto deadline = std::chrono::steady_clock::now() + limit_arg(args, 1, 20000ms);
    for (;;) {
      auto open = halvo::test::outbox_status_count(profile_, "pending");
      auto wanted = halvo::test::outbox_status_count(profile_, args[0]);
      if (!open || !wanted)
        return "the outbox cannot be read";
      if (*open == 0 || std::chrono::steady_clock::now() > deadline) {
        say("outbox-count " + std::to_string(*wanted));
        return std::nullopt;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::optional<std::string> outbox_reach(const std::vector<std::string>& args) {
    if (args.size() < 2)
      return "usage: outbox-reach STATUS N [ms]";
    const std::int64_t wanted = std::stoll(args[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit_arg(args, 2, 20000ms);
    for (;;) {
      auto count = halvo::test::outbox_status_count(profile_, args[0]);
      if (!count)
        return count.error().message();
      if (*count >= wanted) {
        say("outbox-count " + std::to_string(*count));
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() > deadline)
        return "only " + std::to_string(*count) + " rows are " + args[0];
      std::this_thread::sleep_for(20ms);
    }
  }

  std::optional<std::string> message_count(const std::vector<std::string>& args) {
    if (args.size() != 1)
      return "usage: message-count DIRECTION";
    auto rows = halvo::test::message_rows(profile_);
    if (!rows)
      return rows.error().message();
    std::set<std::string> ids;
    std::size_t count = 0;
    for (const auto& row : *rows) {
      std::istringstream fields(row);
      std::string id;
      std::string direction;
      fields >> id >> direction;
      if (direction == args[0]) {
        ++count;
        ids.insert(id);
      }
    }
    say("message-count " + std::to_string(count) + " " + std::to_string(ids.size()));
    return std::nullopt;
  }

  static std::string spread_text(const std::vector<double>& samples) {
    const auto s = halvo::test::spread(samples);
    return "p50_ms=" + std::to_string(s.p50_ms) + " p95_ms=" + std::to_string(s.p95_ms);
  }

  // Whether this node raised "outbox-changed" with "delivered" for the message within `limit`;
  // `from` is the index of the first event not looked at yet, moved past the ones looked at.
  bool delivered_event(const std::string& message_id, std::size_t& from,
                       std::chrono::milliseconds limit) {
    const std::string id_text = "\"messageId\":\"" + message_id + "\"";
    return seen_->wait(limit, [&] {
      for (; from < seen_->all_ui_events.size(); ++from) {
        const auto& [name, body] = seen_->all_ui_events[from];
        if (name == "outbox-changed" && body.find(id_text) != std::string::npos &&
            body.find("\"status\":\"delivered\"") != std::string::npos) {
          ++from;
          return true;
        }
      }
      return false;
    });
  }

  // Queue to the receiver's received_at, per message.
  std::optional<std::string> bench_delivery(bool burst, const std::vector<std::string>& args) {
    const bool wake_each = burst && args.size() == 4 && args[3] == "wake-each";
    const bool back_to_back = !burst && args.size() == 4 && args[3] == "back-to-back";
    if (args.size() != 3 && !wake_each && !back_to_back)
      return "usage: bench-single PEER N RECEIVER_PROFILE [back-to-back] | bench-burst PEER N "
             "RECEIVER_PROFILE [wake-each]";
    const int count = std::stoi(args[1]);
    const fs::path receiver = args[2];
    const auto chat = contacts_.count(args[0]) ? contacts_.at(args[0]).chat_id : "";
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> queued;
    // The receiver's arrivals, looked up per queued message on one kept connection: reading
    // every inbound row on a fresh connection at each poll cost more than a delivery.
    halvo::test::ArrivalReader reader(receiver);
    std::map<std::string, std::chrono::system_clock::time_point> found_times;
    auto arrived = [&](std::size_t wanted, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        std::size_t found = 0;
        if (reader.update(queued, found_times)) {
          for (const auto& q : queued)
            found += found_times.count(q.first);
        }
        if (found >= wanted || std::chrono::steady_clock::now() > deadline)
          return found_times;
        std::this_thread::sleep_for(step);
      }
    };
    std::map<std::string, std::chrono::system_clock::time_point> times;
    std::size_t events_seen = 0;
    if (!burst && !back_to_back) {
      std::lock_guard lock(seen_->mutex);
      events_seen = seen_->all_ui_events.size();
    }
    for (int i = 0; i < count; ++i) {
      std::string id;
      const auto at = std::chrono::system_clock::now();
      if (auto failed = store_message(args[0], "bench-" + std::to_string(i), id))
        return failed;
      queued.emplace_back(id, at);
      if (wake_each) {
        if (auto woken = node_->wake_outbox_for_chat(chat); !woken)
          return woken.error().message();
      }
      if (!burst) {
        if (auto woken = node_->wake_outbox_for_chat(chat); !woken)
          return woken.error().message();
        if (back_to_back) {
          times = arrived(queued.size(), 30000ms, 2ms);
        } else {
          // One message at a time: the next one is queued once this one's attempt has ended
          // here, as a person's next message comes after the previous one shows as delivered.
          // Its arrival is read from the receiver's store only then: a reader in that store
          // while the message is on its way holds back the receiver's log restarts, and with
          // them its writers.
          if (!delivered_event(id, events_seen, 30000ms))
            break;
          times = arrived(queued.size(), 5000ms, 1ms);
        }
        if (!times.count(id))
          break;
      }
    }
    if (burst) {
      if (!wake_each) {
        if (auto woken = node_->wake_outbox_for_chat(chat); !woken)
          return woken.error().message();
      }
      times = arrived(queued.size(), 120000ms, 50ms);
    }
    std::vector<double> latencies;
    // A message never queued (the line stopped at one that did not arrive) counts as lost.
    std::size_t lost = static_cast<std::size_t>(count) - queued.size();
    auto last = queued.front().second;
    for (const auto& [id, at] : queued) {
      auto got = times.find(id);
      if (got == times.end()) {
        ++lost;
        continue;
      }
      last = std::max(last, got->second);
      latencies.push_back(std::chrono::duration<double, std::milli>(got->second - at).count());
    }
    std::string line = std::string("bench ") +
                       (wake_each      ? "burst-wake-each"
                        : burst        ? "burst"
                        : back_to_back ? "single-back-to-back"
                                       : "single") +
                       " n=" + std::to_string(count);
    if (burst) {
      const double span = std::chrono::duration<double>(last - queued.front().second).count();
      line += " msgs_per_s=" + std::to_string(span > 0 ? static_cast<double>(count) / span : 0);
    }
    say(line + " " + spread_text(latencies) + " lost=" + std::to_string(lost));
    return std::nullopt;
  }

  std::optional<std::string> bench_primitives(const std::vector<std::string>& args) {
    auto peer = peer_arg(args);
    if (!peer || args.size() != 2 || !unlocked_)
      return "usage: bench-primitives PEER N (unlocked)";
    const int count = std::stoi(args[1]);
    std::vector<double> inserts;
    for (int i = 0; i < count; ++i) {
      std::string id;
      double ms = 0;
      if (auto failed = store_message(args[0], "primitive-" + std::to_string(i), id, &ms))
        return failed;
      inserts.push_back(ms);
    }
    // Those rows are not for delivery: out of the way before the worker's next drain.
    if (auto db = halvo::storage::open_db(profile_)) {
      (void)db->execute(
          "DELETE FROM outbox WHERE message_id IN (SELECT message_id FROM messages "
          "WHERE direction = 'outbound' AND status = 'pending')");
    }
    say("bench primitive outbox_insert " + spread_text(inserts));

    std::vector<double> round_trips;
    for (int i = 0; i < count; ++i) {
      halvo::records::DirectRequest probe;
      probe.protocol_version = "bench-probe";
      probe.message_id = "probe-" + std::to_string(i);
      auto [sender, slot] =
          halvo::core::make_reply_slot<halvo::core::Result<p2p::DirectSendOutcome>>();
      const auto start = std::chrono::steady_clock::now();
      if (!node_->post(p2p::SendDirectMessageIfConnected{std::move(sender), probe, *peer}))
        return "the node takes no commands";
      auto answer = slot.wait_for(5000ms);
      if (!answer || !*answer || (*answer)->route_absent)
        return "no answer from a connected peer";
      round_trips.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    say("bench primitive request_response " + spread_text(round_trips));

    const auto& own = unlocked_->own();
    auto applied = halvo::test::inbound_apply_samples(own.signing_key, own.public_key, count);
    if (!applied)
      return applied.error().message();
    say("bench primitive inbound_apply " + spread_text(*applied));
    return std::nullopt;
  }

  std::optional<std::string> call_offer(const std::vector<std::string>& args) {
    if (args.empty() || !unlocked_)
      return "usage: call-offer PEER (unlocked)";
    auto peer = PeerId::parse(args[0]);
    if (!peer)
      return "bad peer id";
    const auto& own = unlocked_->own();
    const halvo::core::Uuid call_id = halvo::core::Uuid::random_v4();
    std::string fingerprint;
    for (int i = 0; i < 32; ++i)
      fingerprint += i == 0 ? "AA" : ":AA";
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\na=fingerprint:sha-256 " + fingerprint + "\r\n";
    auto media = halvo::webrtc::sign_call_dtls_fingerprint(call_id, sdp, own.signing_key);
    if (!media)
      return media.error().message();
    auto signal = halvo::records::sign_call_signal(
        own.public_key, own.signing_key,
        halvo::records::CallSignalOffer{call_id, sdp,
                                        halvo::core::Bytes(media->begin(), media->end()), 1});
    auto [sender, slot] =
        halvo::core::make_reply_slot<halvo::core::Result<halvo::records::CallSignalAck>>();
    if (!node_->post(p2p::SendCallSignal{std::move(sender), {}, std::move(signal), *peer}))
      return "node stopped";
    auto answer = slot.wait_for(std::chrono::seconds(15));
    std::string outcome;
    if (!answer) {
      (void)node_->post(p2p::CancelCallSignals{call_id});
      outcome = "no acknowledgement";
    } else if (!*answer) {
      outcome = (*answer).error().message();
    } else {
      outcome = (*answer)->accepted ? "accepted" : "refused";
    }
    say("call-offer " + call_id.to_string() + " " + outcome);
    return std::nullopt;
  }

  std::optional<std::string> ui_event(const std::vector<std::string>& args) {
    if (args.size() < 2)
      return "usage: ui-event NAME TEXT [ms]";
    std::optional<std::string> payload;
    auto match = [&] {
      for (const auto& [name, body] : seen_->all_ui_events) {
        if (name == args[0] && body.find(args[1]) != std::string::npos) {
          payload = body;
          return true;
        }
      }
      return false;
    };
    if (!seen_->wait(limit_arg(args, 2, 20000ms), match))
      return "the node raised no such event";
    say("ui-event " + args[0] + " " + *payload);
    return std::nullopt;
  }

  std::optional<std::string> messages() {
    auto rows = halvo::test::message_rows(profile_);
    if (!rows)
      return rows.error().message();
    for (const auto& row : *rows)
      say("message " + row);
    return std::nullopt;
  }

  std::optional<std::string> stop() {
    const auto before = std::chrono::steady_clock::now();
    if (!node_->stop(5s))
      return "the node did not stop within 5 s";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    say("stopped " + std::to_string(took.count()) + "ms");
    return std::nullopt;
  }

  fs::path profile_;
  std::optional<halvo::storage::Storage> send_db_;  // opened by the first message stored
  std::optional<std::chrono::milliseconds> mdns_query_;
  std::optional<std::string> password_;
  std::shared_ptr<UnlockedProfile> unlocked_;
  struct Contact {
    std::string id;
    std::string account_key;
    std::string chat_id;
  };
  std::map<std::string, Contact> contacts_;  // by peer id text
  std::shared_ptr<Observed> seen_ = std::make_shared<Observed>();
  std::shared_ptr<StrandHooks> strand_hooks_ = std::make_shared<StrandHooks>();
  std::shared_ptr<p2p::P2pRuntime> node_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> profile;
  std::optional<std::chrono::milliseconds> mdns_query;
  std::optional<std::string> password;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--profile" && i + 1 < argc)
      profile = argv[++i];
    else if (arg == "--mdns" && i + 1 < argc)
      mdns_query = std::chrono::milliseconds(std::atoll(argv[++i]));
    else if (arg == "--unlock" && i + 1 < argc)
      password = argv[++i];
  }
  if (!profile) {
    std::fprintf(stderr, "usage: node_driver --profile DIR [--mdns QUERY_MS]\n");
    return 2;
  }
  halvo::test::log_to_stderr();

  // The program checkpoints its databases' logs on its blocking pool, not inside the commits;
  // the driver does the same, so that what runs over it (the delivery benchmarks) sees the
  // program's commit path.
  boost::asio::thread_pool checkpoint_pool(1);
  using Job = halvo::storage::WalCheckpointer::Job;
  auto checkpointer = std::make_shared<halvo::storage::WalCheckpointer>(
      [&checkpoint_pool](Job job) { boost::asio::post(checkpoint_pool, std::move(job)); },
      [&checkpoint_pool](std::chrono::steady_clock::duration delay, Job job) {
        auto timer = std::make_shared<boost::asio::steady_timer>(checkpoint_pool, delay);
        timer->async_wait([timer, job = std::move(job)](const boost::system::error_code& ec) {
          if (!ec)
            job();
        });
      },
      halvo::core::SystemClock::instance());
  halvo::storage::install_wal_checkpointer(checkpointer);

  bool ok = false;
  {
    Driver driver(*profile, mdns_query, std::move(password));
    if (driver.open_store()) {
      driver.start();
      ok = halvo::test::answer_commands(
          std::cin, [&](const std::string& command, const std::vector<std::string>& args,
                        bool& quit) { return driver.run(command, args, quit); });
      driver.stop_node();
    }
  }
  // As the program does at its end: the idle check still waiting is dropped, jobs running end.
  halvo::storage::uninstall_wal_checkpointer(checkpointer.get());
  checkpoint_pool.stop();
  checkpoint_pool.join();
  // What the delivery benchmarks read beside their timings: how often the logs were checkpointed.
  std::fprintf(stderr, "bench checkpoints passes=%llu restarts=%llu full=%llu\n",
               static_cast<unsigned long long>(checkpointer->passive_runs()),
               static_cast<unsigned long long>(checkpointer->restart_runs()),
               static_cast<unsigned long long>(checkpointer->full_runs()));
  return ok ? 0 : 1;
}
