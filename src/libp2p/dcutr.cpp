#include "libp2p/dcutr.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "core/log.h"
#include "core/try.h"
#include "libp2p/clock_timer.h"
#include "libp2p/quic/quic_transport.h"
#include "libp2p/swarm_state.h"
#include "libp2p/tcp_transport.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::dcutr"};

// The gaps between hole-punch datagrams to one QUIC address, drawn at random in between.
constexpr int kPunchPacketGapMin = 10;
constexpr int kPunchPacketGapMax = 200;

// The port of this node's TCP listener for the address family of `target`.
// The endpoint of a TCP listener of the target's family, as the listener is bound: a punch
// leaves from the listener's own address and port. Bound to all addresses when the listener is
// (its socket then conflicts only with what the listener's does), and to the listener's one
// address when it has one, so that another program's socket on another address that happens to
// have the same port cannot refuse the punch its bind.
std::optional<asio::ip::tcp::endpoint> listen_endpoint_for(const std::vector<Multiaddr>& bound,
                                                           const TcpEndpoint& target) {
  for (const auto& addr : bound) {
    auto endpoint = tcp_endpoint_of(addr.without_trailing_peer_id());
    if (endpoint && endpoint->endpoint.address().is_v4() == target.endpoint.address().is_v4())
      return endpoint->endpoint;
  }
  return std::nullopt;
}

// The IP of an address as the first component of a multiaddr (/ip4 or /ip6), or nothing.
std::optional<Component> ip_of(const Multiaddr& address) {
  auto parts = address.components();
  if (parts.empty() || (parts[0].protocol != Protocol::Ip4 && parts[0].protocol != Protocol::Ip6))
    return std::nullopt;
  return parts[0];
}

// Each observed address (unless nothing listens on its transport), followed by its IP with the
// port of each TCP and QUIC listener of its family that it does not name yet. A peer that saw this
// node over one transport (the relay is often reached over TCP) saw the IP the other transport's
// packets leave from too, and the NAT keeps a listen port as the observed candidates already
// assume; without this a node whose relay connection is TCP would offer no QUIC address to punch
// to.
std::vector<Multiaddr> with_each_listen_port(const std::vector<Multiaddr>& observed,
                                             const std::vector<Multiaddr>& listening) {
  std::vector<Multiaddr> out;
  // Compared without a /p2p suffix: a peer dialling the same address twice races itself.
  auto add = [&out](Multiaddr address) {
    const Multiaddr bare = address.without_trailing_peer_id();
    if (std::none_of(out.begin(), out.end(),
                     [&](const Multiaddr& a) { return a.without_trailing_peer_id() == bare; }))
      out.push_back(std::move(address));
  };
  for (const auto& seen : observed) {
    const Multiaddr bare = seen.without_trailing_peer_id();
    const auto ip = ip_of(bare);
    const bool tcp = tcp_endpoint_of(bare).has_value();
    // Only a plain TCP or QUIC address says where this node's own packets come from (a circuit
    // address names the relay's IP).
    if (!ip || (!tcp && !quic_endpoint_of(bare))) {
      add(seen);
      continue;
    }
    // Seen on a transport no listener of this family has (the port an outbound connection left
    // from): nothing accepts there, and a peer that tries it first may spend its punch on it.
    const bool listened = std::any_of(listening.begin(), listening.end(), [&](const auto& own) {
      const auto own_ip = ip_of(own);
      return own_ip && own_ip->protocol == ip->protocol &&
             (tcp ? tcp_endpoint_of(own).has_value() : quic_endpoint_of(own).has_value());
    });
    if (listened)
      add(seen);
    for (const auto& own : listening) {
      const auto own_ip = ip_of(own);
      if (!own_ip || own_ip->protocol != ip->protocol)
        continue;
      auto parts = own.components();
      if (!tcp_endpoint_of(own) && !quic_endpoint_of(own))
        continue;
      parts[0] = *ip;
      add(Multiaddr::from_components(parts));
    }
  }
  return out;
}

}  // namespace

bool is_relayed(const ConnectedPoint& endpoint) {
  return endpoint.address.contains(Protocol::P2pCircuit) ||
         endpoint.send_back_address.contains(Protocol::P2pCircuit);
}

// One punch dial, shared by punch() and the coroutine that runs it.
struct Dcutr::PunchDial {
  Multiaddr address;
  std::optional<Expected<std::shared_ptr<Connection>>> result;
  bool taken = false;      // punch() has looked at its result
  bool abandoned = false;  // the upgrade ended without it
};

