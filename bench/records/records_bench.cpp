// Record benchmarks, each reported with the bare primitives it is made of, measured in the same
// run: counter `primitives_ns` is their cost per operation and `ratio` the record operation's
// time divided by it.
//   EnvelopeSealOpen     seal for a recipient + open; primitives: OpenSSL EVP ChaCha20-Poly1305
//                        seal + open, Ed25519 sign + verify, the ephemeral X25519 key, the
//                        Ed25519-to-X25519 key conversion, two X25519, two HKDF-SHA256;
//                        `ratio_with_base64` also counts the base64 of the ciphertext text
//   DirectRequestDecode  a 1 MiB request from CBOR; primitive: generic CBOR decode of the bytes
//   BridgeBuildCheck     build + check with a 512 KiB payload; primitives: two SHA-256 of the
//                        signed bytes, Ed25519 sign + verify
//   BridgeCborRoundTrip  envelope with a 512 KiB payload to CBOR and back; primitive: generic
//                        CBOR decode of the same bytes
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <functional>

#include "codec/members.h"
#include "codec/value.h"
#include "core/base64.h"
#include "crypto/hkdf.h"
#include "crypto/key_conversion.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/signature.h"
#include "crypto/x25519.h"
#include "records/bridge_envelope.h"
#include "records/direct_message.h"
#include "records/envelope.h"
#include "records/envelope_constants.h"
#include "records/envelope_json.h"

namespace halvo::records {
namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per call of `op`, the best of five rounds of at least 50 ms each.
double nanos_per_call(const std::function<void()>& op) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
      op();
      ++calls;
      now = Clock::now();
    } while (now - start < std::chrono::milliseconds(50));
    const double per =
        std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
    best = round == 0 ? per : std::min(best, per);
  }
  return best;
}

// Runs the benchmark loop over `op`, timing it alongside the benchmark library, and reports the
// ratio to `primitives_ns`.
void run_with_ratio(benchmark::State& state, double primitives_ns, const std::function<void()>& op,
                    std::size_t bytes_per_op) {
  const auto start = Clock::now();
  for (auto _ : state) {
    op();
  }
  const double per = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                     static_cast<double>(state.iterations());
  state.counters["primitives_ns"] = primitives_ns;
  state.counters["ratio"] = per / primitives_ns;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_op));
}

// Raw OpenSSL ChaCha20-Poly1305 seal + open with contexts set up once.
class EvpAead {
 public:
  explicit EvpAead(core::ByteView key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  }
  ~EvpAead() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  EvpAead(const EvpAead&) = delete;
  EvpAead& operator=(const EvpAead&) = delete;

  void seal_open(core::ByteView nonce, core::ByteView plain, core::Bytes& sealed,
                 core::Bytes& opened) {
    sealed.resize(plain.size() + 16);
    opened.resize(plain.size());
    int n = 0;
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(enc_, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc_, sealed.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + plain.size());
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(dec_, opened.data(), &n, sealed.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + plain.size());
    if (EVP_DecryptFinal_ex(dec_, opened.data() + n, &n) != 1) {
      std::abort();
    }
  }

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

void EnvelopeSealOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::array<std::uint8_t, 32> seed{};
  seed.fill(1);
  const auto alice = crypto::Ed25519KeyPair::from_seed(seed);
  seed.fill(2);
  const auto bob = crypto::Ed25519KeyPair::from_seed(seed);
  const std::string alice_text = core::base64_encode(alice.public_key());
  const std::string bob_text = core::base64_encode(bob.public_key());
  const std::string body(size, 'b');

  const core::Bytes key = crypto::random_bytes(32);
  const core::Bytes nonce = crypto::random_bytes(12);
  EvpAead aead(key);
  core::Bytes sealed;
  core::Bytes opened;
  const std::string signing_text(200 + body.size() * 4 / 3, 's');
  const auto bob_x = crypto::ed25519_public_to_x25519(bob.public_key()).value();
  const auto eph = crypto::x25519_generate();
  const double aead_ns =
      nanos_per_call([&] { aead.seal_open(nonce, core::as_bytes(body), sealed, opened); });
  const double primitives_ns =
      aead_ns + nanos_per_call([&] {
        const auto signature = alice.sign(core::as_bytes(signing_text));
        benchmark::DoNotOptimize(crypto::verify_ed25519_signature(
            alice.public_key(), core::as_bytes(signing_text), signature));
        // The sender makes an ephemeral key and converts the recipient's key; each side agrees
        // once.
        benchmark::DoNotOptimize(crypto::x25519_from_secret(eph.secret_key.view()));
        benchmark::DoNotOptimize(crypto::ed25519_public_to_x25519(bob.public_key()));
        for (int i = 0; i < 2; ++i) {
          auto shared = crypto::x25519_shared_secret(eph.secret_key.view(), bob_x);
          auto derived = crypto::hkdf_sha256(shared->view(), core::as_bytes(bob_text),
                                             core::as_bytes(kEnvelopeV2InfoLabel), 32);
          benchmark::DoNotOptimize(derived);
        }
      });
  // The record's text form base64-encodes the ciphertext when sealing and decodes it when opening.
  const std::string cipher_text = core::base64_encode(sealed);
  const double base64_ns = nanos_per_call([&] {
    benchmark::DoNotOptimize(core::base64_encode(sealed));
    benchmark::DoNotOptimize(core::base64_decode(cipher_text));
  });
  state.counters["aead_ns"] = aead_ns;
  state.counters["base64_ns"] = base64_ns;
  state.counters["ratio_with_base64"] = 0;  // filled in below
  run_with_ratio(
      state, primitives_ns,
      [&] {
        auto envelope = seal_message_envelope(key, alice, "chat", alice_text, bob_text, body,
                                              kDirectMessageEnvelopeType);
        auto text = open_message_envelope({}, bob, *envelope);
        benchmark::DoNotOptimize(text);
      },
      size);
  state.counters["ratio_with_base64"] =
      state.counters["ratio"] * primitives_ns / (primitives_ns + base64_ns);
}
BENCHMARK(EnvelopeSealOpen)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

