#include "turn/turn_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stop_token>
#include <utility>

#include "crypto/random.h"
#include "crypto/secret.h"
#include "turn/long_term_auth.h"
#include "turn/stun_message.h"

namespace halvo::turn {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Datagrams are read into buffers of this size; a longer one is dropped unread.
constexpr std::size_t kMaxDatagram = 1500;
constexpr std::size_t kTokenSize = 16;
constexpr std::uint32_t kUdpTransport = 17U << 24;  // REQUESTED-TRANSPORT: UDP, RFFU zero
constexpr std::uint32_t kIpv6Family = 0x02U << 24;  // REQUESTED-ADDRESS-FAMILY: IPv6
// RFC 8489 section 6.2.1: the first retransmission after 500 ms, each wait twice the last.
constexpr milliseconds kInitialRto{500};
constexpr milliseconds kBindingWait{3000};
// A server may answer 438 (Stale Nonce) more than once; past this the exchange gives up.
constexpr int kStaleNonceRetries = 2;
constexpr std::size_t kMaxReasonChars = 128;
// How long one wait lasts at most before the stop request is looked at again.
constexpr milliseconds kStopCheck{100};

class UdpSocket {
 public:
  static std::optional<UdpSocket> open(int family, std::stop_token stop) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return std::nullopt;
    }
    UdpSocket socket(fd, std::move(stop));
    sockaddr_storage any{};
    TransportAddress unspecified;
    unspecified.ipv6 = family == AF_INET6;
    const socklen_t length = unspecified.to_sockaddr(any);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), length) != 0) {
      return std::nullopt;
    }
    return socket;
  }

  UdpSocket(UdpSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), stop_(std::move(other.stop_)) {}
  UdpSocket& operator=(UdpSocket&&) = delete;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  bool send_to(core::ByteView data, const TransportAddress& to) const {
    sockaddr_storage address{};
    const socklen_t length = to.to_sockaddr(address);
    const auto sent = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), length);
    return sent == static_cast<ssize_t>(data.size());
  }

  enum class Wait { Datagram, Timeout, Stopped, Error };

  // One datagram of at most kMaxDatagram bytes, waiting until `until` at the latest, or until
  // a stop is requested.
  Wait receive(Clock::time_point until, core::Bytes& out, TransportAddress& from) const {
    for (;;) {
      if (stop_.stop_requested()) {
        return Wait::Stopped;
      }
      const auto now = Clock::now();
      if (now >= until) {
        return Wait::Timeout;
      }
      const auto left = std::chrono::ceil<milliseconds>(until - now);
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kStopCheck).count()));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        return Wait::Error;
      }
      if (ready == 0) {
        continue;
      }
      out.assign(kMaxDatagram, 0);
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const auto got = ::recvfrom(fd_, out.data(), out.size(), MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&address), &length);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED)) {
        continue;
      }
      if (got < 0) {
        return Wait::Error;
      }
      if (static_cast<std::size_t>(got) > out.size()) {
        continue;  // longer than any answer the probe expects: dropped
      }
      auto source = TransportAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&address), length);
      if (!source) {
        continue;
      }
      out.resize(static_cast<std::size_t>(got));
      from = *source;
      return Wait::Datagram;
    }
  }

 private:
  UdpSocket(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}
  int fd_ = -1;
  std::stop_token stop_;
};

constexpr std::string_view kStoppedText = "stopped before the end";

struct Exchange {
  std::optional<StunMessage> answer;
  std::string error;  // empty when the wait ended at `until`
};

using AnswerCheck = std::function<bool(const StunMessage&)>;

// Sends `request` to `server` and waits until `until` for an answer with its transaction id
// from the server's address that passes `check`, retransmitting on the RFC 8489 schedule.
Exchange transact(const UdpSocket& socket, const TransportAddress& server,
                  const core::Bytes& request, const TransactionId& transaction,
                  Clock::time_point until, const AnswerCheck& check) {
  milliseconds rto = kInitialRto;
  core::Bytes datagram;
  TransportAddress from;
  while (Clock::now() < until) {
    if (!socket.send_to(request, server)) {
      return {std::nullopt, "sending to the TURN server failed"};
    }
    const auto retransmit_at = std::min(until, Clock::now() + rto);
    rto *= 2;
    for (;;) {
      const auto wait = socket.receive(retransmit_at, datagram, from);
      if (wait == UdpSocket::Wait::Error) {
        return {std::nullopt, "receiving from the TURN server failed"};
      }
      if (wait == UdpSocket::Wait::Stopped) {
        return {std::nullopt, std::string(kStoppedText)};
      }
      if (wait == UdpSocket::Wait::Timeout) {
        break;
      }
      if (from != server) {
        continue;
      }
      auto message = StunMessage::parse(datagram);
      if (!message || message->transaction_id() != transaction ||
          (message->message_class() != StunClass::Success &&
           message->message_class() != StunClass::Error) ||
          !check(*message)) {
        continue;
      }
      return {std::move(message), {}};
    }
  }
  return {};
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= kMaxReasonChars) {
      break;
    }
    out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return out;
}

