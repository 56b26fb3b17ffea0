/*
 * Turns a signal body into one unambiguous byte string, then signs or checks that string with
 * Ed25519. Signing and verifying a record family go through the same signing_bytes function, so an
 * unchanged body gives the same message on both sides. A visit of the variant supplies the domain,
 * kind and id, and a shared member writer appends the rest according to which members the variant
 * has. Changing the order or width of these bytes makes existing signatures fail.
 */
#include "records/signal_signing.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/base64.h"
#include "core/bytes.h"

namespace halvo::records {

namespace {

class CanonicalBytes {
 public:
  CanonicalBytes(std::string_view domain, std::string_view kind, const core::Uuid& id) {
    append(domain);
    // The domain has no length in front of it, so this zero byte marks its end; neither domain
    // text contains a zero.
    out_.push_back(0);
    text(kind);
    out_.insert(out_.end(), id.bytes.begin(), id.bytes.end());
  }

  void text(std::string_view t) {
    length(t.size());
    append(t);
  }
  void bytes(core::ByteView b) {
    length(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void optional_text(const std::optional<std::string>& t) {
    // The presence byte keeps an absent text apart from an empty one: absent gives 00, empty gives
    // 01 00 00 00 00.
    out_.push_back(t ? 1 : 0);
    if (t) {
      text(*t);
    }
  }
  void optional_u16(const std::optional<std::uint16_t>& v) {
    out_.push_back(v ? 1 : 0);
    if (v) {
      u16(*v);
    }
  }

  core::Bytes take() { return std::move(out_); }

 private:
  void append(std::string_view t) { core::append_text(out_, t); }
  // Texts and byte vectors of a record are far below 4 GiB (frames and requests are limited to
  // about 1 MiB), so the 32-bit length always holds the size.
  void length(std::size_t n) {
    // Big-endian whatever the host: 300 is 0x0000012C and is written as 00 00 01 2C.
    auto v = static_cast<std::uint32_t>(n);
    out_.push_back(static_cast<std::uint8_t>(v >> 24));
    out_.push_back(static_cast<std::uint8_t>(v >> 16));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }

  core::Bytes out_;
};

// The members after the id, shared by both record families: the variants with the same
// members are written alike.
template <class V>
void add_members(CanonicalBytes& c, const V& v) {
  // The order of the tests matters. A variant with protocol_version also has dtls_fingerprint_sig,
  // so testing the latter first would leave the version out of the signed bytes. A variant with
  // none of the tested members adds nothing, and its message ends after the id.
  if constexpr (requires { v.protocol_version; }) {
    c.text(v.sdp);
    c.bytes(v.dtls_fingerprint_sig);
    c.u16(v.protocol_version);
  } else if constexpr (requires { v.dtls_fingerprint_sig; }) {
    c.text(v.sdp);
    c.bytes(v.dtls_fingerprint_sig);
  } else if constexpr (requires { v.candidate; }) {
    c.text(v.candidate);
    c.optional_text(v.sdp_mid);
    c.optional_u16(v.sdp_m_line_index);
  } else if constexpr (requires { v.reason; }) {
    c.text(reason_name(v.reason));
  }
}

core::Result<void> verify_signed(std::string_view public_key_text, std::string_view signature_text,
                                 const core::Bytes& message) {
  auto key = core::base64_decode(public_key_text);
  auto signature = core::base64_decode(signature_text);
  // The short circuit guards the dereferences: both texts must have decoded before either result
  // is used.
  if (!key || !signature || !crypto::verify_ed25519_signature(*key, message, *signature)) {
    return core::fail(core::AppError(core::AppErrorKind::InvalidSignature));
  }
  return {};
}

}  // namespace

core::Bytes webrtc_signal_signing_bytes(const WebRtcSignalBody& body) {
  return std::visit(
      [&](const auto& v) {
        // The kind is part of the message because variants with the same members are otherwise
        // written alike; without it, a signature for one would fit another.
        CanonicalBytes c(kWebRtcSignalDomain, webrtc_signal_kind(body), v.session_id);
        add_members(c, v);
        return c.take();
      },
      body);
}

core::Bytes call_signal_signing_bytes(const CallSignalBody& body) {
  return std::visit(
      [&](const auto& v) {
        CanonicalBytes c(kCallSignalDomain, call_signal_kind(body), v.call_id);
        add_members(c, v);
        return c.take();
      },
      body);
}

WebRtcSignal sign_webrtc_signal(std::string_view public_key_text,
                                const crypto::Ed25519KeyPair& identity, WebRtcSignalBody body) {
  // Signed before the body is moved into the result; the other way round, a moved-from body would
  // be signed.
  std::string signature = crypto::sign_text_ed25519(identity, webrtc_signal_signing_bytes(body));
  return WebRtcSignal{std::string(public_key_text), std::move(signature), std::move(body)};
}

CallSignal sign_call_signal(std::string_view public_key_text,
                            const crypto::Ed25519KeyPair& identity, CallSignalBody body) {
  std::string signature = crypto::sign_text_ed25519(identity, call_signal_signing_bytes(body));
  return CallSignal{std::string(public_key_text), std::move(signature), std::move(body)};
}

// The key comes from the signal itself, so success ties the body to that key; matching the key to
// an expected sender is left to the caller.
core::Result<void> verify_webrtc_signal(const WebRtcSignal& signal) {
  return verify_signed(signal.sender_public_key, signal.sender_signature,
                       webrtc_signal_signing_bytes(signal.body));
}

core::Result<void> verify_call_signal(const CallSignal& signal) {
  return verify_signed(signal.sender_public_key, signal.sender_signature,
                       call_signal_signing_bytes(signal.body));
}

}  // namespace halvo::records
