// The client side of STUN's long-term credential mechanism (RFC 8489 section 9.2, used by TURN):
// reading a server's challenge (a 401 or 438 answer with REALM and NONCE), choosing the password
// algorithm, deriving the key, signing requests and authenticating answers.
//
// The password algorithm is SHA-256 when the server offers it through PASSWORD-ALGORITHMS under
// a nonce cookie that announces the feature, else MD5 (RFC 5389). A nonce cookie that announces
// password algorithms without the list is a bid-down and is refused (section 9.2.5).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "crypto/secret.h"
#include "turn/stun_message.h"

namespace halvo::turn {

enum class PasswordAlgorithm : std::uint16_t { Md5 = 0x0001, Sha256 = 0x0002 };

struct LongTermChallenge {
  std::string realm;
  std::string nonce;
  PasswordAlgorithm algorithm = PasswordAlgorithm::Md5;
  // The server's PASSWORD-ALGORITHMS value, echoed in every signed request when the nonce
  // cookie announced the feature; empty otherwise.
  core::Bytes offered_algorithms;
};

// The challenge of a 401 or 438 answer; the error text when it lacks REALM or NONCE, offers no
// algorithm this client knows, or is a bid-down.
[[nodiscard]] std::expected<LongTermChallenge, std::string> read_challenge(
    const StunMessage& answer);

// MD5 or SHA-256 of "username:realm:password" (the password as given: callers pass credentials
// that a server issued, which need no further preparation).
[[nodiscard]] crypto::SecretBytes long_term_key(PasswordAlgorithm algorithm,
                                                std::string_view username, std::string_view realm,
                                                std::string_view password);

// Adds USERNAME, REALM, NONCE, the algorithm attributes when the feature is on, the integrity
// attribute of the challenge's algorithm and FINGERPRINT. Add every other attribute first.
void sign_request(StunBuilder& request, std::string_view username,
                  const LongTermChallenge& challenge, const crypto::SecretBytes& key);

// Whether an answer to a signed request carries the integrity attribute of the challenge's
// algorithm, matching the key.
[[nodiscard]] bool answer_is_authentic(const StunMessage& answer,
                                       const LongTermChallenge& challenge,
                                       const crypto::SecretBytes& key);

}  // namespace halvo::turn
