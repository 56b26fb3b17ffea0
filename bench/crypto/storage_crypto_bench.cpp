// Encryption at rest against the bare primitives in the same binary: blob sealing and opening
// (whole, streaming and ranged) against OpenSSL's EVP ChaCha20-Poly1305 over the same buffer in
// 256 KiB pieces, field sealing against one EVP seal, key derivation against crypto_pwhash.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>

#include "crypto/encrypted_blob.h"
#include "crypto/random.h"
#include "crypto/storage_crypto.h"

namespace halvo::crypto {
namespace {

constexpr std::size_t kPiece = blob_format::kChunkSize;
constexpr std::int64_t kMiB = 1 << 20;

const core::Bytes& key() {
  static const core::Bytes k = random_bytes(32);
  return k;
}

// The baselines: one EVP context, re-keyed with a new nonce for every 256 KiB piece, sealing
// into (or opening into) a buffer allocated once.
class BareSeal {
 public:
  explicit BareSeal(std::size_t size)
      : plaintext_(random_bytes(size)),
        pieces_((size + kPiece - 1) / kPiece),
        out_(size + 16 * pieces_),
        ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key().data(), nullptr);
  }
  BareSeal(const BareSeal&) = delete;
  BareSeal& operator=(const BareSeal&) = delete;
  ~BareSeal() { EVP_CIPHER_CTX_free(ctx_); }

  const core::Bytes& plaintext() const { return plaintext_; }

  void run() {
    std::uint8_t nonce[12] = {};
    std::uint8_t* dst = out_.data();
    for (std::size_t i = 0; i < pieces_; ++i) {
      const std::size_t n = std::min(kPiece, plaintext_.size() - i * kPiece);
      nonce[10] = static_cast<std::uint8_t>(i);
      int len = 0;
      EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx_, dst, &len, plaintext_.data() + i * kPiece, static_cast<int>(n));
      EVP_EncryptFinal_ex(ctx_, dst + n, &len);
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, dst + n);
      dst += n + 16;
    }
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  core::Bytes plaintext_;
  std::size_t pieces_;
  core::Bytes out_;
  EVP_CIPHER_CTX* ctx_;
};

class BareOpen {
 public:
  explicit BareOpen(std::size_t size)
      : pieces_((size + kPiece - 1) / kPiece),
        sealed_(size + 16 * pieces_),
        out_(size),
        ctx_(EVP_CIPHER_CTX_new()) {
    const core::Bytes plaintext = random_bytes(size);
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, key().data(), nullptr);
    std::uint8_t nonce[12] = {};
    for (std::size_t i = 0; i < pieces_; ++i) {
      const std::size_t n = std::min(kPiece, size - i * kPiece);
      std::uint8_t* dst = sealed_.data() + i * (kPiece + 16);
      nonce[10] = static_cast<std::uint8_t>(i);
      int len = 0;
      EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(seal, dst, &len, plaintext.data() + i * kPiece, static_cast<int>(n));
      EVP_EncryptFinal_ex(seal, dst + n, &len);
      EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, dst + n);
    }
    EVP_CIPHER_CTX_free(seal);
    EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key().data(), nullptr);
  }
  BareOpen(const BareOpen&) = delete;
  BareOpen& operator=(const BareOpen&) = delete;
  ~BareOpen() { EVP_CIPHER_CTX_free(ctx_); }

  void run() {
    std::uint8_t nonce[12] = {};
    for (std::size_t i = 0; i < pieces_; ++i) {
      const std::size_t n = std::min(kPiece, out_.size() - i * kPiece);
      std::uint8_t* src = sealed_.data() + i * (kPiece + 16);
      nonce[10] = static_cast<std::uint8_t>(i);
      int len = 0;
      EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, src + n);
      EVP_DecryptUpdate(ctx_, out_.data() + i * kPiece, &len, src, static_cast<int>(n));
      if (EVP_DecryptFinal_ex(ctx_, out_.data() + i * kPiece + n, &len) != 1) {
        std::abort();
      }
    }
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  std::size_t pieces_;
  core::Bytes sealed_;
  core::Bytes out_;
  EVP_CIPHER_CTX* ctx_;
};

