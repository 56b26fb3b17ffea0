#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "core/c_handle.h"
#include "core/try.h"

namespace halvo::crypto {

namespace {

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// OpenSSL treats a null octet-string pointer as "not given"; an empty input still needs a
// valid pointer so that an empty key is accepted as the empty string.
void* param_data(core::ByteView bytes) {
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

core::Result<void> hkdf_sha256(core::ByteView ikm, core::ByteView salt, core::ByteView info,
                               std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > kHkdfSha256MaxOutput) {
    secure_wipe(out);
    return core::fail(core::AppError::internal("hkdf output length out of range"));
  }
  EVP_KDF* kdf = hkdf_kdf();
  if (kdf == nullptr) {
    return core::fail(core::AppError::internal("hkdf unavailable"));
  }
  core::CHandle<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) {
    return core::fail(core::AppError::internal("hkdf context allocation failed"));
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_data(ikm), ikm.size());
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_data(salt), salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_data(info), info.size());
  }
  *p = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    ERR_clear_error();
    secure_wipe(out);
    return core::fail(core::AppError::internal("hkdf derivation failed"));
  }
  return {};
}

core::Result<SecretBytes> hkdf_sha256(core::ByteView ikm, core::ByteView salt, core::ByteView info,
                                      std::size_t length) {
  SecretBytes out(length);
  HALVO_TRY(hkdf_sha256(ikm, salt, info, out.span()));
  return out;
}

}  // namespace halvo::crypto