std::string error_text(std::string_view what, const StunMessage& answer) {
  auto code = answer.error_code();
  if (!code) {
    return std::string(what) + " refused without a readable error code";
  }
  std::string text = std::string(what) + " refused: " + std::to_string(code->first);
  const std::string reason = printable(code->second);
  if (!reason.empty()) {
    text += " " + reason;
  }
  return text;
}

bool is_error(const StunMessage& answer, int code) {
  auto error = answer.error_code();
  return answer.message_class() == StunClass::Error && error && error->first == code;
}

class Probe {
 public:
  Probe(const TransportAddress& server, std::string_view username, std::string_view credential,
        std::string_view realm, ProbeDeadline deadline, std::stop_token stop)
      : server_(server),
        username_(username),
        credential_(core::as_bytes(credential)),
        expected_realm_(realm),
        deadline_(deadline),
        stop_(std::move(stop)) {}

  TurnProbeReport run() {
    auto client = UdpSocket::open(server_.family(), stop_);
    if (!client) {
      return finish(TurnProbeOutcome::Failed, "cannot open the client socket");
    }
    client_.emplace(std::move(*client));
    if (!allocate()) {
      return std::move(report_);
    }
    relay_check();
    release();
    return std::move(report_);
  }

 private:
  TurnProbeReport finish(TurnProbeOutcome outcome, std::string detail) {
    report_.outcome = outcome;
    report_.detail = std::move(detail);
    return std::move(report_);
  }

  void set(TurnProbeOutcome outcome, std::string detail) {
    report_.outcome = outcome;
    report_.detail = std::move(detail);
  }

  // The outcome of an exchange that brought no answer: the deadline or a stop, or a socket
  // failure.
  void set_no_answer(const Exchange& exchange, std::string_view step, bool allocated) {
    if (exchange.error == kStoppedText) {
      set(TurnProbeOutcome::Unconfirmed, std::string(step) + ": " + exchange.error);
    } else if (exchange.error.empty()) {
      set(TurnProbeOutcome::Unconfirmed, std::string(step) + ": no answer before the deadline");
    } else {
      set(allocated ? TurnProbeOutcome::Unconfirmed : TurnProbeOutcome::Failed,
          std::string(step) + ": " + exchange.error);
    }
  }

  bool adopt_challenge(const StunMessage& answer) {
    auto challenge = read_challenge(answer);
    if (!challenge) {
      set(TurnProbeOutcome::Failed, "allocate: " + challenge.error());
      return false;
    }
    if (!expected_realm_.empty() && challenge->realm != expected_realm_) {
      set(TurnProbeOutcome::Failed, "allocate: the server's realm is not the expected one");
      return false;
    }
    key_ = long_term_key(challenge->algorithm, username_, challenge->realm,
                         core::as_text(credential_.view()));
    challenge_ = std::move(*challenge);
    return true;
  }

  core::Bytes build(std::uint16_t method, const std::function<void(StunBuilder&)>& add,
                    const TransactionId& transaction) const {
    StunBuilder request(method, StunClass::Request, transaction);
    add(request);
    if (challenge_) {
      sign_request(request, username_, *challenge_, key_);
    } else {
      request.add_fingerprint();
    }
    return request.bytes();
  }

  // A request signed with the challenge, renewing the nonce on 438 (Stale Nonce). Answers must
  // be authentic; only the 401 and 438 challenges may come without integrity.
  Exchange signed_exchange(std::uint16_t method, const std::function<void(StunBuilder&)>& add,
                           Clock::time_point until) {
    const AnswerCheck check = [this](const StunMessage& answer) {
      if (!challenge_) {
        return true;  // a server that asked for no credentials has nothing to sign with
      }
      if (answer_is_authentic(answer, *challenge_, key_)) {
        return true;
      }
      const bool unsigned_answer = !answer.has_integrity() && !answer.has_integrity_sha256();
      return unsigned_answer && (is_error(answer, 401) || is_error(answer, 438));
    };
    for (int attempt = 0;; ++attempt) {
      const auto transaction = new_transaction_id();
      auto exchange =
          transact(*client_, server_, build(method, add, transaction), transaction, until, check);
      if (!exchange.answer || !is_error(*exchange.answer, 438) || attempt >= kStaleNonceRetries) {
        return exchange;
      }
      auto renewed = read_challenge(*exchange.answer);
      if (!renewed || (!expected_realm_.empty() && renewed->realm != expected_realm_)) {
        return exchange;
      }
      if (renewed->realm != challenge_->realm || renewed->algorithm != challenge_->algorithm) {
        key_ = long_term_key(renewed->algorithm, username_, renewed->realm,
                             core::as_text(credential_.view()));
      }
      challenge_ = std::move(*renewed);
    }
  }

