#include "p2p/webrtc/turn_credentials_fetch.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/request_response.h"
#include "libp2p/swarm.h"
#include "p2p/base/own_protocols.h"
#include "p2p/link/signed_helper_request.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};
using Response = records::TurnCredentialsResponse;

core::Result<Response> granted_or_rejected(Response response) {
  if (!response.accepted) {
    return core::fail(core::AppError::internal("turn credentials rejected: " +
                                               response.reason.value_or("rejected")));
  }
  return response;
}

std::optional<std::uint64_t> tcp_port(const address::Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.protocol == address::Protocol::Tcp) {
      return c.number();
    }
  }
  return std::nullopt;
}

// One exchange on the throw-away endpoint; `out` is set once it ends.
libp2p::Task<void> direct_exchange(std::shared_ptr<libp2p::Swarm> swarm, address::PeerId helper,
                                   std::vector<address::Multiaddr> addrs, core::Bytes request,
                                   std::optional<core::Result<Response>>& out) {
  using E = libp2p::RequestResponseEvent;
  std::optional<OwnProtocol> row;
  for (const auto& own : own_protocols()) {
    if (own.member == "turn_credentials") {
      row = own;
    }
  }
  if (!row) {
    out = core::fail(core::AppError::internal("turn credentials protocol missing"));
    co_return;
  }
  const auto behaviour = swarm->request_response().add(request_response_config(*row));
  const auto id =
      swarm->request_response().send_request(behaviour, helper, std::move(request), addrs);
  while (!out) {
    libp2p::SwarmEvent event = co_await swarm->next_event();
    if (auto* established = std::get_if<libp2p::ConnectionEstablished>(&event)) {
      if (established->peer == helper) {
        log_debug(kLog, "direct TURN credentials connection established",
                  {{"endpoint", helper.to_string()}});
      }
      continue;
    }
    auto* rr = std::get_if<E>(&event);
    if (rr == nullptr || rr->behaviour != behaviour) {
      continue;
    }
    if (auto* inbound = std::get_if<E::Request>(&rr->message)) {
      // This endpoint issues nothing.
      Response refusal;
      refusal.reason = "client_does_not_issue_turn_credentials";
      (void)swarm->request_response().send_response(inbound->channel, refusal.to_cbor());
    } else if (auto* failed = std::get_if<E::InboundFailed>(&rr->message)) {
      log_debug(kLog, "direct TURN credentials inbound failure",
                {{"error", failed->failure.display()}});
    } else if (auto* answer = std::get_if<E::Response>(&rr->message);
               answer != nullptr && answer->request_id == id) {
      auto decoded = Response::from_cbor(answer->response);
      if (!decoded) {
        out = core::fail(core::AppError::internal(decoded.error().message()));
      } else {
        out = std::move(*decoded);
      }
    } else if (auto* lost = std::get_if<E::OutboundFailed>(&rr->message);
               lost != nullptr && lost->request_id == id) {
      out = core::fail(core::AppError::internal(lost->failure.display()));
    }
  }
}

}  // namespace

core::Result<Response> fetch_turn_answer_at(const std::string& url,
                                            const records::TurnCredentialsRequest& request,
                                            const HttpsSettings& settings) {
  HALVO_TRY_ASSIGN(auto answer, https_post_json(url, request.to_json(), settings));
  auto decoded = Response::from_json(answer.body);
  if (!decoded) {
    return core::fail(core::AppError::internal(decoded.error().message()));
  }
  return std::move(*decoded);
}

core::Result<Response> fetch_turn_credentials_at(const std::string& url,
                                                 const records::TurnCredentialsRequest& request,
                                                 const HttpsSettings& settings) {
  HALVO_TRY_ASSIGN(auto answer, fetch_turn_answer_at(url, request, settings));
  return granted_or_rejected(std::move(answer));
}

core::Result<Response> fetch_turn_answer(const std::vector<address::Multiaddr>& addrs,
                                         const records::TurnCredentialsRequest& request,
                                         const HttpsSettings& settings) {
  auto url = helper_https_url(addrs, kTurnCredentialsPath);
  if (!url) {
    return core::fail(core::AppError(core::AppErrorKind::PeerNotReachable));
  }
  return fetch_turn_answer_at(*url, request, settings);
}

core::Result<Response> fetch_turn_credentials(const std::vector<address::Multiaddr>& addrs,
                                              const records::TurnCredentialsRequest& request,
                                              const HttpsSettings& settings) {
  HALVO_TRY_ASSIGN(auto answer, fetch_turn_answer(addrs, request, settings));
  return granted_or_rejected(std::move(answer));
}

