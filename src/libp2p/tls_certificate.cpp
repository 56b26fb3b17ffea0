// Certificates are built and read with OpenSSL's X.509 functions; the TLS session that presents
// them (GnuTLS under QUIC) only ever sees the DER bytes.
#include "libp2p/tls_certificate.h"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/c_handle.h"
#include "libp2p/tls_certificate_internal.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnknownCriticalOid = "1.3.6.1.4.1.53594.9.9";
constexpr auto kValidityBackdate = 1h;
constexpr auto kValidityPeriod = std::chrono::hours(24 * 365 * 100);

std::unexpected<Error> rejected(std::string what) {
  return fail(ErrorKind::HandshakeFailed, "tls certificate: " + std::move(what));
}

void append_der_length(core::Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::array<std::uint8_t, sizeof(std::size_t)> digits{};
  std::size_t count = 0;
  for (std::size_t rest = length; rest != 0; rest >>= 8) {
    digits[count++] = static_cast<std::uint8_t>(rest & 0xff);
  }
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) {
    out.push_back(digits[--count]);
  }
}

void append_der(core::Bytes& out, std::uint8_t tag, core::ByteView content) {
  out.push_back(tag);
  append_der_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Reads one DER item of `tag` from the front of `input` (definite, minimal length) and returns
// its content, advancing `input` past it.
std::optional<core::ByteView> take_der(core::ByteView& input, std::uint8_t tag) {
  if (input.size() < 2 || input[0] != tag) {
    return std::nullopt;
  }
  std::size_t length = input[1];
  std::size_t header = 2;
  if (length >= 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || input.size() < 2 + count || input[2] == 0) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | input[2 + i];
    }
    if (length < 0x80) {
      return std::nullopt;  // not the shortest form
    }
    header += count;
  }
  if (input.size() - header < length) {
    return std::nullopt;
  }
  core::ByteView content = input.subspan(header, length);
  input = input.subspan(header + length);
  return content;
}

core::Bytes der_of_spki(X509* certificate) {
  core::Bytes out;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), nullptr);
  if (size <= 0) {
    return out;
  }
  out.resize(static_cast<std::size_t>(size));
  unsigned char* cursor = out.data();
  i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &cursor);
  return out;
}

core::Bytes signature_input(core::ByteView spki) {
  const core::ByteView prefix = core::as_bytes(kLibp2pTlsSignaturePrefix);
  core::Bytes message(prefix.size() + spki.size());
  std::copy(prefix.begin(), prefix.end(), message.begin());
  std::copy(spki.begin(), spki.end(), message.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return message;
}

bool add_extension(X509* certificate, std::string_view oid, core::ByteView content, bool critical) {
  core::CHandle<ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_txt2obj(std::string(oid).c_str(), 1));
  core::CHandle<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> data(ASN1_OCTET_STRING_new());
  if (!object || !data ||
      ASN1_OCTET_STRING_set(data.get(), content.data(), static_cast<int>(content.size())) != 1) {
    return false;
  }
  core::CHandle<X509_EXTENSION, X509_EXTENSION_free> extension(
      X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, data.get()));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

struct HostSigner {
  const Keypair* identity;
};

core::Bytes sign_with_host_key(core::ByteView spki, const void* context) {
  const auto& identity = *static_cast<const HostSigner*>(context)->identity;
  const auto signature = identity.sign(signature_input(spki));
  return detail::encode_signed_key(identity.public_key().to_protobuf(), signature);
}

}  // namespace

namespace detail {

core::Bytes encode_signed_key(core::ByteView public_key, core::ByteView signature) {
  core::Bytes fields;
  append_der(fields, 0x04, public_key);
  append_der(fields, 0x04, signature);
  core::Bytes out;
  append_der(out, 0x30, fields);
  return out;
}

Expected<TlsCertificate> build_tls_certificate(const TlsCertificateFields& fields,
                                               ExtensionSigner sign_extension,
                                               const void* context) {
  auto openssl_failed = [](const char* step) {
    return fail(ErrorKind::Io, std::string("tls certificate: ") + step + " failed");
  };
  core::CHandle<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  core::CHandle<X509, X509_free> certificate(X509_new());
  core::CHandle<BIGNUM, BN_free> serial(BN_new());
  if (!key || !certificate || !serial) {
    return openssl_failed("allocation");
  }
  // A positive serial of 63 random bits.
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
    return openssl_failed("serial");
  }
  const auto not_before = std::chrono::system_clock::to_time_t(fields.not_before);
  const auto not_after = std::chrono::system_clock::to_time_t(fields.not_after);
  if (ASN1_TIME_set(X509_getm_notBefore(certificate.get()), not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(certificate.get()), not_after) == nullptr) {
    return openssl_failed("validity");
  }
  // X.509 wants a non-empty issuer; the name carries no meaning here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const unsigned char common_name[] = "libp2p";
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1 ||
      X509_set_pubkey(certificate.get(), key.get()) != 1) {
    return openssl_failed("names");
  }
  std::optional<core::Bytes> extension = fields.extension_der;
  if (sign_extension != nullptr) {
    extension = sign_extension(der_of_spki(certificate.get()), context);
  }
  if (extension && !add_extension(certificate.get(), kLibp2pTlsExtensionOid, *extension,
                                  fields.extension_critical)) {
    return openssl_failed("extension");
  }
  const std::uint8_t marker[] = {0x05, 0x00};
  if (fields.unknown_critical_extension &&
      !add_extension(certificate.get(), kUnknownCriticalOid, marker, true)) {
    return openssl_failed("extension");
  }
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    return openssl_failed("signing");
  }

  TlsCertificate out;
  const int certificate_size = i2d_X509(certificate.get(), nullptr);
  core::CHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> pkcs8(EVP_PKEY2PKCS8(key.get()));
  const int key_size = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), nullptr) : 0;
  if (certificate_size <= 0 || key_size <= 0) {
    return openssl_failed("encoding");
  }
  out.certificate_der.resize(static_cast<std::size_t>(certificate_size));
  unsigned char* cursor = out.certificate_der.data();
  i2d_X509(certificate.get(), &cursor);
  out.private_key_der = crypto::SecretBytes(static_cast<std::size_t>(key_size));
  cursor = out.private_key_der.data();
  i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &cursor);
  return out;
}

}  // namespace detail