  // Without REQUESTED-ADDRESS-FAMILY a server relays on IPv4 (RFC 8656 section 7.2); the peer
  // socket has the server's family, so a server reached over IPv6 is asked for an IPv6 relay.
  void add_allocate_attributes(StunBuilder& request) const {
    request.add_u32(stun_attr::kRequestedTransport, kUdpTransport);
    if (server_.ipv6) {
      request.add_u32(stun_attr::kRequestedAddressFamily, kIpv6Family);
    }
  }

  // The allocation; false when there is none (the report then holds the outcome).
  bool allocate() {
    const auto add = [this](StunBuilder& request) { add_allocate_attributes(request); };
    const auto transaction = new_transaction_id();
    auto first = transact(*client_, server_, build(stun_method::kAllocate, add, transaction),
                          transaction, deadline_, [](const StunMessage&) { return true; });
    if (!first.answer) {
      set_no_answer(first, "allocate", false);
      return false;
    }
    Exchange answer = std::move(first);
    if (is_error(*answer.answer, 401)) {
      if (!adopt_challenge(*answer.answer)) {
        return false;
      }
      answer = signed_exchange(stun_method::kAllocate, add, deadline_);
      if (!answer.answer) {
        set_no_answer(answer, "allocate", false);
        return false;
      }
    }
    const StunMessage& result = *answer.answer;
    if (result.message_class() == StunClass::Error) {
      std::string text = error_text("allocate", result);
      const auto outcome =
          is_auth_error_text(text) ? TurnProbeOutcome::AuthRejected : TurnProbeOutcome::Failed;
      set(outcome, std::move(text));
      return false;
    }
    allocated_ = true;
    report_.relayed = result.find_xor_address(stun_attr::kXorRelayedAddress);
    report_.mapped = result.find_xor_address(stun_attr::kXorMappedAddress);
    if (!report_.relayed) {
      set(TurnProbeOutcome::Failed, "allocate: the answer holds no relayed address");
      return true;  // there may be an allocation to free
    }
    return true;
  }

  void relay_check() {
    if (!report_.relayed) {
      return;
    }
    auto peer = UdpSocket::open(server_.family(), stop_);
    if (!peer) {
      set(TurnProbeOutcome::Failed, "cannot open the peer socket");
      return;
    }
    if (!learn_peer_address(*peer)) {
      return;
    }
    const auto permit = [this](StunBuilder& request) {
      request.add_xor_address(stun_attr::kXorPeerAddress, *report_.peer_mapped);
    };
    auto permission = signed_exchange(stun_method::kCreatePermission, permit, deadline_);
    if (!permission.answer) {
      set_no_answer(permission, "create permission", true);
      return;
    }
    if (permission.answer->message_class() != StunClass::Success) {
      set(TurnProbeOutcome::Unconfirmed, error_text("create permission", *permission.answer));
      return;
    }
    std::array<std::uint8_t, kTokenSize> token{};
    crypto::random_bytes(token);
    if (!peer->send_to(token, *report_.relayed)) {
      set(TurnProbeOutcome::Unconfirmed, "sending the token to the relayed address failed");
      return;
    }
    await_token(token);
  }

  bool learn_peer_address(const UdpSocket& peer) {
    const auto transaction = new_transaction_id();
    StunBuilder binding(stun_method::kBinding, StunClass::Request, transaction);
    binding.add_fingerprint();
    const auto until = std::min(deadline_, Clock::now() + kBindingWait);
    auto answer = transact(peer, server_, binding.bytes(), transaction, until,
                           [](const StunMessage&) { return true; });
    if (!answer.answer) {
      set(TurnProbeOutcome::Unconfirmed,
          answer.error.empty() ? "binding: no answer in time" : "binding: " + answer.error);
      return false;
    }
    if (answer.answer->message_class() == StunClass::Success) {
      report_.peer_mapped = answer.answer->find_xor_address(stun_attr::kXorMappedAddress);
    }
    if (!report_.peer_mapped) {
      set(TurnProbeOutcome::Unconfirmed, "binding: the answer holds no mapped address");
      return false;
    }
    return true;
  }

