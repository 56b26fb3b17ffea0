// Two real nodes on loopback for the profile-card and avatar exchanges: this node (the
// dispatch harness, with an unlocked profile) and a remote swarm that plays the contact,
// connected before each test. The remote's requests are routed through the node's own protocol
// router and their answers read back; the store is a real profile database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "core/base64.h"
#include "libp2p/request_response.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/handler_fixture.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/node/protocol_events.h"
#include "records/profile_exchange.h"
#include "storage/db.h"
#include "storage/profile_cards.h"
#include "storage/profile_exchange.h"

namespace halvo::p2p::testing {

// A 16 x 16 JPEG (the picture of the command tests).
inline const std::string kTinyJpeg =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/"
    "2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0oMCUoKSj/"
    "2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/"
    "wAARCAAQABADASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/"
    "8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo"
    "0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t"
    "7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/"
    "8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/"
    "8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJyg"
    "pKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0t"
    "ba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/"
    "9oADAMBAAIRAxEAPwCGyS3sZDb6LDYxyRXIKpomn/"
    "bJfLIJCmaY+Q4AK5K4OR0HIp+"
    "sbGnmXVhamezuRL5WtXzXUqJJj7tlFhoydyHCEgKOmORNexzSRrHqYu44tQtyqpreoRafbu6Yxi2jOyRVJQnBUknsSDS6U"
    "JbiGNdEWeRZ7dojBouk/Z1VuxaW4/eIWzjdGTjbnAPU2fd/19y0+8NrKP8AX4+f9an/2Q==";

class ProfileExchangeNodes : public DispatchHarness {
 protected:
  using E = libp2p::RequestResponseEvent;

  ProfileExchangeNodes()
      : own_(crypto::Ed25519KeyPair::generate()),
        friend_(crypto::Ed25519KeyPair::generate()),
        self_(swarm_->local_peer_id()) {
    key_ = core::Bytes(32, 7);
    ctx_->profile = std::make_shared<SessionProfile>(own_, key_);
    add_remote();
    connect_remote();
    EXPECT_TRUE(run_until([&] { return remote_->is_connected(self_); }));
  }

  std::string friend_key() const { return core::base64_encode(friend_.public_key()); }

  // The remote's identity as this profile's contact, with the given trust.
  void add_friend(const std::string& trust) {
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('friend', 'enc', '" +
        remote_->local_peer_id().to_string() + "', '" + friend_key() + "', 'fp', '[]', '" + trust +
        "', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  }

  records::ProfileCardPush friend_card(std::string about, std::uint64_t version) {
    records::ProfileExtensions card;
    card.about.value = std::move(about);
    storage::OwnProfileCard view{card, storage::profile_card_digest(card), version};
    auto push = storage::build_signed_profile_card_push({friend_key(), &friend_}, view, clock_);
    EXPECT_TRUE(push);
    return push.value_or(records::ProfileCardPush{});
  }

  // Hands this node's request-response events to the protocol router, and the answers the
  // lanes post back to the dispatcher, until nothing is left.
  void route_events() {
    handle_events();
    while (auto command = receiver_->try_recv())
      dispatch(std::move(*command));
  }

  // Sends `request` from the remote on `member` and waits for this node's outcome: the
  // response bytes, or none when the stream ended unanswered.
  std::optional<core::Bytes> remote_asks(std::string_view member, const core::Bytes& request) {
    auto behaviour = own_behaviour(*remote_, member);
    EXPECT_TRUE(behaviour.has_value());
    const auto id = remote_->request_response().send_request(*behaviour, self_, request);
    std::optional<std::optional<core::Bytes>> outcome;
    EXPECT_TRUE(run_until([&] {
      route_events();
      for (auto& event : take_remote_events()) {
        auto* rr = std::get_if<E>(&event);
        if (rr == nullptr || rr->behaviour != *behaviour)
          continue;
        if (const auto* r = std::get_if<E::Response>(&rr->message); r && r->request_id == id)
          outcome.emplace(r->response);
        if (const auto* f = std::get_if<E::OutboundFailed>(&rr->message); f && f->request_id == id)
          outcome.emplace(std::nullopt);
      }
      return outcome.has_value();
    }));
    return outcome.value_or(std::nullopt);
  }

  std::optional<records::ProfileExtensions> stored_card() {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db);
    auto card = storage::peer_profile_card(*db, key_, "friend");
    EXPECT_TRUE(card);
    return card ? *card : std::nullopt;
  }

  std::size_t events_named(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [event, payload] : ui_events_)
      n += event == name ? 1 : 0;
    return n;
  }

  crypto::Ed25519KeyPair own_;
  crypto::Ed25519KeyPair friend_;
  core::Bytes key_;
  PeerId self_;
};

}  // namespace halvo::p2p::testing
