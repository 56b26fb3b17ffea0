/*
 * Turns a server's challenge into what a client needs to sign requests and check the replies.
 * read_challenge settles the algorithm once; long_term_key, sign_request and answer_is_authentic
 * must all follow that choice, because the key is a digest made with it. The stored
 * offered_algorithms doubles as the flag for sending the algorithm attributes. Nothing is kept
 * here between calls: the caller holds the challenge and the key and passes them back in.
 */
#include "turn/long_term_auth.h"

#include <openssl/evp.h>

#include <array>
#include <optional>

namespace halvo::turn {

namespace {

constexpr std::string_view kNonceCookie = "obMatJos2";
constexpr std::size_t kFeatureChars = 4;  // base64 of the 24 security feature bits
// Bit 0, the rightmost (RFC 8489 section 18.1 with its verified erratum 6290).
constexpr std::uint32_t kPasswordAlgorithmsFeature = 0x000001;

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// The security features of a nonce that starts with the cookie; none for any other nonce.
std::optional<std::uint32_t> nonce_features(std::string_view nonce) {
  // The size is checked first so that the four digits after the cookie can be read without running
  // past the end. Digits "AAAB" give 1, which announces password algorithms; "AAAA" gives 0.
  if (nonce.size() < kNonceCookie.size() + kFeatureChars || !nonce.starts_with(kNonceCookie)) {
    return std::nullopt;
  }
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < kFeatureChars; ++i) {
    const int digit = base64_digit(nonce[kNonceCookie.size() + i]);
    if (digit < 0) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
  }
  return bits;
}

// The algorithm numbers of a PASSWORD-ALGORITHMS value; false when it is malformed.
bool offered(core::ByteView value, bool& md5, bool& sha256) {
  // The flags are only ever raised here, so the caller must start them at false. Other algorithm
  // numbers are stepped over, and an empty value counts as well formed with neither flag set.
  std::size_t at = 0;
  while (at < value.size()) {
    if (value.size() - at < 4) {
      return false;
    }
    const auto algorithm = static_cast<std::uint16_t>((value[at] << 8) | value[at + 1]);
    const std::size_t params = static_cast<std::size_t>((value[at + 2] << 8) | value[at + 3]);
    // Parameters are padded to a multiple of 4: with params = 5 the step is 4 + 8 = 12. The last
    // entry needs its padding too, or the check below refuses the value.
    const std::size_t step = 4 + ((params + 3) & ~static_cast<std::size_t>(3));
    if (step > value.size() - at) {
      return false;
    }
    md5 = md5 || algorithm == static_cast<std::uint16_t>(PasswordAlgorithm::Md5);
    sha256 = sha256 || algorithm == static_cast<std::uint16_t>(PasswordAlgorithm::Sha256);
    at += step;
  }
  return true;
}

}  // namespace

std::expected<LongTermChallenge, std::string> read_challenge(const StunMessage& answer) {
  auto realm = answer.find_text(stun_attr::kRealm);
  auto nonce = answer.find_text(stun_attr::kNonce);
  if (!realm || !nonce || nonce->empty()) {
    return std::unexpected("challenge without REALM or NONCE");
  }
  LongTermChallenge challenge{*realm, *nonce, PasswordAlgorithm::Md5, {}};
  const auto features = nonce_features(*nonce);
  if (!features || (*features & kPasswordAlgorithmsFeature) == 0) {
    return challenge;  // a server of RFC 5389: MD5, nothing echoed
  }
  auto algorithms = answer.find(stun_attr::kPasswordAlgorithms);
  if (!algorithms) {
    return std::unexpected("challenge announces password algorithms but lists none");
  }
  bool md5 = false;
  bool sha256 = false;
  if (!offered(*algorithms, md5, sha256)) {
    return std::unexpected("malformed PASSWORD-ALGORITHMS");
  }
  if (!md5 && !sha256) {
    return std::unexpected("no supported password algorithm offered");
  }
  // SHA-256 wins whatever the order of the server's list.
  challenge.algorithm = sha256 ? PasswordAlgorithm::Sha256 : PasswordAlgorithm::Md5;
  // The raw bytes are kept, unknown entries included, so that the echo matches what the server
  // sent. At least one entry was recognised by now, so the copy is not empty and sign_request can
  // read emptiness as "feature off".
  challenge.offered_algorithms.assign(algorithms->begin(), algorithms->end());
  return challenge;
}

crypto::SecretBytes long_term_key(PasswordAlgorithm algorithm, std::string_view username,
                                  std::string_view realm, std::string_view password) {
  std::string input;
  // Reserving the full size, with 2 for the colons, keeps the appends from reallocating and
  // leaving a stray copy of the password in freed memory that the wipe below would not reach.
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  const EVP_MD* md = algorithm == PasswordAlgorithm::Sha256 ? EVP_sha256() : EVP_md5();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  const bool ok = EVP_Digest(input.data(), input.size(), digest.data(), &size, md, nullptr) == 1;
  crypto::secure_wipe(input);
  crypto::SecretBytes key(core::ByteView(digest.data(), ok ? size : 0));
  crypto::secure_wipe(digest);
  return key;
}

// The order matters: the integrity attribute covers just what was added before it, and FINGERPRINT
// has to close the message.
void sign_request(StunBuilder& request, std::string_view username,
                  const LongTermChallenge& challenge, const crypto::SecretBytes& key) {
  request.add_text(stun_attr::kUsername, username);
  request.add_text(stun_attr::kRealm, challenge.realm);
  request.add_text(stun_attr::kNonce, challenge.nonce);
  if (!challenge.offered_algorithms.empty()) {
    request.add(stun_attr::kPasswordAlgorithms, challenge.offered_algorithms);
    const auto number = static_cast<std::uint16_t>(challenge.algorithm);
    // For SHA-256 the value is 00 02 00 00: the algorithm number, then a parameter length of zero.
    const std::array<std::uint8_t, 4> chosen{static_cast<std::uint8_t>(number >> 8),
                                             static_cast<std::uint8_t>(number), 0, 0};
    request.add(stun_attr::kPasswordAlgorithm, chosen);
  }
  if (challenge.algorithm == PasswordAlgorithm::Sha256) {
    request.add_message_integrity_sha256(key.view());
  } else {
    request.add_message_integrity(key.view());
  }
  request.add_fingerprint();
}

// Only the attribute of the chosen algorithm counts: under SHA-256, an answer that carries just
// the SHA-1 MESSAGE-INTEGRITY is rejected.
bool answer_is_authentic(const StunMessage& answer, const LongTermChallenge& challenge,
                         const crypto::SecretBytes& key) {
  return challenge.algorithm == PasswordAlgorithm::Sha256
             ? answer.verify_integrity_sha256(key.view())
             : answer.verify_integrity(key.view());
}

}  // namespace halvo::turn
