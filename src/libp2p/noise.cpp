/*
 * Runs the Noise handshake as a walk over token tables and turns its result into two transport
 * ciphers. write_message and read_message take the tokens of the current message in order; each
 * token sends or takes in a public key, or feeds a Diffie-Hellman result into the chaining key,
 * and the payload comes last. Both sides must make the same sequence of changes to the shared
 * State (chaining key, transcript hash, cipher), or the next encrypted piece does not open. Once
 * the table is used up, split derives one cipher per direction. From then on NoiseCipherState
 * works alone, and its nonce counter must not give out the same value twice under one key.
 */
#include "libp2p/noise.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/try.h"
#include "crypto/hkdf.h"
#include "crypto/secret.h"

namespace halvo::libp2p {
namespace {

// E and S carry a public key in the message. The two-letter tokens send nothing: they run a key
// agreement, the first letter standing for the initiator's key and the second for the responder's.
enum class Token { E, S, EE, ES, SE, SS };

struct PatternSpec {
  std::string_view name;
  bool responder_static_known;  // "<- s" pre-message
  // Indexed by State::next_message: the initiator writes the even entries, the responder the odd
  // ones. The order of tokens within an entry decides which key encrypts what follows.
  std::vector<std::vector<Token>> messages;
};

// The tables are function-local statics, so the reference stays valid and State can keep a plain
// pointer to one.
const PatternSpec& spec_of(NoisePattern pattern) {
  static const PatternSpec xx{
      "Noise_XX_25519_ChaChaPoly_SHA256",
      false,
      {{Token::E}, {Token::E, Token::EE, Token::S, Token::ES}, {Token::S, Token::SE}}};
  static const PatternSpec nk{
      "Noise_NK_25519_ChaChaPoly_SHA256", true, {{Token::E, Token::ES}, {Token::E, Token::EE}}};
  return pattern == NoisePattern::XX ? xx : nk;
}

std::unexpected<Error> handshake_error(std::string message) {
  return fail(ErrorKind::HandshakeFailed, "noise: " + std::move(message));
}

Error cipher_key_refused(const core::AppError& error) {
  return Error(ErrorKind::HandshakeFailed, "noise: cipher key: " + error.message());
}

// Bytes 0 to 3 stay zero and the counter fills bytes 4 to 11, lowest byte first: n = 0x0102 gives
// nonce[4] = 0x02, nonce[5] = 0x01 and zeros elsewhere.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i)
    nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

Expected<void> seal_parts(crypto::ChaCha20Poly1305& aead, std::uint64_t n,
                          std::span<const core::ByteView> parts, std::span<std::uint8_t> out) {
  if (!aead.seal_gather(nonce_bytes(n), {}, parts, out))
    return handshake_error("encryption failed");
  return {};
}

}  // namespace

// ---- cipher state ----

Expected<NoiseCipherState> NoiseCipherState::with_key(core::ByteView key, std::size_t contexts) {
  HALVO_TRY_ASSIGN_MAP(auto aead, crypto::ChaCha20Poly1305::create(key), cipher_key_refused);
  NoiseCipherState state;
  state.aead_.emplace(std::move(aead));
  // Starts at 1 because aead_ is already the first context: three contexts put two in more_aead_,
  // and 0 or 1 gives just aead_.
  for (std::size_t i = 1; i < contexts; ++i) {
    HALVO_TRY_ASSIGN_MAP(auto more, crypto::ChaCha20Poly1305::create(key), cipher_key_refused);
    state.more_aead_.push_back(std::move(more));
  }
  return state;
}

Expected<std::array<std::uint8_t, 12>> NoiseCipherState::next_nonce() {
  // 2^64 - 1 is reserved (section 5.1); reaching it means the channel must end.
  if (nonce_ == UINT64_MAX)
    return fail(ErrorKind::LimitExceeded, "noise nonce exhausted");
  // Returns the value before the increment, so the first nonce under a key is 0. The counter moves
  // before the cipher runs, so a seal or open that fails has still used its nonce.
  return nonce_bytes(nonce_++);
}

// Comparing with the remaining distance avoids overflow in nonce_ + n. With nonce_ at 2^64 - 3,
// two nonces are granted (2^64 - 3 and 2^64 - 2) and the counter stops at the reserved value;
// asking for three fails and leaves the counter as it was.
Expected<std::uint64_t> NoiseCipherState::take_nonces(std::size_t n) {
  // Every nonce handed out stays below the reserved 2^64 - 1.
  if (n > UINT64_MAX - nonce_)
    return fail(ErrorKind::LimitExceeded, "noise nonce exhausted");
  const std::uint64_t first = nonce_;
  nonce_ += n;
  return first;
}

// Lane 0 is aead_ and lane k is more_aead_[k - 1], so a state with three contexts accepts lanes 0
// to 2. Anything else, or a state without a key, gives null, which the *_at forms report as an
// error.
crypto::ChaCha20Poly1305* NoiseCipherState::context(int lane) noexcept {
  if (!aead_ || lane < 0 || static_cast<std::size_t>(lane) > more_aead_.size())
    return nullptr;
  return lane == 0 ? &*aead_ : &more_aead_[static_cast<std::size_t>(lane) - 1];
}

// Leaves nonce_ alone, which is what lets several lanes run at once. The caller passes a nonce
// from take_nonces and uses it for one frame only, as ChaCha20-Poly1305 breaks down when a nonce
// repeats under a key.
Expected<void> NoiseCipherState::encrypt_parts_at(std::uint64_t nonce, int lane,
                                                  std::span<const core::ByteView> parts,
                                                  std::span<std::uint8_t> out) {
  auto* aead = context(lane);
  if (aead == nullptr)
    return handshake_error("no transport key");
  return seal_parts(*aead, nonce, parts, out);
}

// The nonce must be the one the sender used for this frame, so a batch passes its first nonce plus
// the frame's position, whatever order the frames are opened in.
Expected<void> NoiseCipherState::decrypt_at(std::uint64_t nonce, int lane,
                                            core::ByteView ciphertext,
                                            std::span<std::uint8_t> out) {
  auto* aead = context(lane);
  if (aead == nullptr)
    return handshake_error("no transport key");
  if (!aead->open_into(nonce_bytes(nonce), {}, ciphertext, out))
    return handshake_error("decryption failed");
  return {};
}

Expected<core::Bytes> NoiseCipherState::encrypt_with_ad(core::ByteView ad,
                                                        core::ByteView plaintext) {
  // The keyless path uses no nonce. In XX this is how the first message's payload travels in the
  // clear.
  if (!aead_)
    return core::Bytes(plaintext.begin(), plaintext.end());
  HALVO_TRY_ASSIGN(const auto nonce, next_nonce());
  auto sealed = aead_->seal(nonce, ad, plaintext);
  if (!sealed)
    return handshake_error("encryption failed");
  return std::move(*sealed);
}

Expected<core::Bytes> NoiseCipherState::decrypt_with_ad(core::ByteView ad,
                                                        core::ByteView ciphertext) {
  if (!aead_)
    return core::Bytes(ciphertext.begin(), ciphertext.end());
  HALVO_TRY_ASSIGN(const auto nonce, next_nonce());
  auto opened = aead_->open(nonce, ad, ciphertext);
  if (!opened)
    return handshake_error("decryption failed");
  return std::move(*opened);
}

Expected<void> NoiseCipherState::encrypt_into(core::ByteView plaintext,
                                              std::span<std::uint8_t> out) {
  if (!aead_)
    return handshake_error("no transport key");
  HALVO_TRY_ASSIGN(const auto nonce, next_nonce());
  if (!aead_->seal_into(nonce, {}, plaintext, out))
    return handshake_error("encryption failed");
  return {};
}

Expected<void> NoiseCipherState::encrypt_parts_into(std::span<const core::ByteView> parts,
                                                    std::span<std::uint8_t> out) {
  if (!aead_)
    return handshake_error("no transport key");
  // Takes the nonce as a number because seal_parts builds the 12 bytes itself; it comes from the
  // same counter as encrypt_into, so the two forms can be mixed on one channel.
  HALVO_TRY_ASSIGN(const std::uint64_t nonce, take_nonces(1));
  return seal_parts(*aead_, nonce, parts, out);
}

Expected<void> NoiseCipherState::decrypt_into(core::ByteView ciphertext,
                                              std::span<std::uint8_t> out) {
  if (!aead_)
    return handshake_error("no transport key");
  HALVO_TRY_ASSIGN(const auto nonce, next_nonce());
  if (!aead_->open_into(nonce, {}, ciphertext, out))
    return handshake_error("decryption failed");
  return {};
}

std::string_view noise_protocol_name(NoisePattern pattern) noexcept {
  return spec_of(pattern).name;
}

// ---- symmetric and handshake state ----

struct NoiseHandshake::State {
  const PatternSpec* spec = nullptr;
  bool initiator = true;
  // Counts messages finished by either side, so its parity tells whose turn it is.
  std::size_t next_message = 0;