std::vector<address::Multiaddr> turn_dial_addresses(const std::vector<address::Multiaddr>& addrs) {
  std::vector<address::Multiaddr> tls;
  std::vector<address::Multiaddr> port_443;
  std::vector<address::Multiaddr> rest;
  for (const auto& addr : addrs) {
    const auto port = tcp_port(addr);
    if (!port) {
      continue;
    }
    if (is_websocket_tls_address(addr)) {
      tls.push_back(addr);
    } else if (*port == 443u) {
      port_443.push_back(addr);
    } else {
      rest.push_back(addr);
    }
  }
  // The less preferred addresses stay behind the preferred ones: a helper whose TLS endpoint is
  // down is still reached on its plain TCP address.
  tls.insert(tls.end(), port_443.begin(), port_443.end());
  tls.insert(tls.end(), rest.begin(), rest.end());
  return tls;
}

core::Result<Response> request_turn_answer_direct_blocking(
    const address::PeerId& helper, const std::vector<address::Multiaddr>& addrs,
    const records::TurnCredentialsRequest& request, std::chrono::milliseconds limit) {
  auto dial = turn_dial_addresses(addrs);
  if (dial.empty()) {
    return core::fail(core::AppError(core::AppErrorKind::PeerNotReachable));
  }
  boost::asio::io_context io;
  boost::asio::thread_pool resolver(1);  // DNS names in the helper's addresses
  libp2p::SwarmConfig config;
  config.watch_interface_addresses = false;
  config.blocking_pool = &resolver;
  config.identify.protocol_version = "/halvo/turn-credential-probe/1.0";
  config.quic.reset();  // this short-lived swarm dials over TCP and WebSocket only
  auto swarm = libp2p::Swarm::create(io, libp2p::Keypair::generate(), config);
  std::optional<core::Result<Response>> out;
  core::spawn_logged(swarm->executor(),
                     direct_exchange(swarm, helper, std::move(dial), request.to_cbor(), out), kLog,
                     "direct turn credentials exchange");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < deadline && !io.stopped()) {
    io.run_one_until(deadline);
  }
  // Taken before the endpoint closes: closing fails the request still in flight.
  std::optional<core::Result<Response>> result = std::move(out);
  boost::asio::post(swarm->executor(), [swarm] { swarm->close(); });
  io.run_for(std::chrono::milliseconds(50));
  io.stop();
  resolver.join();
  if (!result) {
    return core::fail(core::AppError::internal("direct TURN credentials request timed out"));
  }
  return std::move(*result);
}

core::Result<Response> request_turn_credentials_direct_blocking(
    const address::PeerId& helper, const std::vector<address::Multiaddr>& addrs,
    const records::TurnCredentialsRequest& request, std::chrono::milliseconds limit) {
  HALVO_TRY_ASSIGN(auto answer, request_turn_answer_direct_blocking(helper, addrs, request, limit));
  return granted_or_rejected(std::move(answer));
}

std::variant<Response, std::string> ask_turn_node_with(const TurnAskSteps& steps,
                                                       const TurnAskParty& party,
                                                       const address::PeerId& helper) {
  auto https = steps.https();
  if (https) {
    return std::move(*https);  // an answer, granted or refused: the node has spoken
  }
  const std::string other = party.other.to_string();
  if (party.inbound) {
    log_debug(kLog, "inbound webrtc answer HTTPS TURN credentials failed; trying direct probe",
              {{"offer_sender_peer_id", other},
               {"turn_peer_id", helper.to_string()},
               {"https_err", https.error().message()}});
  } else {
    log_debug(kLog, "webrtc HTTPS TURN credentials failed; trying direct probe",
              {{"target_peer_id", other},
               {"turn_peer_id", helper.to_string()},
               {"https_err", https.error().message()}});
  }
  auto direct = steps.direct();
  if (direct) {
    return std::move(*direct);
  }
  return direct.error().message();
}

std::variant<Response, std::string> ask_turn_node(const address::PeerId& helper,
                                                  const std::vector<address::Multiaddr>& addrs,
                                                  const records::TurnCredentialsRequest& request,
                                                  const HttpsSettings& settings,
                                                  const TurnAskParty& party) {
  HttpsSettings limited = settings;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kTurnCredentialsLimit);
  limited.total_timeout = std::min(limited.total_timeout, limit);
  limited.connect_timeout = std::min(limited.connect_timeout, limit);
  TurnAskSteps steps{
      [&] { return fetch_turn_answer(addrs, request, limited); },
      [&] { return request_turn_answer_direct_blocking(helper, addrs, request, limit); }};
  return ask_turn_node_with(steps, party, helper);
}

}  // namespace halvo::p2p
