// The catalogue exchange between two real swarms on loopback: this node's catalogue requests
// are answered with the peer's catalogue (or the right error for each kind of answer), and an
// inbound request is answered with this node's own signed catalogue.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "codec/cbor_reader.h"
#include "libp2p/request_response.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/federation/catalog_exchange.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/node/protocol_events.h"
#include "records/bootstrap_catalog_wire.h"
#include "records/catalog_checks.h"

namespace halvo::p2p {
namespace {

using core::AppErrorKind;
using testing::ask;
using testing::Asked;
using CatalogAnswer = core::Result<records::SignedCatalog>;

class CatalogExchange : public testing::DispatchHarness {
 protected:
  records::SignedCatalog remote_catalog() {
    records::BootstrapCatalog catalog{"halvo_bootstrap_catalog",
                                      1,
                                      "2026-03-01T10:00:00Z",
                                      remote_->local_peer_id().to_string(),
                                      std::nullopt,
                                      {}};
    return records::SignedCatalog{std::move(catalog), std::nullopt, std::nullopt};
  }
  // Answers every request the remote received with `response`, keeping what it received.
  void answer_remote(const core::Bytes& response) {
    for (auto& event : take_remote_events()) {
      auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      if (rr == nullptr) {
        continue;
      }
      if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&rr->message)) {
        remote_received_.push_back(request->request);
        EXPECT_TRUE(remote_->request_response().send_response(request->channel, response));
      }
    }
  }
  // Connects to the remote unless connected, and waits until the remote sees the connection.
  void meet_remote() {
    if (!swarm_->is_connected(remote_->local_peer_id()))
      connect_remote();
    ASSERT_TRUE(run_until([&] {
      (void)take_remote_events();
      return remote_->is_connected(keypair_.peer_id());
    }));
  }
  // Runs the fresh-connection step for the remote to its end.
  void on_remote_connection() {
    bool done = false;
    boost::asio::co_spawn(swarm_->executor(),
                          request_catalog_on_connection(*ctx_, remote_->local_peer_id()),
                          [&done](std::exception_ptr error) {
                            EXPECT_FALSE(error);
                            done = true;
                          });
    ASSERT_TRUE(run_until([&] { return done; }));
  }
  // The catalogue requests the remote has received so far, after a moment for more to arrive.
  std::size_t remote_requests(const core::Bytes& response) {
    for (int i = 0; i < 20; ++i) {
      pump();
      answer_remote(response);
    }
    return remote_received_.size();
  }
  // Hands this node's request-response events to the protocol handlers until none is left.
  void handle_own_events() {
    for (int i = 0; i < 20; ++i) {
      pump();
      for (auto& event : take_events()) {
        if (auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event)) {
          boost::asio::co_spawn(swarm_->executor(), handle_protocol_event(*ctx_, std::move(*rr)),
                                [](std::exception_ptr error) { EXPECT_FALSE(error); });
        }
      }
    }
  }
  std::vector<core::Bytes> remote_received_;
};

core::Bytes encoded(const records::BootstrapCatalogResponse& response) {
  core::Bytes out;
  response.serialize_cbor(out);
  return out;
}

struct AnswerCase {
  std::string name;
  std::function<core::Bytes(const std::string& catalog_json)> response;
  std::optional<AppErrorKind> error;  // none: the catalogue comes back
  std::string text;                   // part of the error's display text
};

class CatalogAnswers : public CatalogExchange, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CatalogAnswers, RequesterGetsTheCatalogueOrTheError) {
  add_remote();
  connect_remote();
  const PeerId peer = remote_->local_peer_id();
  auto asked = ask<CatalogAnswer>();
  const auto request = records::BootstrapCatalogRequest::make("2026-03-01T10:00:00Z");
  // The catalogue request needs a dialable candidate even over an open connection (the
  // loopback address of the connection is not one).
  dispatch(RequestBootstrapCatalog{
      std::move(asked.sender), {*Multiaddr::parse(silent_address())}, request, peer});
  const auto expected = remote_catalog();
  const auto response = GetParam().response(expected.serialize());
  std::optional<CatalogAnswer> answer;
  ASSERT_TRUE(run_until([&] {
    answer_remote(response);
    complete_requests(take_events());
    if (auto got = asked.slot.try_take()) {
      answer = std::move(*got);
    }
    return answer.has_value();
  }));
  // What the peer received is the request record itself.
  ASSERT_EQ(remote_received_.size(), 1u);
  codec::CborReader reader(remote_received_[0]);
  auto sent = records::BootstrapCatalogRequest::deserialize_cbor(reader);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, request);

  if (!GetParam().error) {
    ASSERT_TRUE(answer->has_value()) << answer->error().message();
    EXPECT_EQ(**answer, expected);
    return;
  }
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind(), *GetParam().error);
  EXPECT_NE(answer->error().message().find(GetParam().text), std::string::npos)
      << answer->error().message();
}