Dcutr::Dcutr(Swarm& swarm, DcutrConfig config)
    : SwarmBehaviour(swarm), config_(std::move(config)), changed_(swarm.executor()) {}

void Dcutr::add_protocols(std::vector<std::string>& out) const {
  if (config_.enabled)
    out.emplace_back(kDcutrProtocol);
}

bool Dcutr::serves(std::string_view protocol) const {
  return config_.enabled && protocol == kDcutrProtocol;
}

void Dcutr::on_connection_established(const std::shared_ptr<SwarmConnection>& connection) {
  if (!is_relayed(connection->endpoint)) {
    changed_.notify();  // it may end an upgrade with this peer
    return;
  }
  // The peer that was reached through the relay starts the upgrade; the dialling peer answers.
  if (!config_.enabled || connection->endpoint.is_dialer())
    return;
  if (direct_connection(connection->peer) || upgrading_.contains(connection->peer))
    return;
  upgrading_.insert(connection->peer);
  spawn(initiate(connection), "dcutr initiator");
}

void Dcutr::on_close() {
  changed_.notify();
}

std::vector<Multiaddr> Dcutr::own_addresses() const {
  std::vector<Multiaddr> listening;
  for (auto& addr : swarm().listen_addresses())
    listening.push_back(addr.without_trailing_peer_id());
  std::vector<Multiaddr> out =
      with_each_listen_port(swarm().external_address_candidates(), listening);
  out.insert(out.end(), listening.begin(), listening.end());
  return hole_punch_addresses(out);
}

std::optional<ConnectionId> Dcutr::direct_connection(const PeerId& peer) const {
  for (const ConnectionId id : swarm().connections_to(peer)) {
    auto state = connection_state(id);
    if (state && !state->closing && !is_relayed(state->endpoint))
      return id;
  }
  return std::nullopt;
}

void Dcutr::report(const PeerId& peer, std::variant<ConnectionId, Error> result) {
  if (const auto* error = std::get_if<Error>(&result)) {
    log_debug(kLog, "hole punch failed", {{"peer", peer.to_string()}, {"err", error->message()}});
  } else {
    log_debug(kLog, "hole punch succeeded",
              {{"peer", peer.to_string()}, {"connection", std::get<ConnectionId>(result)}});
  }
  emit(DcutrEvent{peer, std::move(result)});
}

Task<void> Dcutr::initiate(std::shared_ptr<SwarmConnection> relayed) {
  const PeerId peer = relayed->peer;
  auto result = co_await run_initiator(std::move(relayed));
  upgrading_.erase(peer);
  report(peer, std::move(result));
}

Task<std::variant<ConnectionId, Error>> Dcutr::run_initiator(
    std::shared_ptr<SwarmConnection> relayed) {
  const PeerId peer = relayed->peer;
  const std::vector<std::string> protocols{std::string(kDcutrProtocol)};
  ++relayed->negotiating;
  auto opened = co_await relayed->conn->open_stream(protocols);
  --relayed->negotiating;
  if (!opened)
    co_return opened.error().with_context("hole-punch stream");
  auto stream = std::move(opened->stream);
  HolePunchInitiator machine;
  std::optional<Error> last;
  std::optional<Error> dial_error;
  while (machine.can_attempt()) {
    if (auto existing = direct_connection(peer)) {
      stream->reset();
      co_return *existing;
    }
    auto exchanged = co_await initiator_attempt(*stream, machine, peer);
    // A broken exchange ends the upgrade; only a failed dial is worth another attempt.
    if (!exchanged) {
      last = exchanged.error();
      break;
    }
    if (*exchanged) {
      (void)co_await stream->close_write();
      co_return **exchanged;
    }
    dial_error = exchanged->error();
  }
  if (last)
    stream->reset();
  else
    (void)co_await stream->close_write();  // the exchange went well; the dials did not
  if (auto existing = direct_connection(peer))
    co_return *existing;
  const Error error = last.value_or(dial_error.value_or(Error(ErrorKind::Timeout, "no dial")));
  co_return Error(error.kind(), fmt::format("hole punch failed after {} attempts: {}",
                                            machine.attempts(), error.message()));
}

