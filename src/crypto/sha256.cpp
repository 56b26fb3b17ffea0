/*
 * Computes SHA-256 through OpenSSL, in one call or piece by piece, with one digest handle shared
 * by both ways; a failing OpenSSL call aborts the process, so callers have no error to check.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace halvo::crypto {

namespace {

const EVP_MD* sha256_md() {
  // Fetched once: an explicit fetch avoids the per-call provider lookup of EVP_sha256().
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) {
    std::abort();
  }
  return md;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) {
      std::abort();
    }
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from object
// holds a null impl_, so only assign to it or destroy it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(core::ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    std::abort();
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  // Finalising closes the context to further updates, so it is initialised again for the next
  // message.
  if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len) != 1 || len != kSha256Size ||
      EVP_DigestInit_ex(impl_->ctx, sha256_md(), nullptr) != 1) {
    std::abort();
  }
  return digest;
}

Sha256Digest sha256(core::ByteView data) {
  Sha256Digest digest{};
  unsigned int len = 0;
  // EVP_Digest sets up and frees its own context.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, sha256_md(), nullptr) != 1) {
    std::abort();
  }
  return digest;
}

}  // namespace halvo::crypto