records::BootstrapCatalogResponse with_status(std::string status, std::optional<std::string> reason,
                                              std::optional<std::string> json) {
  return {"halvo-p2pmsg/1.3", "r", std::move(status), std::move(reason), std::move(json), "c"};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogAnswers,
    ::testing::Values(
        AnswerCase{
            "ok",
            [](const std::string& json) { return encoded(with_status("ok", std::nullopt, json)); },
            std::nullopt, ""},
        AnswerCase{"upper_case_ok_is_a_refusal",
                   [](const std::string& json) { return encoded(with_status("OK", "busy", json)); },
                   AppErrorKind::Internal, "busy"},
        AnswerCase{"rejected_without_reason",
                   [](const std::string&) {
                     return encoded(with_status("rejected", std::nullopt, std::nullopt));
                   },
                   AppErrorKind::Internal, "rejected"},
        AnswerCase{"ok_without_catalogue",
                   [](const std::string&) {
                     return encoded(with_status("ok", std::nullopt, std::nullopt));
                   },
                   AppErrorKind::InvalidBootstrapCatalog, ""},
        AnswerCase{"ok_with_unreadable_catalogue",
                   [](const std::string&) {
                     return encoded(with_status("ok", std::nullopt, "{\"x\":1}"));
                   },
                   AppErrorKind::InvalidBootstrapCatalog, ""},
        AnswerCase{"not_a_response",
                   [](const std::string&) {
                     return core::Bytes{0x62, 'o', 'k'};
                   },
                   AppErrorKind::Internal, "cbor decode failed: "}),
    [](const auto& row) { return row.param.name; });

TEST_F(CatalogExchange, InboundRequestIsAnsweredWithTheSignedCatalogue) {
  for (int n = 1; n <= 3; ++n) {
    const PeerId helper = testing::test_peer(n);
    add_bootstrap("b" + std::to_string(n), helper,
                  {"/ip4/203.0.113.1/tcp/4001/p2p/" + helper.to_string()});
  }
  add_remote();
  connect_remote();
  auto behaviour = own_behaviour(*remote_, kCatalogMember);
  ASSERT_TRUE(behaviour);
  core::Bytes request;
  auto asked = records::BootstrapCatalogRequest::make("2026-03-01T10:00:00Z");
  asked.max_records = 2;
  asked.serialize_cbor(request);
  // The remote sends only once it sees the connection too, so that it does not try a dial.
  ASSERT_TRUE(run_until([&] {
    (void)take_remote_events();
    return remote_->is_connected(keypair_.peer_id());
  }));
  remote_->request_response().send_request(*behaviour, keypair_.peer_id(), request);

  std::optional<core::Bytes> response;
  ASSERT_TRUE(run_until([&] {
    for (auto& event : take_events()) {
      if (auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event)) {
        boost::asio::co_spawn(swarm_->executor(), handle_protocol_event(*ctx_, std::move(*rr)),
                              [](std::exception_ptr error) { EXPECT_FALSE(error); });
      }
    }
    for (auto& event : take_remote_events()) {
      auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      if (rr == nullptr) {
        continue;
      }
      if (auto* got = std::get_if<libp2p::RequestResponseEvent::Response>(&rr->message)) {
        response = got->response;
      }
    }
    return response.has_value();
  }));
  codec::CborReader reader(*response);
  auto decoded = records::BootstrapCatalogResponse::deserialize_cbor(reader);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->status, "ok");
  EXPECT_EQ(decoded->request_id, asked.request_id);
  auto catalog = parse_signed_catalog(*decoded->signed_catalog_json);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->catalog.source_peer_id, keypair_.peer_id().to_string());
  EXPECT_TRUE(catalog->is_signed());
  EXPECT_TRUE(records::verify_signed_catalog(*catalog));
  EXPECT_EQ(catalog->catalog.records.size(), 2u);  // the request's limit
}

}  // namespace
}  // namespace halvo::p2p