Task<Expected<Expected<ConnectionId>>> Dcutr::initiator_attempt(ByteStream& stream,
                                                                HolePunchInitiator& machine,
                                                                const PeerId& peer) {
  const HolePunchMessage connect = machine.begin_attempt(clock().monotonic_now(), own_addresses());
  HALVO_CO_TRY(co_await write_hole_punch(stream, connect));
  HALVO_CO_TRY_ASSIGN(const HolePunchMessage answer, co_await read_hole_punch(stream));
  HALVO_CO_TRY_ASSIGN(HolePunchPlan plan, machine.on_answer(clock().monotonic_now(), answer));
  HALVO_CO_TRY(co_await write_hole_punch(stream, plan.sync));
  // The SYNC reaches the peer half a round trip from now, and the peer dials on reading it.
  ClockTimer timer(swarm().executor(), clock());
  timer.expires_at(plan.dial_at);
  (void)co_await timer.wait();
  // This side was reached through the relay: its dial takes the listening end of whatever
  // forms, as the peer (which dialled the relayed connection) takes the dialling end.
  Expected<ConnectionId> punched = co_await punch(peer, std::move(plan.addresses), true);
  co_return punched;
}

Task<void> Dcutr::serve(std::shared_ptr<SwarmConnection> connection, NegotiatedStream stream) {
  const PeerId peer = connection->peer;
  HolePunchResponder machine;
  std::optional<Error> last;
  for (;;) {
    auto message = co_await read_hole_punch(*stream.stream);
    if (!message) {
      // The initiator ends the stream when it is done, successful or not; what went wrong
      // before that (a failed dial) is the better reason.
      const ErrorKind kind = message.error().kind();
      if (machine.attempts() == 0 && kind == ErrorKind::ConnectionClosed) {
        stream.stream->reset();
        co_return;  // the peer opened the stream and went away: no upgrade was asked for
      }
      if (!last || (kind != ErrorKind::ConnectionClosed && kind != ErrorKind::StreamReset))
        last = message.error();
      break;
    }
    if (message->type == HolePunchType::Connect) {
      auto answer = machine.on_connect(*message, own_addresses());
      if (!answer) {
        last = answer.error();
        break;
      }
      auto written = co_await write_hole_punch(*stream.stream, *answer);
      if (!written) {
        last = written.error();
        break;
      }
      continue;
    }
    auto addresses = machine.on_sync(*message);
    if (!addresses) {
      last = addresses.error();
      break;
    }
    auto punched = co_await punch(peer, std::move(*addresses), false);
    if (punched) {
      stream.stream->reset();
      report(peer, *punched);
      co_return;
    }
    last = punched.error();
  }
  stream.stream->reset();
  if (auto existing = direct_connection(peer)) {
    report(peer, *existing);
    co_return;
  }
  report(peer, last.value_or(Error(ErrorKind::ConnectionClosed,
                                   "peer ended the hole punch without a direct connection")));
}

Task<Expected<ConnectionId>> Dcutr::punch(PeerId peer, std::vector<Multiaddr> addresses,
                                          bool as_listener) {
  if (auto existing = direct_connection(peer))
    co_return *existing;
  if (swarm_closed())
    co_return fail(ErrorKind::ConnectionClosed, "swarm closed");
  // Every address at once: the peer dials (or sends) to each of ours at the same moment, so
  // whichever pair of paths its NAT and ours let through meets.
  std::vector<std::shared_ptr<PunchDial>> dials;
  for (const auto& address : addresses) {
    auto dial = std::make_shared<PunchDial>();
    dial->address = address;
    dials.push_back(dial);
    spawn(run_punch_dial(dial, address, peer, as_listener), "dcutr dial");
  }
  // Ends the dials this punch no longer waits for. One still running closes its connection when
  // it ends (run_punch_dial); one that connected while another was being taken is closed here.
  auto abandon = [this, &dials] {
    for (auto& dial : dials) {
      dial->abandoned = true;
      if (dial->result && !dial->taken && *dial->result) {
        dial->taken = true;
        spawn(close_unused(std::move(**dial->result)), "dcutr close");
      }
    }
  };
  std::optional<Error> last;
  std::size_t settled = 0;
  while (settled < dials.size()) {
    if (auto existing = direct_connection(peer)) {
      abandon();
      co_return *existing;
    }
    if (swarm_closed()) {
      abandon();
      co_return fail(ErrorKind::ConnectionClosed, "swarm closed");
    }
    auto ended = std::find_if(dials.begin(), dials.end(),
                              [](const auto& dial) { return dial->result && !dial->taken; });
    if (ended == dials.end()) {
      if (!co_await changed_.wait()) {
        abandon();
        co_return fail(ErrorKind::ConnectionClosed, "hole punch cancelled");
      }
      continue;
    }
    auto dial = *ended;
    dial->taken = true;
    ++settled;
    auto dialled = std::move(*dial->result);
    if (!dialled) {
      last = dialled.error();
      continue;
    }
    auto connection = std::move(*dialled);
    std::optional<Error> refused;
    if (swarm_closed())
      refused = Error(ErrorKind::ConnectionClosed, "swarm closed");
    else
      refused = limits().deny_established(
          peer, as_listener ? ConnectionDirection::Inbound : ConnectionDirection::Outbound);
    if (refused) {
      co_await connection->close();
      last = *refused;
      continue;
    }
    abandon();
    const ConnectionId id = next_connection_id();
    const Multiaddr remote = dial->address.without_trailing_peer_id();
    ConnectedPoint endpoint =
        as_listener
            ? ConnectedPoint{ConnectedPoint::Role::Listener, connection->local_address(), remote}
            : ConnectedPoint{ConnectedPoint::Role::Dialer, remote, {}};
    establish(std::move(connection), id, std::move(endpoint));
    co_return id;
  }
  if (auto existing = direct_connection(peer))
    co_return *existing;
  co_return std::unexpected(last.value_or(Error(ErrorKind::NotAvailable, "nothing to dial")));
}

