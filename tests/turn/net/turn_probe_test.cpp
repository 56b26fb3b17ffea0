/*
 * Runs the TURN probe against a real coturn server and against local UDP sockets that stay silent
 * or forge answers. The coturn tests cover what needs a true relay: the addresses reported, the
 * release of the allocation and the refusal of bad credentials. The socket tests cover what a
 * proper server would not do, and need no installed program. The forging server runs on its own
 * thread beside the blocking probe and shares with it a socket and a stop flag, so the flag must
 * be set before the thread is joined and the socket must outlive both.
 */
#include "turn/turn_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "turn/long_term_auth.h"
#include "turn/stun_message.h"
#include "webrtc/net/turn_server_fixture.h"

namespace halvo::turn {
namespace {

using std::chrono::milliseconds;

TransportAddress loopback(std::uint16_t port) {
  return TransportAddress::ipv4({127, 0, 0, 1}, port);
}

// A UDP socket on 127.0.0.1 that the test owns.
class LoopbackSocket {
 public:
  LoopbackSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the initialiser, so the bind lets the kernel pick a free one and
    // parallel tests do not collide.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Only getsockname can tell which port the kernel chose; it comes in network byte order.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had gone to
  // another socket.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class TurnProbeAgainstCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!webrtc::testing::TurnServer::available()) {
      // A skip in SetUp keeps the test body from running, so a machine without coturn reports
      // these tests as skipped, not failed.
      GTEST_SKIP() << "turnserver (coturn) is not installed";
    }
  }
};

TEST_F(TurnProbeAgainstCoturn, RightCredentialsGiveTheRelayedAndMappedAddresses) {
  webrtc::testing::TurnServer server;
  ASSERT_TRUE(server.ready());
  auto report = turn_probe_with_deadline(loopback(server.port()), server.username(),
                                         server.credential(), "", milliseconds{8000});
  ASSERT_EQ(report.outcome, TurnProbeOutcome::Relayed) << report.detail;
  // The optionals are checked with an ASSERT because the lines below dereference them.
  ASSERT_TRUE(report.relayed && report.mapped && report.peer_mapped);
  EXPECT_EQ(report.relayed->ip, loopback(0).ip);
  EXPECT_NE(report.relayed->port, 0);
  // The relayed port belongs to the allocation; getting the listening port back would mean the
  // server's own address was reported.
  EXPECT_NE(report.relayed->port, server.port());
  EXPECT_EQ(report.mapped->ip, loopback(0).ip);
  EXPECT_EQ(report.peer_mapped->ip, loopback(0).ip);
  EXPECT_NE(report.mapped->port, report.peer_mapped->port);  // two sockets
  EXPECT_TRUE(report.released);

  // The realm the caller expects is checked before the credential is used.
  auto same_realm = turn_probe_run(loopback(server.port()), server.username(), server.credential(),
                                   server.realm(), milliseconds{8000});
  EXPECT_EQ(same_realm.outcome, TurnProbeOutcome::Relayed) << same_realm.detail;
  // The credential is right here and only the realm differs, so the outcome is Failed and not
  // AuthRejected.
  auto other_realm = turn_probe_run(loopback(server.port()), server.username(), server.credential(),
                                    "elsewhere.test", milliseconds{8000});
  EXPECT_EQ(other_realm.outcome, TurnProbeOutcome::Failed);
  EXPECT_FALSE(other_realm.relayed);
}

TEST_F(TurnProbeAgainstCoturn, AServerOnIpv6RelaysOnIpv6) {
  webrtc::testing::TurnServer server(false, {"--listening-ip=::1", "--relay-ip=::1"});
  ASSERT_TRUE(server.ready());
  auto address = TransportAddress::parse("[::1]:" + std::to_string(server.port()));
  ASSERT_TRUE(address);
  auto report = turn_probe_with_deadline(*address, server.username(), server.credential(), "",
                                         milliseconds{8000});
  ASSERT_EQ(report.outcome, TurnProbeOutcome::Relayed) << report.detail;
  ASSERT_TRUE(report.relayed && report.peer_mapped);
  EXPECT_TRUE(report.relayed->ipv6);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "[::1]:50000" gives 0, any other beginning gives npos.
  EXPECT_EQ(report.peer_mapped->to_string().rfind("[::1]:", 0), 0U);
  EXPECT_TRUE(report.released);
}