  void await_token(const std::array<std::uint8_t, kTokenSize>& token) {
    core::Bytes datagram;
    TransportAddress from;
    for (;;) {
      const auto wait = client_->receive(deadline_, datagram, from);
      if (wait == UdpSocket::Wait::Timeout) {
        set(TurnProbeOutcome::Unconfirmed, "the token did not come out of the relay in time");
        return;
      }
      if (wait == UdpSocket::Wait::Error) {
        set(TurnProbeOutcome::Unconfirmed, "receiving from the relay failed");
        return;
      }
      if (wait == UdpSocket::Wait::Stopped) {
        set(TurnProbeOutcome::Unconfirmed, std::string(kStoppedText));
        return;
      }
      if (from != server_) {
        continue;
      }
      auto message = StunMessage::parse(datagram);
      if (!message || message->method() != stun_method::kData ||
          message->message_class() != StunClass::Indication) {
        continue;
      }
      auto data = message->find(stun_attr::kData);
      if (data && data->size() >= kTokenSize &&
          std::equal(token.begin(), token.end(), data->begin())) {
        set(TurnProbeOutcome::Relayed, {});
        return;
      }
    }
  }

  // Frees the allocation (RFC 8656 section 7: a Refresh with LIFETIME 0). Within the deadline
  // the answer is awaited; past it, or once a stop is requested, the request is sent once and
  // not awaited.
  void release() {
    if (!allocated_) {
      return;
    }
    const auto add = [](StunBuilder& request) { request.add_u32(stun_attr::kLifetime, 0); };
    if (Clock::now() >= deadline_ || stop_.stop_requested()) {
      (void)client_->send_to(build(stun_method::kRefresh, add, new_transaction_id()), server_);
      return;
    }
    auto answer = signed_exchange(stun_method::kRefresh, add, deadline_);
    report_.released = answer.answer && answer.answer->message_class() == StunClass::Success;
  }

  TransportAddress server_;
  std::string username_;
  crypto::SecretBytes credential_;
  std::string expected_realm_;
  ProbeDeadline deadline_;
  std::stop_token stop_;
  std::optional<UdpSocket> client_;
  std::optional<LongTermChallenge> challenge_;
  crypto::SecretBytes key_;
  bool allocated_ = false;
  TurnProbeReport report_;
};

}  // namespace

std::string_view turn_probe_outcome_name(TurnProbeOutcome outcome) {
  switch (outcome) {
    case TurnProbeOutcome::Relayed:
      return "Relayed";
    case TurnProbeOutcome::Unconfirmed:
      return "Unconfirmed";
    case TurnProbeOutcome::Failed:
      return "Failed";
    case TurnProbeOutcome::AuthRejected:
      return "AuthRejected";
  }
  return "Failed";
}

bool is_auth_error_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (std::string_view word : {"auth", "credential", "unauthorized", "forbidden", "401", "403"}) {
    if (lower.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TurnProbeReport turn_probe_allocate(const TransportAddress& server, std::string_view username,
                                    std::string_view credential, std::string_view realm,
                                    ProbeDeadline deadline, std::stop_token stop) {
  return Probe(server, username, credential, realm, deadline, std::move(stop)).run();
}

TurnProbeReport turn_probe_with_deadline(const TransportAddress& server, std::string_view username,
                                         std::string_view credential, std::string_view realm,
                                         std::chrono::milliseconds limit, std::stop_token stop) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
  const ProbeDeadline deadline =
      limit >= room ? Clock::time_point::max() : now + std::max(limit, milliseconds{0});
  return turn_probe_allocate(server, username, credential, realm, deadline, std::move(stop));
}

TurnProbeReport turn_probe_run(const TransportAddress& server, std::string_view username,
                               std::string_view credential, std::string_view realm,
                               std::chrono::milliseconds limit, std::stop_token stop) {
  return turn_probe_with_deadline(server, username, credential, realm, limit, std::move(stop));
}

std::optional<TransportAddress> turn_probe_target(const std::vector<std::string>& urls) {
  constexpr std::string_view kScheme = "turn:";
  for (const auto& url : urls) {
    if (!std::string_view(url).starts_with(kScheme)) {
      continue;
    }
    const std::string_view rest = std::string_view(url).substr(kScheme.size());
    const auto query_at = rest.find('?');
    if (query_at != std::string_view::npos &&
        rest.substr(query_at + 1).find("transport=tcp") != std::string_view::npos) {
      continue;
    }
    if (auto address = TransportAddress::parse(rest.substr(0, query_at))) {
      return address;
    }
  }
  return std::nullopt;
}

}  // namespace halvo::turn