  // The chaining key: salt of each HKDF step, replaced by that step's first output, and the source
  // of the transport keys in split.
  std::array<std::uint8_t, 32> ck{};
  // Running hash of the transcript. It is the associated data of each encrypted handshake piece,
  // so sides that saw different bytes fail at the next decryption.
  crypto::Sha256Digest h{};
  // Replaced whole by mix_key, so its nonce restarts at 0 with each new key; it has no key until
  // the first key agreement.
  NoiseCipherState cipher;

  std::optional<crypto::X25519KeyPair> s;
  std::optional<crypto::X25519KeyPair> e;
  std::optional<crypto::X25519KeyPair> fixed_e;
  std::optional<crypto::X25519PublicKey> rs;
  std::optional<crypto::X25519PublicKey> re;

  ~State() { crypto::secure_wipe(ck); }

  // Sets h to SHA-256(h || data). Order counts: both sides have to mix the same bytes in the same
  // sequence.
  void mix_hash(core::ByteView data) {
    crypto::Sha256 hash;
    hash.update(h);
    hash.update(data);
    h = hash.finish();
  }

  // HKDF(ck, ikm) with two outputs is RFC 5869 HKDF with the chaining key as salt and an
  // empty info (Noise section 4.3).
  Expected<void> mix_key(core::ByteView ikm) {
    // The first 32 bytes become the next chaining key, the last 32 the cipher key.
    std::array<std::uint8_t, 64> out{};
    if (!crypto::hkdf_sha256(ikm, ck, {}, out))
      return handshake_error("hkdf failed");
    std::copy_n(out.begin(), 32, ck.begin());
    // The result is held unchecked so that the key bytes in out are wiped before the macro below
    // can return early.
    auto cipher_state = NoiseCipherState::with_key(core::ByteView(out).subspan(32, 32));
    crypto::secure_wipe(out);
    HALVO_TRY_ASSIGN(cipher, std::move(cipher_state));
    return {};
  }

