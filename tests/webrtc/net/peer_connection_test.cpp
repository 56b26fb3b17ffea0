/*
 * Connects two peer connections in one process over loopback ICE, with the test passing offer and
 * answer texts by hand. The usual path is a data channel and offer on one side, set_remote_offer()
 * and create_answer() on the other, then set_remote_answer() back on the first. Callbacks fill
 * mailboxes that the test waits on. Other cases feed in altered texts, or close a connection while
 * it is open or still gathering, and check the exact error or the events that follow.
 */
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>
#include <random>

#include "webrtc/sdp_fingerprint.h"
#include "webrtc/support/mailbox.h"

namespace halvo::webrtc {
namespace {

using testing::Mailbox;

struct Events {
  Mailbox<IceState> ice;
  Mailbox<IceCandidateInfo> candidates;
  Mailbox<bool> gathered;
  Mailbox<std::string> pairs;
  Mailbox<std::string> dtls_failures;
  Mailbox<std::shared_ptr<DataChannel>> channels;
};

// One side: its events outlive its connection (declared first, destroyed last).
struct Side {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::unique_ptr<PeerConnection> pc;

  // Each callback captures the shared Events pointer by value, so the mailboxes also live as long
  // as any callback that uses them.
  explicit Side(PeerConnectionConfig config = loopback()) {
    PeerConnectionCallbacks callbacks;
    auto e = events;
    callbacks.ice_state = [e](IceState s) { e->ice.push(s); };
    callbacks.local_candidate = [e](const IceCandidateInfo& c) { e->candidates.push(c); };
    callbacks.gathering_complete = [e] { e->gathered.push(true); };
    callbacks.selected_pair = [e](const std::string& p) { e->pairs.push(p); };
    callbacks.dtls_state = [e](DtlsState s, const std::string& detail) {
      // Only failures are recorded, so waiting for one entry in dtls_failures means waiting for a
      // failed handshake, not for just any state change.
      if (s == DtlsState::Failed) {
        e->dtls_failures.push(detail);
      }
    };
    callbacks.data_channel = [e](std::shared_ptr<DataChannel> c) { e->channels.push(c); };
    auto created = PeerConnection::create(std::move(config), std::move(callbacks));
    EXPECT_TRUE(created.has_value());
    pc = std::move(*created);
  }