core::Bytes large_request_cbor() {
  DirectRequest request;
  request.protocol_version = kEnvelopeProtocolVersion;
  request.message_envelope_version = 2;
  request.crypto_suite_version = kCryptoSuiteV2;
  request.message_id = "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6";
  request.envelope_json = std::string(1048576 - 600, 'e');
  request.sender_display_name = "Ann";
  request.sender_peer_id = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
  request.sender_public_key = std::string(44, 'k');
  request.sender_fingerprint = std::string(32, 'f');
  request.sender_listen_addresses = {"/ip4/192.0.2.1/tcp/4001", "/ip4/192.0.2.1/udp/4001/quic-v1"};
  request.created_at = "2026-12-21T20:15:00+00:00";
  request.supports_transfer_control = true;
  core::Bytes out;
  request.serialize_cbor(out);
  return out;
}

void DirectRequestDecode(benchmark::State& state) {
  const core::Bytes bytes = large_request_cbor();
  const double primitives_ns = nanos_per_call([&] {
    auto value = codec::parse_cbor_value(bytes);
    benchmark::DoNotOptimize(value);
  });
  run_with_ratio(
      state, primitives_ns,
      [&] {
        codec::CborReader reader(bytes);
        auto request = DirectRequest::deserialize_cbor(reader);
        benchmark::DoNotOptimize(request);
      },
      bytes.size());
}
BENCHMARK(DirectRequestDecode)->Unit(benchmark::kMicrosecond);

struct BridgeSetup {
  crypto::Ed25519KeyPair sender = crypto::Ed25519KeyPair::generate();
  crypto::Ed25519KeyPair receiver = crypto::Ed25519KeyPair::generate();
  std::string receiver_id = peer_id_of_ed25519(receiver.public_key());
  core::Bytes payload = crypto::random_bytes(512 * 1024);
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  BridgeEnvelope build() const {
    return *build_bridge_envelope(
        sender, {BridgePayloadKind::DirectRequest, payload, receiver_id, std::nullopt}, now);
  }
};

void BridgeBuildCheck(benchmark::State& state) {
  const BridgeSetup setup;
  const BridgeEnvelope sample = setup.build();
  const core::Bytes signed_bytes = bridge_envelope_signed_bytes(sample);
  const double primitives_ns = nanos_per_call([&] {
    const auto digest = crypto::sha256(signed_bytes);
    const auto signature = setup.sender.sign(digest);
    const auto again = crypto::sha256(signed_bytes);
    benchmark::DoNotOptimize(
        crypto::verify_ed25519_signature(setup.sender.public_key(), again, signature));
  });
  run_with_ratio(
      state, primitives_ns,
      [&] {
        const BridgeEnvelope e = setup.build();
        auto sender = verify_bridge_envelope(e, setup.receiver_id, std::nullopt, setup.now);
        if (!sender) {
          std::abort();
        }
      },
      setup.payload.size());
}
BENCHMARK(BridgeBuildCheck)->Unit(benchmark::kMicrosecond);

void BridgeCborRoundTrip(benchmark::State& state) {
  const BridgeSetup setup;
  const BridgeEnvelope e = setup.build();
  const core::Bytes encoded = codec::to_cbor(e);
  const double primitives_ns = nanos_per_call([&] {
    auto value = codec::parse_cbor_value(encoded);
    benchmark::DoNotOptimize(value);
  });
  run_with_ratio(
      state, primitives_ns,
      [&] {
        const core::Bytes bytes = codec::to_cbor(e);
        auto back = codec::from_cbor<BridgeEnvelope>(bytes);
        benchmark::DoNotOptimize(back);
      },
      encoded.size());
}
BENCHMARK(BridgeCborRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvo::records