  // The associated data is h as it stood before this piece. The ciphertext is mixed in rather than
  // the plaintext, because those are the bytes both sides hold.
  Expected<core::Bytes> encrypt_and_hash(core::ByteView plaintext) {
    HALVO_TRY_ASSIGN(core::Bytes ct, cipher.encrypt_with_ad(h, plaintext));
    mix_hash(ct);
    return ct;
  }

  // Mixes only after the piece has opened, so a refused ciphertext does not enter the transcript
  // hash.
  Expected<core::Bytes> decrypt_and_hash(core::ByteView ciphertext) {
    HALVO_TRY_ASSIGN(core::Bytes pt, cipher.decrypt_with_ad(h, ciphertext));
    mix_hash(ciphertext);
    return pt;
  }

  Expected<void> dh(const crypto::X25519KeyPair& local, const crypto::X25519PublicKey& remote) {
    auto shared = crypto::x25519_shared_secret(local.secret_key.view(), remote);
    if (!shared)
      return handshake_error("key agreement failed");
    return mix_key(shared->view());
  }

  Expected<void> dh_token(Token token) {
    // Which local and remote key each token combines, as seen by this side.
    const crypto::X25519KeyPair* local = nullptr;
    // Points at the optional, not at the key, so that a key not yet received is caught by the one
    // check after the switch. Tokens that set no pointer return from the default case, so remote
    // is not null there.
    const std::optional<crypto::X25519PublicKey>* remote = nullptr;
    switch (token) {
      case Token::EE:
        local = e ? &*e : nullptr;
        remote = &re;
        break;
      case Token::SS:
        local = s ? &*s : nullptr;
        remote = &rs;
        break;
      // The sides swap roles here: the initiator combines its ephemeral key with the responder's
      // static one, the responder its static key with the initiator's ephemeral one, and both
      // reach the same secret. SE mirrors this.
      case Token::ES:
        if (initiator) {
          local = e ? &*e : nullptr;
          remote = &rs;
        } else {
          local = s ? &*s : nullptr;
          remote = &re;
        }
        break;
      case Token::SE:
        if (initiator) {
          local = s ? &*s : nullptr;
          remote = &re;
        } else {
          local = e ? &*e : nullptr;
          remote = &rs;
        }
        break;
      default:
        return handshake_error("not a key agreement token");
    }
    if (local == nullptr || !remote->has_value())
      return handshake_error("missing key for token");
    return dh(*local, **remote);
  }
};

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because State is incomplete in the header and
// unique_ptr must see the full type to delete it. A moved-from handshake holds no State, so it may
// only be assigned to or destroyed.
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

Expected<NoiseHandshake> NoiseHandshake::create(NoiseHandshakeConfig config) {
  auto st = std::make_unique<State>();
  st->spec = &spec_of(config.pattern);
  st->initiator = config.initiator;
  // A 32-byte protocol name is used as it stands; longer names would be hashed (section 5.2).
  const std::string_view name = st->spec->name;
  // Both names in spec_of are exactly 32 characters and take this branch; a shorter one would be
  // padded with the zeros h starts with.
  if (name.size() <= st->h.size()) {
    std::copy(name.begin(), name.end(), st->h.begin());
  } else {
    st->h = crypto::sha256(core::as_bytes(name));
  }
  // The chaining key takes the initial hash before the prologue is mixed in, so the prologue
  // affects h but not ck.
  std::copy(st->h.begin(), st->h.end(), st->ck.begin());
  // Mixed in even when empty. Both sides need the same prologue, or the first encrypted piece
  // fails to open.
  st->mix_hash(config.prologue);
  st->s = std::move(config.static_key);
  st->fixed_e = std::move(config.ephemeral_key);
  // Both sides hash the same key before any message: the initiator the copy it was given, the
  // responder its own public key.
  if (st->spec->responder_static_known) {
    if (config.initiator) {
      if (!config.remote_static)
        return handshake_error("pattern needs the responder's static key");
      st->rs = config.remote_static;
      st->mix_hash(*st->rs);
    } else {
      if (!st->s)
        return handshake_error("pattern needs this responder's static key");
      st->mix_hash(st->s->public_key);
    }
  }
  // True for both sides of XX and for the NK responder. write_message relies on this check when it
  // dereferences st.s for an S token.
  const bool needs_static = config.pattern == NoisePattern::XX || !config.initiator;
  if (needs_static && !st->s)
    return handshake_error("pattern needs a static key");
  return NoiseHandshake(std::move(st));
}

// For example, with one message done, next_message is 1, so it is the responder's turn. Once the
// handshake has finished, this is false on both sides.
bool NoiseHandshake::my_turn() const noexcept {
  const bool initiator_turn = state_->next_message % 2 == 0;
  return !finished() && initiator_turn == state_->initiator;
}

bool NoiseHandshake::finished() const noexcept {
  return state_->next_message >= state_->spec->messages.size();
}

// Empty in XX until the S token is read: message 2 for the initiator, message 3 for the responder.
// The reference points into State and lives as long as it does.
const std::optional<crypto::X25519PublicKey>& NoiseHandshake::remote_static() const noexcept {
  return state_->rs;
}

std::optional<crypto::X25519PublicKey> NoiseHandshake::local_static() const noexcept {
  if (!state_->s)
    return std::nullopt;
  return state_->s->public_key;
}

crypto::Sha256Digest NoiseHandshake::handshake_hash() const noexcept {
  return state_->h;
}

// Tokens change the state as they go. A failure part-way leaves h, ck or the cipher advanced while
// next_message stays, so the handshake must then be dropped, not retried. An XX second message
// with a payload of p bytes takes 32 + 48 + (p + 16) = p + 96 bytes.
Expected<core::Bytes> NoiseHandshake::write_message(core::ByteView payload) {
  if (!my_turn())
    return handshake_error("write out of turn");
  auto& st = *state_;
  core::Bytes out;
  for (Token token : st.spec->messages[st.next_message]) {
    if (token == Token::E) {
      if (st.fixed_e) {
        st.e = std::move(st.fixed_e);
        // A moved-from optional still counts as filled, so without the reset a later E token would
        // use the fixed key again.
        st.fixed_e.reset();
      } else {
        st.e = crypto::x25519_generate();
      }
      out.insert(out.end(), st.e->public_key.begin(), st.e->public_key.end());
      st.mix_hash(st.e->public_key);
    } else if (token == Token::S) {
      HALVO_TRY_ASSIGN(const core::Bytes ct, st.encrypt_and_hash(st.s->public_key));
      out.insert(out.end(), ct.begin(), ct.end());
    } else {
      HALVO_TRY(st.dh_token(token));
    }
  }
  // Runs for an empty payload too: the reader always processes one, and once a key exists it adds
  // a 16-byte tag that authenticates the transcript so far.
  HALVO_TRY_ASSIGN(const core::Bytes ct, st.encrypt_and_hash(payload));
  out.insert(out.end(), ct.begin(), ct.end());
  if (out.size() > kNoiseMaxMessage)
    return handshake_error("handshake message too large");
  ++st.next_message;
  return out;
}

Expected<core::Bytes> NoiseHandshake::read_message(core::ByteView message) {
  // finished() is tested separately because my_turn() is also false after the last message, and
  // the token lookup below would then run past the table.
  if (finished() || my_turn())
    return handshake_error("read out of turn");
  auto& st = *state_;
  if (message.size() > kNoiseMaxMessage)
    return handshake_error("handshake message too large");
  for (Token token : st.spec->messages[st.next_message]) {
    if (token == Token::E) {
      if (message.size() < 32)
        return handshake_error("message too short for an ephemeral key");
      crypto::X25519PublicKey re{};
      std::copy_n(message.begin(), 32, re.begin());
      st.re = re;
      st.mix_hash(re);
      message = message.subspan(32);
    } else if (token == Token::S) {
      // 48 bytes once a key is set, 32 in the clear. Either way 32 bytes of plaintext come out,
      // which the copy below relies on.
      const std::size_t len = 32 + (st.cipher.has_key() ? kNoiseTagSize : 0);
      if (message.size() < len)
        return handshake_error("message too short for a static key");
      HALVO_TRY_ASSIGN(const core::Bytes pt, st.decrypt_and_hash(message.first(len)));
      crypto::X25519PublicKey rs{};
      std::copy_n(pt.begin(), 32, rs.begin());
      st.rs = rs;
      message = message.subspan(len);
    } else {
      HALVO_TRY(st.dh_token(token));
    }
  }
  // Whatever the tokens left over is the payload, opened under the key of the last key agreement.
  HALVO_TRY_ASSIGN(core::Bytes payload, st.decrypt_and_hash(message));
  ++st.next_message;
  return payload;
}

// Call it once per handshake: it leaves ck unchanged, so a second call would give the same keys
// with their counters back at 0.
Expected<NoiseTransportKeys> NoiseHandshake::split() {
  if (!finished())
    return handshake_error("split before the handshake ended");
  std::array<std::uint8_t, 64> out{};
  if (!crypto::hkdf_sha256({}, state_->ck, {}, out))
    return handshake_error("hkdf failed");
  // Transport states get a context for each thread that may share a channel's large batches
  // (noise_channel.cpp).
  auto c1 = NoiseCipherState::with_key(core::ByteView(out).first(32), kNoiseTransportContexts);
  auto c2 =
      NoiseCipherState::with_key(core::ByteView(out).subspan(32, 32), kNoiseTransportContexts);
  // Wiped before the results are checked, so the error return leaves no key bytes in out either.
  crypto::secure_wipe(out);
  if (!c1 || !c2)
    return handshake_error("transport keys");
  // The initiator sends with the first key (section 5.2, Split).
  if (state_->initiator)
    return NoiseTransportKeys{std::move(*c1), std::move(*c2)};
  // The responder takes the pair the other way round, so each side's send key is the other's
  // receive key.
  return NoiseTransportKeys{std::move(*c2), std::move(*c1)};
}

}  // namespace halvo::libp2p
