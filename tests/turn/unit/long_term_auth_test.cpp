/*
 * Checks the client side of TURN long-term authentication and the helpers that prepare a relay
 * probe. A hand-built 401 goes through read_challenge, which settles the password algorithm; that
 * choice then fixes how long_term_key derives the key, which integrity attribute sign_request
 * writes and which one answer_is_authentic accepts. The probe checks are separate: they sort error
 * texts into authentication failures and others, and pick a probe address out of a list of ICE
 * URLs. Nothing here opens a socket, as messages are built and parsed in memory.
 */
#include "turn/long_term_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "turn/turn_probe.h"

namespace halvo::turn {
namespace {

// PASSWORD-ALGORITHMS entries: algorithm number, parameter length, parameters.
const core::Bytes kMd5AndSha256{0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
// One entry with algorithm number 1 and no parameters, so the list is well formed but leaves no
// choice.
const core::Bytes kMd5Only{0x00, 0x01, 0x00, 0x00};
// Well formed, but number 7 is none of the algorithms the client knows, so refusal must come from
// the choice and not from the parsing.
const core::Bytes kUnknownOnly{0x00, 0x07, 0x00, 0x00};
// The entry announces 8 parameter bytes and only 2 follow, so a reader that trusted the length
// would run off the value.
const core::Bytes kParamsPastEnd{0x00, 0x02, 0x00, 0x08, 0x00, 0x00};

// Each argument left as nullopt leaves its attribute out entirely, which is different from sending
// it empty. The message goes through bytes and the parser, so read_challenge sees what a datagram
// would give it.
StunMessage challenge(std::optional<std::string> realm, std::optional<std::string> nonce,
                      std::optional<core::Bytes> algorithms) {
  StunBuilder builder(stun_method::kAllocate, StunClass::Error, new_transaction_id());
  // The third byte holds the hundreds and the fourth the rest, so 4 and 1 read as 401.
  builder.add(stun_attr::kErrorCode, core::Bytes{0, 0, 4, 1});
  if (realm) {
    builder.add_text(stun_attr::kRealm, *realm);
  }
  if (nonce) {
    builder.add_text(stun_attr::kNonce, *nonce);
  }
  if (algorithms) {
    builder.add(stun_attr::kPasswordAlgorithms, *algorithms);
  }
  return *StunMessage::parse(builder.bytes());
}

TEST(LongTermAuth, ChoosesThePasswordAlgorithmAndRefusesBidDowns) {
  struct Row {
    const char* name;
    std::optional<std::string> realm;
    std::string nonce;
    std::optional<core::Bytes> algorithms;
    // The algorithm the client must settle on.
    std::optional<PasswordAlgorithm> chosen;  // none: the challenge is refused
    // Whether the server's list must be kept in offered_algorithms. It stays false where the list
    // was not used, even if one was sent.
    bool echoed = false;
  };
  // "AAAB" is the feature bit for password algorithms, "AAAC" another feature alone.
  const std::vector<Row> rows = {
      {"no realm", std::nullopt, "n", std::nullopt, std::nullopt},
      {"no nonce cookie: RFC 5389 server", "r", "plain-nonce", std::nullopt,
       PasswordAlgorithm::Md5},
      {"a list without the feature bit is not used", "r", "obMatJos2AAACxyz", kMd5AndSha256,
       PasswordAlgorithm::Md5},
      {"SHA-256 offered", "r", "obZdkUtt3FHCWhaq", kMd5AndSha256, PasswordAlgorithm::Sha256, true},
      {"MD5 alone offered", "r", "obZdkUtt3FHCWhaq", kMd5Only, PasswordAlgorithm::Md5, true},
      {"feature announced, list stripped", "r", "obZdkUtt3FHCWhaq", std::nullopt, std::nullopt},
      {"only unknown algorithms", "r", "obZdkUtt3FHCWhaq", kUnknownOnly, std::nullopt},
      {"malformed list", "r", "obZdkUtt3FHCWhaq", kParamsPastEnd, std::nullopt},
  };
  for (const auto& row : rows) {
    auto read = read_challenge(challenge(row.realm, row.nonce, row.algorithms));
    // The loop goes on after a refused row, because there is no challenge to look into.
    if (!row.chosen) {
      EXPECT_FALSE(read) << row.name;
      continue;
    }
    // Reading the fields of a refused challenge would be invalid, so this check has to stop the
    // test.
    ASSERT_TRUE(read) << row.name << ": " << read.error();
    EXPECT_EQ(read->algorithm, *row.chosen) << row.name;
    EXPECT_EQ(!read->offered_algorithms.empty(), row.echoed) << row.name;
    EXPECT_EQ(read->nonce, row.nonce);
  }
}

// One key is derived per algorithm and used for both signing and checking. The signed request
// itself stands in for an answer, since the check is about the integrity attribute and the key.
TEST(LongTermAuth, SignedRequestsCarryTheChosenIntegrityAndAnswersAreCheckedWithIt) {
  for (auto algorithm : {PasswordAlgorithm::Md5, PasswordAlgorithm::Sha256}) {
    LongTermChallenge chosen{"halvo.test", "obMatJos2AAABn", algorithm,
                             algorithm == PasswordAlgorithm::Sha256 ? kMd5AndSha256 : kMd5Only};
    const auto key = long_term_key(algorithm, "user", chosen.realm, "secret");
    StunBuilder request(stun_method::kAllocate, StunClass::Request, new_transaction_id());
    // The protocol number sits in the top byte of the 32-bit value and the other three bytes are
    // zero; 17 is UDP.
    request.add_u32(stun_attr::kRequestedTransport, 17U << 24);
    sign_request(request, "user", chosen, key);
    auto parsed = StunMessage::parse(request.bytes());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find_text(stun_attr::kUsername), "user");
    EXPECT_EQ(parsed->find_text(stun_attr::kNonce), chosen.nonce);
    EXPECT_TRUE(parsed->find(stun_attr::kPasswordAlgorithm));
    EXPECT_TRUE(answer_is_authentic(*parsed, chosen, key));

    // The other algorithm's integrity, or the right one under another password, is refused.
    const auto other_key = long_term_key(algorithm, "user", chosen.realm, "secreT");
    EXPECT_FALSE(answer_is_authentic(*parsed, chosen, other_key));
    StunBuilder answer(stun_method::kAllocate, StunClass::Success, parsed->transaction_id());
    // The branches are crossed on purpose: a SHA-256 challenge gets the SHA-1 attribute and an MD5
    // challenge the SHA-256 one, both under the correct key. Only the kind of integrity is wrong,
    // so a client that accepted either kind would fail here.
    if (algorithm == PasswordAlgorithm::Sha256) {
      answer.add_message_integrity(key.view());
    } else {
      answer.add_message_integrity_sha256(key.view());
    }
    EXPECT_FALSE(answer_is_authentic(*StunMessage::parse(answer.bytes()), chosen, key));
    // No integrity at all.
    StunBuilder bare(stun_method::kAllocate, StunClass::Success, parsed->transaction_id());
    EXPECT_FALSE(answer_is_authentic(*StunMessage::parse(bare.bytes()), chosen, key));
  }
}

TEST(TurnProbe, AuthErrorTextsAndProbeTargets) {
  struct Text {
    const char* text;
    bool auth;
  };
  // Letter case does not matter, and a bare 403 is enough. The last text starts with a two-byte
  // UTF-8 letter before "UTH", which must not be folded into an ASCII "a".
  for (const Text& row :
       {Text{"allocate refused: 401 Unauthorized", true}, Text{"Authentication failed", true},
        Text{"bad CREDENTIAL", true}, Text{"403", true}, Text{"FORBIDDEN", true},
        Text{"connection refused", false}, Text{"timed out", false},
        Text{"allocate refused: 486 Allocation Quota Reached", false},
        Text{"\xc3\x84UTH", false}}) {
    EXPECT_EQ(is_auth_error_text(row.text), row.auth) << row.text;
  }

  struct Urls {
    std::vector<std::string> urls;
    std::optional<std::string> target;
  };
  // A target needs a lower-case "turn:" scheme, a literal IP address and an explicit port. Entries
  // that do not fit are passed over: in the fourth row the "turns:" URL is skipped and the IPv6
  // one after it is taken.
  const std::vector<Urls> rows = {
      {{"turn:192.0.2.7:3478"}, "192.0.2.7:3478"},
      {{"turn:192.0.2.7:3478?transport=tcp", "turn:192.0.2.7:3478"}, "192.0.2.7:3478"},
      {{"turn:192.0.2.7:3478?transport=udp"}, "192.0.2.7:3478"},
      {{"turns:192.0.2.7:5349", "turn:[2001:db8::1]:3478"}, "[2001:db8::1]:3478"},
      {{"turn:turn.example.org:3478"}, std::nullopt},
      {{"turn:192.0.2.7"}, std::nullopt},
      {{"TURN:192.0.2.7:3478"}, std::nullopt},
      {{"stun:192.0.2.7:3478"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto target = turn_probe_target(row.urls);
    EXPECT_EQ(target ? std::optional<std::string>(target->to_string()) : std::nullopt, row.target)
        << (row.urls.empty() ? "(none)" : row.urls.front());
  }
}

}  // namespace
}  // namespace halvo::turn