Task<void> Dcutr::close_unused(std::shared_ptr<Connection> connection) {
  co_await connection->close();
}

Task<void> Dcutr::run_punch_dial(std::shared_ptr<PunchDial> dial, Multiaddr address, PeerId peer,
                                 bool as_listener) {
  Expected<std::shared_ptr<Connection>> dialled =
      fail(ErrorKind::NotAvailable, "no hole-punch dial");
  if (!config_.dialer && as_listener && address.contains(Protocol::QuicV1))
    dialled = co_await send_punch_packets(*dial, address);
  else
    dialled = co_await dial_one(address, peer, as_listener);
  log_debug(kLog, "hole-punch dial ended",
            {{"address", address.to_string()},
             {"err", dialled ? std::string() : dialled.error().message()}});
  if (dial->abandoned) {
    // The upgrade ended on another connection meanwhile; this one is not needed.
    if (dialled)
      co_await (*dialled)->close();
    co_return;
  }
  dial->result = std::move(dialled);
  changed_.notify();
}

Task<Expected<std::shared_ptr<Connection>>> Dcutr::send_punch_packets(const PunchDial& dial,
                                                                      Multiaddr address) {
  // QUIC has no simultaneous open: the peer dials as the client from its listener's socket, and
  // this side's random datagrams from its own listener's socket open the NAT mapping that the
  // peer's Initial packets (sent again on their loss timer) then come in through. The
  // connection arrives as an inbound one on the listener, which ends the punch.
  const auto started = clock().monotonic_now();
  const auto bound = swarm().config().quic ? swarm().config().quic->handshake_timeout
                                           : std::chrono::milliseconds(5000);
  std::minstd_rand gaps(std::random_device{}());
  std::uniform_int_distribution<int> gap_ms(kPunchPacketGapMin, kPunchPacketGapMax);
  ClockTimer timer(swarm().executor(), clock());
  while (!dial.abandoned && !swarm_closed()) {
    HALVO_CO_TRY(send_quic_punch_packet(address));
    if (clock().monotonic_now() - started >= bound)
      break;
    timer.expires_after(std::chrono::milliseconds(gap_ms(gaps)));
    (void)co_await timer.wait();
  }
  co_return fail(ErrorKind::Timeout, fmt::format("no QUIC connection came from {} while punching",
                                                 address.to_string()));
}

Task<Expected<std::shared_ptr<Connection>>> Dcutr::dial_one(const Multiaddr& address,
                                                            const PeerId& peer, bool as_listener) {
  if (config_.dialer)
    co_return co_await config_.dialer(address, peer, as_listener);
  if (address.contains(Protocol::QuicV1))
    co_return co_await dial_quic_from_listener(address, peer);
  HALVO_CO_TRY_ASSIGN(const TcpEndpoint target,
                      tcp_endpoint_of(address.without_trailing_peer_id()));
  const auto local = listen_endpoint_for(swarm().bound_listen_addresses(), target);
  if (!local)
    co_return fail(ErrorKind::Unsupported,
                   fmt::format("no TCP listen port to punch to {} from", address.to_string()));
  co_return co_await dial_tcp_from_listen_port(
      swarm().executor(), address.without_trailing_peer_id(), *local, as_listener,
      swarm().identity(), peer, swarm().config().upgrade);
}

}  // namespace halvo::libp2p