namespace halvo::p2p {
namespace {

TEST_F(CatalogExchange, ExportBuildsTheSignedCatalogueOfTheShareableRows) {
  for (int n = 1; n <= 55; ++n) {
    const PeerId helper = testing::test_peer(n);
    add_bootstrap("b" + std::to_string(n), helper,
                  {"/ip4/203.0.113.1/tcp/4001/p2p/" + helper.to_string()});
  }
  // A private bridge stays in the profile.
  exec("UPDATE bootstrap_nodes SET trust_level = 'private_bridge' WHERE id = 'b1'");
  auto asked = ask<CatalogAnswer>();
  dispatch(ExportBootstrapCatalog{std::move(asked.sender), 500});
  std::optional<CatalogAnswer> answer;
  ASSERT_TRUE(run_until([&] {
    if (auto got = asked.slot.try_take()) {
      answer = std::move(*got);
    }
    return answer.has_value();
  }));
  ASSERT_TRUE(answer->has_value()) << answer->error().message();
  const auto& catalog = **answer;
  EXPECT_EQ(catalog.catalog.records.size(), 50u);
  EXPECT_TRUE(records::verify_signed_catalog(catalog));
  EXPECT_EQ(catalog.catalog.source_peer_id, keypair_.peer_id().to_string());
  for (const auto& record : catalog.catalog.records) {
    EXPECT_NE(record.peer_id, testing::test_peer(1).to_string());
  }
}

}  // namespace
}  // namespace halvo::p2p

namespace halvo::p2p {
namespace {

// Who is asked: a stored helper node and a verified contact, never a stranger.
TEST_F(CatalogExchange, FreshConnectionAsksOnlyHelpersAndVerifiedContacts) {
  add_remote();
  meet_remote();
  const PeerId peer = remote_->local_peer_id();
  const auto rejected = encoded(records::BootstrapCatalogResponse::rejected("x", "no", "now"));
  on_remote_connection();
  EXPECT_EQ(remote_requests(rejected), 0u) << "a stranger is not asked";
  EXPECT_TRUE(state_->helpers.catalog_request_peers.empty());

  add_contact("c1", peer);
  on_remote_connection();
  ASSERT_EQ(remote_requests(rejected), 1u) << "a verified contact is asked";
  codec::CborReader reader(remote_received_.at(0));
  auto request = records::BootstrapCatalogRequest::deserialize_cbor(reader);
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->protocol_version, "halvo-p2pmsg/1.3");
  EXPECT_EQ(request->max_records, 50u);
  EXPECT_FALSE(request->include_untrusted);
  EXPECT_EQ(request->request_id.size(), 36u);
}

// A helper node is asked once an hour: not again while its answer is outstanding, nor after it
// answered within the hour; an hour after the request, again.
TEST_F(CatalogExchange, FreshConnectionAsksAHelperAtMostHourly) {
  add_remote();
  meet_remote();
  const PeerId peer = remote_->local_peer_id();
  state_->helpers.add_bootstrap_peer(peer);
  const auto ok = encoded(
      records::BootstrapCatalogResponse::ok("x", remote_catalog().serialize(), "2026-03-01"));

  on_remote_connection();
  on_remote_connection();  // the first is not answered yet
  EXPECT_EQ(remote_requests(ok), 1u);
  handle_own_events();
  EXPECT_TRUE(state_->helpers.catalog_request_peers.empty()) << "the answer was taken";

  clock_.advance(std::chrono::seconds(3599));
  meet_remote();  // the idle connection has gone meanwhile: this is a fresh one
  on_remote_connection();
  EXPECT_EQ(remote_requests(ok), 1u) << "within the hour";
  EXPECT_TRUE(state_->helpers.catalog_request_peers.empty());
  clock_.advance(std::chrono::seconds(1));
  meet_remote();
  on_remote_connection();
  EXPECT_EQ(remote_requests(ok), 2u) << "an hour after the first";
}

}  // namespace
}  // namespace halvo::p2p
