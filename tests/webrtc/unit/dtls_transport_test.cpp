/*
 * Runs two DtlsTransport ends against each other over an in-memory pipe and checks the handshake,
 * data both ways, fingerprint checks, lost or altered datagrams and closing. DtlsPair::build()
 * creates both ends, installs callbacks that push states, failure texts and data into mailboxes,
 * and only then starts them. The pipe delivers on threads of its own, so tests wait on a mailbox
 * before they look at a snapshot. Filters on the pipe let a test drop or change chosen datagrams.
 */
#include "webrtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "webrtc/support/mailbox.h"
#include "webrtc/unit/memory_pipe_fixture.h"

namespace halvo::webrtc {
namespace {

using testing::Mailbox;

// The callbacks set in build() keep a raw pointer to this struct, so it must stay at its address
// while `dtls` lives.
struct Side {
  Mailbox<DtlsState> states;
  Mailbox<std::string> failures;
  Mailbox<core::Bytes> received;
  std::unique_ptr<DtlsTransport> dtls;  // last: destroyed before the mailboxes it writes to
};

// Two DTLS ends over a memory pipe; the remote fingerprints given to each side can be replaced to
// play a man in the middle whose certificate the signed SDP does not name.
struct DtlsPair {
  std::shared_ptr<const DtlsCertificate> client_cert = *DtlsCertificate::generate();
  std::shared_ptr<const DtlsCertificate> server_cert = *DtlsCertificate::generate();
  Side client;
  Side server;

  // An empty expectation stands for the real fingerprint of the opposite certificate, so a test
  // passes only the one it wants to be wrong. The client gets pipe end `a`, which means the first
  // filter of make_memory_pipe() sees what the client sends.
  void build(testing::PipePair pipe, std::string client_expects = {},
             std::string server_expects = {}) {
    if (client_expects.empty()) {
      client_expects = server_cert->fingerprint();
    }
    if (server_expects.empty()) {
      server_expects = client_cert->fingerprint();
    }
    client.dtls =
        *DtlsTransport::create(std::move(pipe.a), {DtlsRole::Client, client_cert, client_expects});
    server.dtls =
        *DtlsTransport::create(std::move(pipe.b), {DtlsRole::Server, server_cert, server_expects});
    for (Side* side : {&client, &server}) {
      // `side` is captured by value because the loop variable changes and then goes away, while
      // the callback lives on.
      side->dtls->set_state_callback([side](DtlsState s, const std::string& detail) {
        side->states.push(s);
        if (s == DtlsState::Failed) {
          side->failures.push(detail);
        }
      });
      side->dtls->set_receiver(
          [side](core::ByteView d) { side->received.push(core::Bytes(d.begin(), d.end())); });
    }
    // Callbacks are in place on both ends before either starts, so the mailboxes hold the state
    // history from the first change on.
    server.dtls->start();
    client.dtls->start();
  }
};

// Test bytes that step by 7 and wrap at 256: pattern(3, 250) is 250, 1, 8. Different seeds differ
// from the first byte on, so data that ended up on the wrong side shows even at size 1.
core::Bytes pattern(std::size_t size, std::uint8_t seed) {
  core::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) {
    b[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return b;
}

TEST(DtlsCertificate, FingerprintIsUpperCaseSha256TextAndUnique) {
  auto a = DtlsCertificate::generate();
  auto b = DtlsCertificate::generate();
  ASSERT_TRUE(a && b);
  const std::string& fp = (*a)->fingerprint();
  // 32 digest bytes make 64 hex digits, with 31 colons between them: 95 characters.
  ASSERT_EQ(fp.size(), 95u);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    // Groups of three characters, two digits and a colon, put the colons at 2, 5, 8 and so on.
    if (i % 3 == 2) {
      EXPECT_EQ(fp[i], ':');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(fp[i])) && !std::islower(fp[i]));
    }
  }
  EXPECT_NE(fp, (*b)->fingerprint());
  // Computing the fingerprint again from the X.509 certificate must give the stored text.
  EXPECT_EQ(certificate_sha256_fingerprint((*a)->x509()), fp);
}