  // With one loopback address and no ICE servers, the only candidates are host candidates on
  // 127.0.0.1.
  static PeerConnectionConfig loopback() {
    PeerConnectionConfig config;
    config.local_addresses = {"127.0.0.1"};
    return config;
  }
};

// attach() replaces nothing in the Inbox itself: the callbacks share its mailboxes, so they remain
// valid even if the channel outlives the Inbox.
struct Inbox {
  std::shared_ptr<Mailbox<DataChannelMessage>> messages =
      std::make_shared<Mailbox<DataChannelMessage>>();
  std::shared_ptr<Mailbox<bool>> opened = std::make_shared<Mailbox<bool>>();
  std::shared_ptr<Mailbox<bool>> closed = std::make_shared<Mailbox<bool>>();
  void attach(DataChannel& channel) {
    channel.set_on_message([m = messages](DataChannelMessage msg) { m->push(std::move(msg)); });
    channel.set_on_open([o = opened] { o->push(true); });
    channel.set_on_close([c = closed] { c->push(true); });
  }
};

// The same size and seed give the same bytes, so a test can rebuild the expected data instead of
// storing it. Seed 0 starts x at 1; the first step gives 1103527590, whose bits 16 to 23 are 198.
// The unsigned arithmetic wraps by definition.
core::Bytes pattern(std::size_t size, std::uint32_t seed) {
  core::Bytes b(size);
  std::uint32_t x = seed + 1;
  for (auto& byte : b) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

// The searched prefix is 22 characters long, so the value starts at at + 22. Every SHA-256
// fingerprint in colon-separated hex has the same length, so the new one covers the old one
// exactly and the rest of the text does not move.
std::string replace_fingerprint(std::string sdp, const std::string& fingerprint) {
  auto at = sdp.find("a=fingerprint:sha-256 ");
  sdp.replace(at + 22, fingerprint.size(), fingerprint);
  return sdp;
}

TEST(PeerConnection, OfferAndAnswerOpenTheChannelOverLoopbackIce) {
  Side offerer;
  Side answerer;
  auto channel = offerer.pc->create_data_channel("halvo-msg-v1");
  ASSERT_TRUE(channel.has_value());
  Inbox at_offerer;
  at_offerer.attach(**channel);

  auto offer = offerer.pc->create_offer();
  ASSERT_TRUE(offer.has_value()) << offer.error().detail();
  // Non-trickled: gathering is over and every candidate is in the text.
  EXPECT_EQ(offerer.events->gathered.snapshot().size(), 1u);
  auto candidates = offerer.events->candidates.snapshot();
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) {
    EXPECT_EQ(c.type, "host");
    EXPECT_EQ(c.protocol, "udp");
    EXPECT_NE(offer->find("a=" + c.attribute + "\r\n"), std::string::npos) << c.attribute;
    EXPECT_NE(c.attribute.find("127.0.0.1"), std::string::npos);
  }
  EXPECT_EQ(*sdp_sha256_fingerprint(*offer), offerer.pc->local_fingerprint());
  // actpass leaves the choice of DTLS role to the answerer, which picks active below and so starts
  // the handshake as client.
  EXPECT_NE(offer->find("a=setup:actpass\r\n"), std::string::npos);
  EXPECT_EQ(offerer.pc->local_description(), *offer);

  ASSERT_TRUE(answerer.pc->set_remote_offer(*offer));
  auto answer = answerer.pc->create_answer();
  ASSERT_TRUE(answer.has_value()) << answer.error().detail();
  EXPECT_NE(answer->find("a=setup:active\r\n"), std::string::npos);
  EXPECT_EQ(*sdp_sha256_fingerprint(*answer), answerer.pc->local_fingerprint());
  ASSERT_TRUE(offerer.pc->set_remote_answer(*answer));

  ASSERT_TRUE(at_offerer.opened->wait_size(1));
  ASSERT_TRUE(answerer.events->channels.wait_size(1));
  auto remote = answerer.events->channels.snapshot()[0];
  EXPECT_EQ(remote->label(), "halvo-msg-v1");
  // The channel was announced through the callback and has no handlers yet; they are attached
  // before the first message is sent.
  Inbox at_answerer;
  at_answerer.attach(*remote);
  EXPECT_TRUE(offerer.events->pairs.wait_size(1));
  auto states = offerer.events->ice.snapshot();
  EXPECT_NE(std::find(states.begin(), states.end(), IceState::Checking), states.end());

  // Runs from a single byte to a message 5124 bytes over one mebibyte (1048576), which has to be
  // split up and put together again on the way.
  const std::size_t sizes[] = {1, 1200, 16000, 61440, 1053700};
  for (std::uint32_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_TRUE((*channel)->send(pattern(sizes[i], i)));
    // Seeds 100 to 104 against 0 to 4 make the two directions carry different data, so a message
    // delivered to the wrong side would not match.
    ASSERT_TRUE(remote->send(pattern(sizes[i], i + 100)));
  }
  ASSERT_TRUE(at_answerer.messages->wait_size(std::size(sizes)));
  ASSERT_TRUE(at_offerer.messages->wait_size(std::size(sizes)));
  auto got_answerer = at_answerer.messages->snapshot();
  auto got_offerer = at_offerer.messages->snapshot();
  // Comparing by index also checks that messages arrive in the order they were sent.
  for (std::uint32_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_TRUE(got_answerer[i].data == pattern(sizes[i], i)) << i;
    EXPECT_TRUE(got_offerer[i].data == pattern(sizes[i], i + 100)) << i;
  }

  (*channel)->close();
  EXPECT_TRUE(at_offerer.closed->wait_size(1));
  EXPECT_TRUE(at_answerer.closed->wait_size(1));
}

TEST(PeerConnection, RefusesTheConnectionWhenTheAnswerNamesAnotherCertificate) {
  Side offerer;
  Side answerer;
  auto channel = *offerer.pc->create_data_channel("halvo-msg-v1");
  Inbox at_offerer;
  at_offerer.attach(*channel);
  auto offer = *offerer.pc->create_offer();
  ASSERT_TRUE(answerer.pc->set_remote_offer(offer));
  auto answer = *answerer.pc->create_answer();
  // A relay that swaps in its own certificate would have to name it in the answer, which the
  // signature binding rules out; here the answer names a third certificate instead.
  auto intruder = *DtlsCertificate::generate();
  // The text stays well formed, so set_remote_answer() accepts it; the mismatch can only show once
  // the DTLS handshake presents the real certificate.
  ASSERT_TRUE(offerer.pc->set_remote_answer(replace_fingerprint(answer, intruder->fingerprint())));
  ASSERT_TRUE(offerer.events->dtls_failures.wait_size(1));
  EXPECT_EQ(offerer.events->dtls_failures.snapshot()[0],
            "remote certificate does not match its fingerprint");
  EXPECT_TRUE(answerer.events->dtls_failures.wait_size(1));
  // Checked after both failures have arrived, so an empty mailbox means that the channel did not
  // open before the handshake failed, not that the test looked too early.
  EXPECT_TRUE(at_offerer.opened->snapshot().empty());
  EXPECT_TRUE(answerer.events->channels.snapshot().empty());
}

TEST(PeerConnection, ABadRemoteTextLeavesTheConnectionAsItWas) {
  Side offerer;
  Side answerer;
  auto channel = *offerer.pc->create_data_channel("halvo-msg-v1");
  Inbox at_offerer;
  at_offerer.attach(*channel);
  auto offer = *offerer.pc->create_offer();

  // The first text fails at its very first line. The second is a real offer cut off just before
  // its first fingerprint line, so it gets past the v=0 check and fails later.
  const std::pair<std::string, std::string> bad_offers[] = {
      {"garbage", "native WebRTC: SDP does not begin with v=0"},
      {offer.substr(0, offer.find("a=fingerprint")),
       "native WebRTC: SDP has no usable sha-256 a=fingerprint"},
  };
  for (const auto& [text, detail] : bad_offers) {
    auto refused = answerer.pc->set_remote_offer(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), core::AppErrorKind::Internal);
    EXPECT_EQ(refused.error().detail(), detail);
  }
  // The refused offers must leave no trace: the answerer still reports that it has no remote offer
  // at all.
  auto no_answer = answerer.pc->create_answer();
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error().detail(), "native WebRTC: an answer needs a remote offer");