Expected<TlsCertificate> make_tls_certificate(const Keypair& identity,
                                              std::chrono::system_clock::time_point now) {
  detail::TlsCertificateFields fields;
  fields.not_before = now - kValidityBackdate;
  fields.not_after = now + kValidityPeriod;
  const HostSigner signer{&identity};
  return detail::build_tls_certificate(fields, &sign_with_host_key, &signer);
}

Expected<TlsPeerIdentity> verify_tls_certificate(std::span<const core::ByteView> chain,
                                                 std::chrono::system_clock::time_point now,
                                                 const std::optional<PeerId>& expected) {
  if (chain.size() != 1) {
    return rejected("the peer must present exactly one certificate");
  }
  const unsigned char* cursor = chain[0].data();
  core::CHandle<X509, X509_free> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(chain[0].size())));
  if (!certificate || cursor != chain[0].data() + chain[0].size()) {
    return rejected("not a DER certificate");
  }
  time_t at = std::chrono::system_clock::to_time_t(now);
  // X509_cmp_time: -1 when the certificate's time is at or before `at`, 1 after, 0 on error.
  if (X509_cmp_time(X509_get0_notBefore(certificate.get()), &at) != -1) {
    return rejected("not yet valid");
  }
  if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &at) != 1) {
    return rejected("expired");
  }
  EVP_PKEY* certificate_key = X509_get0_pubkey(certificate.get());
  if (certificate_key == nullptr || X509_verify(certificate.get(), certificate_key) != 1) {
    return rejected("bad self-signature");
  }

  std::optional<core::ByteView> signed_key;
  for (int i = 0; i < X509_get_ext_count(certificate.get()); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate.get(), i);
    std::array<char, 96> oid{};
    const int length = OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()),
                                   X509_EXTENSION_get_object(extension), 1);
    if (length > 0 &&
        std::string_view(oid.data(), static_cast<std::size_t>(length)) == kLibp2pTlsExtensionOid) {
      if (signed_key) {
        return rejected("the libp2p extension appears twice");
      }
      const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
      signed_key = core::ByteView(ASN1_STRING_get0_data(data),
                                  static_cast<std::size_t>(ASN1_STRING_length(data)));
    } else if (X509_EXTENSION_get_critical(extension) != 0) {
      return rejected("unknown critical extension");
    }
  }
  if (!signed_key) {
    return rejected("no libp2p extension");
  }

  core::ByteView rest = *signed_key;
  auto fields = take_der(rest, 0x30);
  if (!fields || !rest.empty()) {
    return rejected("malformed libp2p extension");
  }
  auto public_key_bytes = take_der(*fields, 0x04);
  auto signature = public_key_bytes ? take_der(*fields, 0x04) : std::nullopt;
  if (!signature || !fields->empty()) {
    return rejected("malformed libp2p extension");
  }
  auto public_key = PublicKey::from_protobuf(*public_key_bytes);
  if (!public_key) {
    return rejected("host key: " + public_key.error().message());
  }
  const core::Bytes spki = der_of_spki(certificate.get());
  if (spki.empty() || !public_key->verify(signature_input(spki), *signature)) {
    return rejected("the host key's signature does not cover this certificate");
  }
  PeerId peer = PeerId::from_public_key(*public_key);
  if (expected && peer != *expected) {
    return fail(ErrorKind::WrongPeerId, "tls certificate: the peer is " + peer.to_string() +
                                            ", not " + expected->to_string());
  }
  return TlsPeerIdentity{*public_key, std::move(peer)};
}

}  // namespace halvo::libp2p