TEST_F(TurnProbeAgainstCoturn, TheProbeFreesItsAllocation) {
  // One allocation per user: a second probe can allocate only once the first one's allocation
  // is gone. A kept allocation would hold the quota for its whole lifetime (10 minutes); coturn
  // removes a released one within about a second, so the second probe is retried for a while.
  webrtc::testing::TurnServer server(false, {"--user-quota=1"});
  ASSERT_TRUE(server.ready());
  auto first = turn_probe_with_deadline(loopback(server.port()), server.username(),
                                        server.credential(), "", milliseconds{8000});
  ASSERT_EQ(first.outcome, TurnProbeOutcome::Relayed) << first.detail;
  EXPECT_TRUE(first.released);

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  TurnProbeReport second;
  for (;;) {
    second = turn_probe_with_deadline(loopback(server.port()), server.username(),
                                      server.credential(), "", milliseconds{8000});
    // 486 is TURN's error code for a reached allocation quota. Only that answer is worth another
    // try; success or any other failure leaves the loop at once and is judged below.
    const bool quota = second.detail.find("486") != std::string::npos;
    if (!quota || std::chrono::steady_clock::now() > give_up) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(second.outcome, TurnProbeOutcome::Relayed) << second.detail;
}

TEST_F(TurnProbeAgainstCoturn, WrongCredentialsAreAnAuthenticationRefusal) {
  webrtc::testing::TurnServer server;
  ASSERT_TRUE(server.ready());
  struct Row {
    std::string username;
    std::string credential;
  };
  // Each row spoils one half of the pair, first the secret and then the name, and both must end in
  // the same outcome.
  for (const Row& row :
       {Row{server.username(), "not-the-secret"}, Row{"someone-else", server.credential()}}) {
    auto report = turn_probe_with_deadline(loopback(server.port()), row.username, row.credential,
                                           "", milliseconds{8000});
    EXPECT_EQ(report.outcome, TurnProbeOutcome::AuthRejected) << report.detail;
    EXPECT_TRUE(is_auth_error_text(report.detail)) << report.detail;
    // The detail is text for people to read, so the server's real secret must not show up in it.
    EXPECT_EQ(report.detail.find(server.credential()), std::string::npos);
    EXPECT_FALSE(report.relayed);
  }
}

TEST(TurnProbe, ASilentServerEndsAtTheDeadline) {
  LoopbackSocket silent;  // bound, never answers
  const auto start = std::chrono::steady_clock::now();
  auto report =
      turn_probe_with_deadline(loopback(silent.port()), "user", "secret", "", milliseconds{400});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(report.outcome, TurnProbeOutcome::Unconfirmed) << report.detail;
  EXPECT_FALSE(report.relayed);
  // Not a timing benchmark: only that the probe does not outlive its deadline by far.
  EXPECT_LT(took, std::chrono::seconds(5));

  // A requested stop ends a probe whose deadline is far away.
  std::stop_source stop;
  // The stop is requested before the probe starts, so the test needs no second thread and no
  // timing.
  stop.request_stop();
  auto stopped = turn_probe_run(loopback(silent.port()), "user", "secret", "",
                                milliseconds{600'000}, stop.get_token());
  EXPECT_EQ(stopped.outcome, TurnProbeOutcome::Unconfirmed);
  // A passed deadline is Unconfirmed as well; the word in the detail shows that the stop ended
  // this probe.
  EXPECT_NE(stopped.detail.find("stopped"), std::string::npos) << stopped.detail;
}

// A scripted server that challenges, then answers the signed Allocate with a success whose
// integrity is missing or made with another key. The probe must not take such an answer.
void serve_forged_allocations(const LoopbackSocket& socket, bool sign_with_wrong_key,
                              const std::atomic<bool>& stop) {
  const LongTermChallenge challenge{"forged.test", "nonce-1", PasswordAlgorithm::Md5, {}};
  // The name and realm match what the probe uses and only the password differs ("guess" against
  // "secret"), so the integrity is well formed but does not verify.
  const auto wrong_key = long_term_key(PasswordAlgorithm::Md5, "user", challenge.realm, "guess");
  while (!stop) {
    // The wait is cut into 50 ms steps so that the loop sees the stop flag even when no more
    // datagrams come; a plain blocking receive could hang the join.
    pollfd entry{socket.fd(), POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) {
      continue;
    }
    core::Bytes buffer(1500);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const auto got = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &length);
    if (got <= 0) {
      continue;
    }
    // Cut to the received length, so that the parser does not take the zero bytes behind the
    // datagram for part of the message.
    buffer.resize(static_cast<std::size_t>(got));
    auto request = StunMessage::parse(buffer);
    if (!request || request->method() != stun_method::kAllocate) {
      continue;
    }
    const bool signed_request = request->has_integrity();
    // The request's transaction id is echoed because a STUN client pairs answers with requests by
    // it; with another id the answer could be dropped before its integrity mattered.
    StunBuilder answer(stun_method::kAllocate,
                       signed_request ? StunClass::Success : StunClass::Error,
                       request->transaction_id());
    if (signed_request) {
      // An address no relay ever gave out: if the probe took the forged success, it would turn up
      // in the report.
      answer.add_xor_address(stun_attr::kXorRelayedAddress, loopback(40999));
      if (sign_with_wrong_key) {
        answer.add_message_integrity(wrong_key.view());
      }
    } else {
      // Two reserved bytes, then the class and the number: 4 and 1 make 401, the challenge that
      // gets the client to sign its next request with the realm and nonce below.
      answer.add(stun_attr::kErrorCode, core::Bytes{0, 0, 4, 1});
      answer.add_text(stun_attr::kRealm, challenge.realm);
      answer.add_text(stun_attr::kNonce, challenge.nonce);
    }
    // STUN wants the fingerprint as the last attribute, so it follows the integrity, which does
    // not cover it.
    answer.add_fingerprint();
    ::sendto(socket.fd(), answer.bytes().data(), answer.bytes().size(), 0,
             reinterpret_cast<sockaddr*>(&from), length);
  }
}

TEST(TurnProbe, AnswersWithoutMatchingIntegrityAreIgnored) {
  // False sends the success without any integrity, true sends it signed with the wrong key.
  for (bool wrong_key : {false, true}) {
    LoopbackSocket socket;
    std::atomic<bool> stop{false};
    std::thread server([&] { serve_forged_allocations(socket, wrong_key, stop); });
    auto report =
        turn_probe_with_deadline(loopback(socket.port()), "user", "secret", "", milliseconds{1200});
    stop = true;
    server.join();
    // Ignored answers leave the probe waiting until its 1200 ms are over, so it ends as it does
    // with a silent server and not as a refusal.
    EXPECT_EQ(report.outcome, TurnProbeOutcome::Unconfirmed) << wrong_key << report.detail;
    EXPECT_FALSE(report.relayed) << wrong_key;
  }
}

}  // namespace
}  // namespace halvo::turn