  // The same answerer then takes the good offer, which shows that the refusals did not spoil it.
  ASSERT_TRUE(answerer.pc->set_remote_offer(offer));
  auto answer = *answerer.pc->create_answer();
  auto refused = offerer.pc->set_remote_answer(offer);  // an offer is no answer
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "native WebRTC: answer offers a=setup:actpass");
  // The refused text must not use up the offerer's one exchange; the proper answer still opens the
  // channel.
  ASSERT_TRUE(offerer.pc->set_remote_answer(answer));
  EXPECT_TRUE(at_offerer.opened->wait_size(1));
}

TEST(PeerConnection, CloseEndsChannelsOnBothSides) {
  Side offerer;
  Side answerer;
  auto channel = *offerer.pc->create_data_channel("halvo-msg-v1");
  Inbox at_offerer;
  at_offerer.attach(*channel);
  ASSERT_TRUE(answerer.pc->set_remote_offer(*offerer.pc->create_offer()));
  ASSERT_TRUE(offerer.pc->set_remote_answer(*answerer.pc->create_answer()));
  // Both ends must be open and have their handlers attached before close(), or there would be no
  // closed event to wait for.
  ASSERT_TRUE(answerer.events->channels.wait_size(1));
  Inbox at_answerer;
  at_answerer.attach(*answerer.events->channels.snapshot()[0]);
  ASSERT_TRUE(at_offerer.opened->wait_size(1));

  offerer.pc->close();
  EXPECT_TRUE(at_offerer.closed->wait_size(1));
  EXPECT_TRUE(at_answerer.closed->wait_size(1));
  EXPECT_TRUE(offerer.events->ice.wait_for_value(IceState::Closed));
  // The test still holds the channel after its connection has closed; sending must return an
  // error, and so must creating another channel.
  EXPECT_FALSE(channel->send(pattern(3, 3)));
  EXPECT_FALSE(offerer.pc->create_data_channel("again"));
}

TEST(PeerConnection, DamagedCandidateLinesAreSkippedOrRefused) {
  // The candidate lines go to libnice's own parser: damaged ones must not bring it down.
  Side offerer;
  const std::string offer = *offerer.pc->create_offer();
  const auto begin = offer.find("a=candidate:");
  ASSERT_NE(begin, std::string::npos);
  const auto end = offer.find("\r\n", begin);
  // The fixed seed makes the sequence of draws the same in every run.
  std::mt19937 rng(99);
  for (int i = 0; i < 60; ++i) {
    std::string text = offer;
    for (int e = 0; e < 3; ++e) {
      // Skips the 12 characters of "a=candidate:" and stops before the line end. For a line of 80
      // characters the offsets run from 12 to 79, so the prefix and the CRLF stay whole and only
      // the candidate's own fields are damaged.
      std::size_t at = begin + 12 + rng() % (end - begin - 12);
      // The literal has 8 characters, and index 8 is its terminating zero, so a NUL byte can land
      // in the line as well.
      text[at] = " :.x09\t-"[rng() % 9];
    }
    Side answerer;
    auto applied = answerer.pc->set_remote_offer(text);
    // Either outcome is allowed, but it must be a clean one: an accepted text has to lead to an
    // answer, and a refused one has to carry this library's own error.
    if (applied) {
      EXPECT_TRUE(answerer.pc->create_answer().has_value());
    } else {
      EXPECT_TRUE(applied.error().detail().starts_with("native WebRTC: "));
    }
  }
}

TEST(PeerConnection, CloseEndsAnOfferThatWaitsForGathering) {
  // A TURN server that never answers (a bound UDP port that nobody reads) keeps gathering going
  // for libnice's whole retransmission schedule; close() from another thread ends the wait.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  PeerConnectionConfig config = Side::loopback();
  config.ice_servers = {
      {{"turn:127.0.0.1:" + std::to_string(ntohs(address.sin_port))}, "user", "secret"}};
  Side side(config);
  // create_offer() blocks until gathering ends, so it runs on another thread while this one calls
  // close().
  auto offer = std::async(std::launch::async, [&] { return side.pc->create_offer(); });
  ASSERT_TRUE(side.events->candidates.wait_size(1));  // the host candidate: gathering is under way
  EXPECT_TRUE(side.events->gathered.snapshot().empty());
  side.pc->close();
  ASSERT_EQ(offer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = offer.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail(), "native WebRTC: peer connection is closed");
  // The wait ended because of close(), not because gathering ran out (that takes seconds).
  EXPECT_TRUE(side.events->gathered.snapshot().empty());
  // The socket stays open until here, because an unbound port would make the kernel reject the
  // TURN requests instead of leaving them unanswered.
  close(silent);
}

}  // namespace
}  // namespace halvo::webrtc