void BM_BareEvpSeal(benchmark::State& state) {
  BareSeal bare(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    bare.run();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BareEvpOpen(benchmark::State& state) {
  BareOpen bare(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    bare.run();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void encrypt_fresh(const core::Bytes& plaintext) {
  auto blob = encrypt_blob(key(), plaintext);
  benchmark::DoNotOptimize(blob->data());
}

void decrypt_fresh(const core::Bytes& blob) {
  auto opened = decrypt_blob_bytes(key(), blob);
  benchmark::DoNotOptimize(opened->data());
}

void read_fresh(const core::Bytes& blob) {
  MemoryBlobSource source(blob);
  auto range = decrypt_blob_reader(key(), source, blob.size(), 0, blob.size());
  benchmark::DoNotOptimize(range->data());
}

// Streaming writer, fed in 64 KiB writes, into a memory sink whose storage `out` is reused.
void write_streamed(const core::Bytes& plaintext, core::Bytes& out) {
  out.clear();
  auto writer = blob_writer_new(key(), std::make_unique<MemoryBlobSink>(out));
  for (std::size_t at = 0; at < plaintext.size(); at += 65536) {
    (void)writer->write(
        core::ByteView(plaintext).subspan(at, std::min<std::size_t>(65536, plaintext.size() - at)));
  }
  (void)std::move(*writer).finish();
  benchmark::DoNotOptimize(out.data());
}

// A sink storage touched once before the timed loop, as the baseline's output is: otherwise the
// first iteration pays for faulting in 64 MiB of small pages, which is no cost of the writer.
core::Bytes touched_sink_storage(std::size_t plaintext) {
  core::Bytes out(plaintext + plaintext / 1000 + 64);
  out.clear();
  return out;
}

void BM_EncryptBlob(benchmark::State& state) {
  const core::Bytes plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    encrypt_fresh(plaintext);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same with the output vector reused across calls, as the baseline reuses its buffer.
void BM_EncryptBlobInto(benchmark::State& state) {
  const core::Bytes plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  core::Bytes out;
  for (auto _ : state) {
    if (!encrypt_blob_into(key(), plaintext, out)) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecryptBlobInto(benchmark::State& state) {
  const core::Bytes plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  const core::Bytes blob = *encrypt_blob(key(), plaintext);
  core::Bytes out;
  for (auto _ : state) {
    if (!decrypt_blob_into(key(), blob, out)) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecryptBlobBytes(benchmark::State& state) {
  const core::Bytes blob =
      *encrypt_blob(key(), random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    decrypt_fresh(blob);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BlobWriter(benchmark::State& state) {
  const core::Bytes plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  core::Bytes out = touched_sink_storage(plaintext.size());
  for (auto _ : state) {
    write_streamed(plaintext, out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecryptBlobReader(benchmark::State& state) {
  const core::Bytes blob =
      *encrypt_blob(key(), random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    read_fresh(blob);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A path and its bare baseline timed in turns within one benchmark, the order swapped every
// iteration, so that the machine's drift between separate runs (the 64 MiB rows move by a fifth
// from one run to the next) falls on both alike. `ratio` is the bare time over the path's time:
// 1 is as fast as bare.
template <class Bare, class Path>
void run_paired(benchmark::State& state, Bare& bare, Path&& path) {
  using Clock = std::chrono::steady_clock;
  const auto timed = [](auto&& pass) {
    const auto start = Clock::now();
    pass();
    return Clock::now() - start;
  };
  Clock::duration bare_time{};
  Clock::duration path_time{};
  bool path_first = false;
  for (auto _ : state) {
    if (path_first) {
      path_time += timed(path);
      bare_time += timed([&] { bare.run(); });
    } else {
      bare_time += timed([&] { bare.run(); });
      path_time += timed(path);
    }
    path_first = !path_first;
  }
  state.counters["ratio"] = std::chrono::duration<double>(bare_time).count() /
                            std::chrono::duration<double>(path_time).count();
}

void BM_PairedEncryptBlob(benchmark::State& state) {
  BareSeal bare(static_cast<std::size_t>(state.range(0)));
  run_paired(state, bare, [&] { encrypt_fresh(bare.plaintext()); });
}

void BM_PairedBlobWriter(benchmark::State& state) {
  BareSeal bare(static_cast<std::size_t>(state.range(0)));
  core::Bytes out = touched_sink_storage(bare.plaintext().size());
  run_paired(state, bare, [&] { write_streamed(bare.plaintext(), out); });
}

void BM_PairedDecryptBlobBytes(benchmark::State& state) {
  BareOpen bare(static_cast<std::size_t>(state.range(0)));
  const core::Bytes blob =
      *encrypt_blob(key(), random_bytes(static_cast<std::size_t>(state.range(0))));
  run_paired(state, bare, [&] { decrypt_fresh(blob); });
}

void BM_PairedDecryptBlobReader(benchmark::State& state) {
  BareOpen bare(static_cast<std::size_t>(state.range(0)));
  const core::Bytes blob =
      *encrypt_blob(key(), random_bytes(static_cast<std::size_t>(state.range(0))));
  run_paired(state, bare, [&] { read_fresh(blob); });
}

// One bare EVP seal of the whole buffer (context set up per call, as a field seal does).
void BM_BareEvpSealOnce(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const core::Bytes plaintext = random_bytes(size);
  core::Bytes out(size + 16);
  std::uint8_t nonce[12] = {};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key().data(), nonce);
    EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, out.data() + size, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// A field seal includes the random nonce and the base64 text of nonce and ciphertext.
void BM_EncryptBytesJoined(benchmark::State& state) {
  const core::Bytes plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto field = encrypt_bytes_joined(key(), plaintext);
    benchmark::DoNotOptimize(field->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecryptField(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string field = *encrypt_field(key(), text);
  for (auto _ : state) {
    auto opened = decrypt_field(key(), field);
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EncryptField(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto field = encrypt_field(key(), text);
    benchmark::DoNotOptimize(field->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor of a small field's decrypt: libsodium's one-shot open of the same bytes, without
// the field's text (nonce and ciphertext in base64) to decode.
void BM_BareSodiumOpenSmall(benchmark::State& state) {
  if (sodium_init() < 0) {
    std::abort();
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const core::Bytes plaintext = random_bytes(size);
  std::uint8_t nonce[12] = {};
  core::Bytes sealed(size + 16);
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plaintext.data(), size, nullptr,
                                            0, nullptr, nonce, key().data());
  core::Bytes out(size);
  for (auto _ : state) {
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, sealed.data(),
                                                  sealed.size(), nullptr, 0, nonce,
                                                  key().data()) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BareCryptoPwhash(benchmark::State& state) {
  if (sodium_init() < 0) {
    std::abort();
  }
  const core::Bytes salt = random_bytes(16);
  std::uint8_t out[32];
  for (auto _ : state) {
    if (crypto_pwhash(out, sizeof out, "password", 8, salt.data(), 2, 19456 * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_DeriveStorageKey(benchmark::State& state) {
  const core::Bytes salt = random_bytes(16);
  for (auto _ : state) {
    auto derived = derive_storage_key(core::as_bytes("password"), salt);
    benchmark::DoNotOptimize(derived->data());
  }
}

BENCHMARK(BM_BareEvpSeal)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptBlob)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptBlobInto)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobWriter)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEvpOpen)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptBlobBytes)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptBlobInto)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptBlobReader)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedEncryptBlob)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedBlobWriter)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedDecryptBlobBytes)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedDecryptBlobReader)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEvpSealOnce)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptBytesJoined)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptField)->Arg(kMiB)->Unit(benchmark::kMillisecond);
// A field of the size of a name or a key, as most views decrypt many of them per row.
BENCHMARK(BM_DecryptField)->Arg(32)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_EncryptField)->Arg(32)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BareSodiumOpenSmall)->Arg(32)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BareCryptoPwhash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveStorageKey)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvo::crypto