TEST(DtlsTransport, HandshakesAndCarriesDatagramsBothWays) {
  DtlsPair pair;
  pair.build(testing::make_memory_pipe());
  ASSERT_TRUE(pair.client.states.wait_for_value(DtlsState::Connected));
  ASSERT_TRUE(pair.server.states.wait_for_value(DtlsState::Connected));

  // Each size has to arrive as one datagram of that size, neither merged nor split.
  const std::size_t sizes[] = {1, 2, 100, 1199, 1200};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_TRUE(pair.client.dtls->send(pattern(sizes[i], 1)));
    ASSERT_TRUE(pair.server.dtls->send(pattern(sizes[i], 2)));
  }
  ASSERT_TRUE(pair.server.received.wait_size(std::size(sizes)));
  ASSERT_TRUE(pair.client.received.wait_size(std::size(sizes)));
  auto at_server = pair.server.received.snapshot();
  auto at_client = pair.client.received.snapshot();
  // Comparing by index also checks the order, which the pipe keeps because its inbox is a queue.
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(at_server[i], pattern(sizes[i], 1));
    EXPECT_EQ(at_client[i], pattern(sizes[i], 2));
  }
}

// The ends are created by hand here because build() would start them, and the first datagram has
// to be sent before that.
TEST(DtlsTransport, SendsDatagramsGivenBeforeTheHandshakeEndedOnceItHas) {
  DtlsPair pair;
  auto pipe = testing::make_memory_pipe();
  pair.client.dtls = *DtlsTransport::create(
      std::move(pipe.a), {DtlsRole::Client, pair.client_cert, pair.server_cert->fingerprint()});
  pair.server.dtls = *DtlsTransport::create(
      std::move(pipe.b), {DtlsRole::Server, pair.server_cert, pair.client_cert->fingerprint()});
  pair.server.dtls->set_receiver(
      [&pair](core::ByteView d) { pair.server.received.push(core::Bytes(d.begin(), d.end())); });
  ASSERT_TRUE(pair.client.dtls->send(pattern(30, 1)));  // before start()
  pair.server.dtls->start();
  pair.client.dtls->start();
  ASSERT_TRUE(pair.client.dtls->send(pattern(40, 2)));  // handshake under way
  // Both early datagrams must come out, in the order they were given, though no session existed
  // when the first was sent.
  ASSERT_TRUE(pair.server.received.wait_size(2));
  auto got = pair.server.received.snapshot();
  EXPECT_EQ(got[0], pattern(30, 1));
  EXPECT_EQ(got[1], pattern(40, 2));
}

TEST(DtlsTransport, RefusesACertificateThatTheFingerprintDoesNotName) {
  // Each row gives one side the fingerprint of a third certificate, as a man in the middle would
  // present it: the deceived side must fail the handshake, and neither side may connect.
  auto intruder = *DtlsCertificate::generate();
  struct Row {
    const char* name;
    bool client_deceived;
  };
  for (Row row : {Row{"client checks the server", true}, Row{"server checks the client", false}}) {
    SCOPED_TRACE(row.name);
    DtlsPair pair;
    // The empty string makes build() fall back to the true fingerprint, so exactly one side per
    // row is given a wrong one.
    pair.build(testing::make_memory_pipe(), row.client_deceived ? intruder->fingerprint() : "",
               row.client_deceived ? "" : intruder->fingerprint());
    Side& deceived = row.client_deceived ? pair.client : pair.server;
    Side& other = row.client_deceived ? pair.server : pair.client;
    ASSERT_TRUE(deceived.failures.wait_size(1));
    EXPECT_EQ(deceived.failures.snapshot()[0], "remote certificate does not match its fingerprint");
    // This side was given the right fingerprint and still has to reach Failed, not stay in the
    // handshake.
    ASSERT_TRUE(other.states.wait_for_value(DtlsState::Failed));
    for (Side* side : {&pair.client, &pair.server}) {
      auto states = side->states.snapshot();
      // Looks through the whole history and not just the last state, so a short Connected before
      // Failed would be caught.
      EXPECT_EQ(std::count(states.begin(), states.end(), DtlsState::Connected), 0);
      EXPECT_FALSE(side->dtls->send(pattern(10, 0)));
    }
  }
}

TEST(DtlsTransport, RetransmitsLostHandshakeFlights) {
  // Declared before the pair so that the counters outlive the filters that refer to them. They are
  // atomic because each end may send from other threads than the test's.
  std::atomic<int> client_sent{0};
  std::atomic<int> server_sent{0};
  // Drop the first flight in each direction.
  auto drop_first = [](std::atomic<int>& counter) {
    // fetch_add returns the old count: the first datagram sees 0 and is dropped, the second sees 1
    // and passes, as do those after it.
    return [&counter](core::Bytes&) { return counter.fetch_add(1) >= 1; };
  };
  DtlsPair pair;
  pair.build(testing::make_memory_pipe(drop_first(client_sent), drop_first(server_sent)));
  ASSERT_TRUE(pair.client.states.wait_for_value(DtlsState::Connected));
  ASSERT_TRUE(pair.server.states.wait_for_value(DtlsState::Connected));
  // The count includes the dropped datagram, so more than 2 means the client sent at least two
  // more after it.
  EXPECT_GT(client_sent.load(), 2);
}

TEST(DtlsTransport, DropsTamperedRecordsAndKeepsGoing) {
  std::atomic<bool> tamper{false};
  DtlsPair pair;
  pair.build(testing::make_memory_pipe([&tamper](core::Bytes& d) {
    // exchange(false) reads and clears the flag in one step, so one datagram is altered each time
    // it is set. It is still delivered, because the filter returns true.
    if (tamper.exchange(false)) {
      d[d.size() - 3] ^= 0x40;  // inside the AEAD tag of the record
    }
    return true;
  }));
  ASSERT_TRUE(pair.server.states.wait_for_value(DtlsState::Connected));
  ASSERT_TRUE(pair.client.states.wait_for_value(DtlsState::Connected));
  // Set only once both ends are connected; earlier, the change would hit a handshake datagram
  // instead of application data.
  tamper = true;
  ASSERT_TRUE(pair.client.dtls->send(pattern(50, 9)));
  ASSERT_TRUE(pair.client.dtls->send(pattern(60, 10)));
  ASSERT_TRUE(pair.server.received.wait_size(1));
  auto got = pair.server.received.snapshot();
  // The altered datagram was sent first and the pipe keeps order, so had it been accepted it would
  // stand at index 0.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], pattern(60, 10));
  EXPECT_EQ(pair.server.dtls->state(), DtlsState::Connected);
}

TEST(DtlsTransport, CloseNotifyClosesThePeer) {
  DtlsPair pair;
  pair.build(testing::make_memory_pipe());
  ASSERT_TRUE(pair.client.states.wait_for_value(DtlsState::Connected));
  ASSERT_TRUE(pair.server.states.wait_for_value(DtlsState::Connected));
  // Closing one end must reach the other without any call on it, and the closed end refuses
  // further sends.
  pair.client.dtls->close();
  ASSERT_TRUE(pair.server.states.wait_for_value(DtlsState::Closed));
  EXPECT_EQ(pair.client.dtls->state(), DtlsState::Closed);
  EXPECT_FALSE(pair.client.dtls->send(pattern(10, 0)));
}

TEST(DtlsTransport, CreateRefusesAMissingFingerprint) {
  auto cert = *DtlsCertificate::generate();
  auto pipe = testing::make_memory_pipe();
  // Nothing, too few bytes, and a hash name in place of a value: create() itself must refuse
  // these, before any handshake.
  for (std::string fp : {std::string(), std::string("AB:CD"), std::string("sha-256")}) {
    auto t = DtlsTransport::create(std::move(pipe.a), {DtlsRole::Client, cert, fp});
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().detail(),
              "native WebRTC: DTLS needs the remote sha-256 certificate fingerprint");
    // pipe.a was moved into create(), so the next round needs a new pair.
    pipe = testing::make_memory_pipe();
  }
}

}  // namespace
}  // namespace halvo::webrtc
