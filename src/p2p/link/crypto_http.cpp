/*
 * Carries a request to a node and its answer back over plain HTTP, with Noise encryption inside
 * the HTTP bodies. An exchange first settles a chunk size by cache or probe, then performs a
 * handshake that proves the node holds the key in its PeerId, uploads the body in chunks,
 * downloads the answer in chunks and finishes the transfer. These steps are strictly sequential,
 * since each frame advances the cipher state of the Session, and one deadline covers them all. Any
 * failure abandons the exchange and forgets the cached chunk size of the endpoint.
 */
#include "p2p/link/crypto_http.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "address/keys.h"
#include "core/base64.h"
#include "crypto/key_conversion.h"
#include "crypto/random.h"
#include "libp2p/noise.h"
#include "p2p/base/https_client.h"
#include "p2p/link/signed_helper_request.h"
#include "records/server_frame.h"

namespace halvo::p2p {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Ascending order matters: probing stops at the first size that fails, and the last entry sizes
// the upload buffer.
constexpr std::array<std::size_t, 5> kProbeSizes = {4096, 8192, 16384, 32768, 65536};
constexpr std::uint8_t kHandshakeReplyTag = 0x01;
constexpr std::size_t kSessionIdSize = 16;
constexpr std::string_view kProbeHeader = "x-halvo-probe-bytes";

constexpr std::string_view kOctetStream = "application/octet-stream";

// A plain-HTTP POST that closes its connection afterwards, as every C-HTTP request does.
HttpCall plain_call(std::string url) {
  HttpCall call;
  call.url = std::move(url);
  call.plain_http = true;
  call.close_connection = true;
  return call;
}

core::AppError chttp_error(std::string text) {
  return core::AppError::internal(std::move(text));
}

// Never negative. The cast drops fractions, so less than one millisecond left counts as 0, which
// callers treat as timed out.
milliseconds remaining(ChttpInstant deadline, const core::Clock& clock) {
  const auto now = clock.monotonic_now();
  return now >= deadline ? milliseconds(0) : duration_cast<milliseconds>(deadline - now);
}

// The connect limit is cut to the total limit, so connecting cannot be given more time than the
// whole request has.
HttpsSettings request_settings(milliseconds limit, std::size_t cap) {
  HttpsSettings settings;
  settings.max_answer_bytes = cap;
  settings.total_timeout = limit;
  settings.connect_timeout = std::min(kChttpConnectTimeout, limit);
  return settings;
}

// One plain-HTTP request of a probe; none on a transport failure or a status of 400 to 599.
std::optional<HttpsAnswer> probe_request(const HttpCall& call, milliseconds limit,
                                         std::size_t cap) {
  // Other statuses are passed on, redirects included; the size comparisons of the caller then
  // decide whether the probe succeeded.
  auto answer = http_call(call, request_settings(limit, cap));
  if (!answer || (answer->status >= 400 && answer->status <= 599))
    return std::nullopt;
  return std::move(*answer);
}

// The state of one exchange: where it goes, until when, and the Noise transport ciphers.
struct Session {
  std::string endpoint;
  std::string session_id;
  ChttpInstant deadline;
  const core::Clock* clock = nullptr;
  libp2p::NoiseTransportKeys keys;
};

// Posts raw bytes to the node. Each call gets whatever time is left until the shared deadline, so
// a slow early frame shortens the time for later ones.
core::Result<core::Bytes> post_body(const std::string& url, ChttpInstant deadline,
                                    const core::Clock& clock, core::ByteView body) {
  const auto left = remaining(deadline, clock);
  if (left <= milliseconds(0))
    return core::fail(chttp_error("C-HTTP operation timed out"));
  HttpsFailure failure;
  HttpCall call = plain_call(url);
  call.body = core::as_text(body);
  call.content_type = kOctetStream;
  auto answer = http_call(call, request_settings(left, kChttpMessageBuffer), &failure);
  // Tested ahead of the general failure text so that an answer over the buffer limit has an error
  // of its own.
  if (!answer && failure.too_large)
    return core::fail(chttp_error("oversized C-HTTP encrypted response"));
  std::string client_text;
  if (!answer)
    client_text = answer.error().detail();
  else if (answer->status >= 400 && answer->status <= 599)
    client_text = fmt::format("HTTP status {}", answer->status);
  if (!client_text.empty()) {
    const std::string status =
        answer ? fmt::format("Some({})", answer->status) : std::string("None");
    return core::fail(
        chttp_error(fmt::format("C-HTTP request failed: {} [timeout={}, connect={}, status={}]",
                                client_text, failure.timeout, failure.connect, status)));
  }
  const auto& text = answer->body;
  return core::to_bytes(text);
}

// The ids go into the JSON unescaped, which works because base64url uses no character that JSON
// needs escaped. The doubled braces are fmt's way of writing one brace. response_chunk_bytes tells
// the node the chunk size in use, and download refuses larger pieces.
std::string frame_json_upload(std::string_view transfer_id, std::size_t index, std::size_t count,
                              std::size_t total, std::size_t chunk_size, core::ByteView chunk) {
  return fmt::format(R"({{"kind":"upload","transfer_id":"{}","index":{},"count":{},"total_len":{},)"
                     R"("response_chunk_bytes":{},"chunk":"{}"}})",
                     transfer_id, index, count, total, chunk_size, core::base64_encode(chunk));
}

// Sends one client frame and reads the node's reply frame.
core::Result<records::ServerFrame> send_frame(Session& session, std::string_view frame_json) {
  // Encryption appends a tag, so the limit applies to the frame and the tag together.
  if (frame_json.size() + libp2p::kNoiseTagSize > kChttpMessageBuffer)
    return core::fail(chttp_error("C-HTTP encryption failed: frame too large"));
  // Advances the send counter even if the post then fails. A session is therefore not reused after
  // an error; callers give up the whole exchange.
  auto sealed = session.keys.send.encrypt_with_ad({}, core::as_bytes(frame_json));
  if (!sealed)
    return core::fail(chttp_error("C-HTTP encryption failed: " + sealed.error().message()));
  HALVO_TRY_ASSIGN(auto reply, post_body(session.endpoint + "/m/" + session.session_id,
                                         session.deadline, *session.clock, *sealed));
  // Fails when the reply was altered, encrypted under other keys or is out of step with the
  // receive counter.
  auto plain = session.keys.receive.decrypt_with_ad({}, reply);
  if (!plain)
    return core::fail(chttp_error("invalid C-HTTP encrypted response"));
  auto frame = records::read_server_frame(*plain);
  if (!frame)
    return core::fail(chttp_error("C-HTTP frame decode failed: " + frame.error().message()));
  return std::move(*frame);
}

core::AppError rejected(const records::ServerFrameError& error) {
  return chttp_error("C-HTTP node rejected request: " + error.code);
}

// Recovers the node's Noise key from its PeerId, so no key has to be fetched. This works just for
// ids that contain the public key itself; an id that is a hash of the key is refused.
core::Result<crypto::X25519PublicKey> node_static_key(const address::PeerId& node) {
  const core::ByteView multihash = node.bytes();
  if (multihash.size() < 2 || multihash[0] != 0x00)
    return core::fail(chttp_error("C-HTTP requires an inline Ed25519 node PeerId"));
  // An identity multihash: code 0x00, a one-byte length (keys are far below 128 bytes), digest.
  if (multihash[1] != multihash.size() - 2)
    return core::fail(chttp_error("invalid C-HTTP node PeerId public key"));
  auto key = address::PublicKey::from_protobuf(multihash.subspan(2));
  if (!key) {
    return core::fail(chttp_error(key.error().kind() == address::ErrorKind::Unsupported
                                      ? "invalid C-HTTP Ed25519 node key"
                                      : "invalid C-HTTP node PeerId public key"));
  }
  // The PeerId holds a signing key, while Noise needs a key for Diffie-Hellman; both are forms of
  // the same key pair.
  auto converted = crypto::ed25519_public_to_x25519(key->ed25519());
  if (!converted)
    return core::fail(chttp_error("invalid C-HTTP Ed25519 node key"));
  return *converted;
}

// One round trip of the Noise NK pattern: the initiator stays anonymous at this layer and must
// know the node's static key beforehand.
core::Result<Session> handshake(const std::string& endpoint, const address::PeerId& node,
                                ChttpInstant deadline, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto remote, node_static_key(node));
  libp2p::NoiseHandshakeConfig config;
  config.pattern = libp2p::NoisePattern::NK;
  config.initiator = true;
  // Both sides mix the prologue into the handshake, so a peer using a different one fails at
  // read_message.
  config.prologue = core::Bytes(kChttpPrologue.begin(), kChttpPrologue.end());
  config.remote_static = remote;
  auto noise = libp2p::NoiseHandshake::create(std::move(config));
  if (!noise)
    return core::fail(chttp_error("C-HTTP Noise setup failed: " + noise.error().message()));
  auto first = noise->write_message({});
  if (!first)
    return core::fail(chttp_error("C-HTTP handshake encode failed: " + first.error().message()));
  HALVO_TRY_ASSIGN(auto reply, post_body(endpoint + "/h", deadline, clock, *first));
  // The reply is one tag byte, 16 bytes of session id and the Noise message, so anything below 18
  // bytes cannot be valid. The length is tested first, which keeps reply[0] and the subspans in
  // range.
  if (reply.size() < 1 + kSessionIdSize + 1 || reply[0] != kHandshakeReplyTag)
    return core::fail(chttp_error("invalid C-HTTP handshake response"));
  const core::ByteView view(reply);
  // Succeeds only if the responder has the private key belonging to the PeerId, which is what
  // authenticates the node.
  if (!noise->read_message(view.subspan(1 + kSessionIdSize)))
    return core::fail(chttp_error("C-HTTP node identity verification failed"));
  // The transport keys exist only after both handshake messages have been processed.
  auto keys = noise->split();
  if (!keys)
    return core::fail(chttp_error("C-HTTP transport setup failed: " + keys.error().message()));
  // The id is encoded as base64url because send_frame places it in the URL path.
  return Session{endpoint, core::base64url_encode(view.subspan(1, kSessionIdSize)), deadline,
                 &clock, std::move(*keys)};
}

// The node's announcement of its answer: the number of chunks and the total length in bytes.
struct AnswerShape {
  std::size_t chunks = 0;
  std::size_t length = 0;
};

// Sends the body piece by piece and returns the shape announced by the last acknowledgement.
// chunk_size must be above zero, as it divides the body length.
core::Result<AnswerShape> upload(Session& session, std::string_view transfer_id,
                                 core::ByteView body, std::size_t chunk_size) {
  // Rounds up: 10000 bytes in chunks of 4096 give 14095 / 4096 = 3 pieces, of 4096, 4096 and 1808
  // bytes.
  const std::size_t count = (body.size() + chunk_size - 1) / chunk_size;
  AnswerShape shape;
  for (std::size_t k = 0; k < count; ++k) {
    const auto piece =
        body.subspan(k * chunk_size, std::min(chunk_size, body.size() - k * chunk_size));
    HALVO_TRY_ASSIGN(auto reply,
                     send_frame(session, frame_json_upload(transfer_id, k, count, body.size(),
                                                           chunk_size, piece)));
    if (const auto* error = std::get_if<records::ServerFrameError>(&reply))
      return core::fail(rejected(*error));
    const auto* ack = std::get_if<records::ServerFrameAck>(&reply);
    // The acknowledgement must name this transfer and this very piece, so a reply belonging to
    // another chunk is not mistaken for progress.
    if (ack == nullptr || ack->transfer_id != transfer_id || ack->index != k)
      return core::fail(chttp_error("invalid C-HTTP upload acknowledgement"));
    // Overwritten by each acknowledgement; just the values from the final one are checked and
    // used.
    shape = AnswerShape{ack->response_chunks, ack->response_len};
  }
  // Checked before download reserves memory for the announced length. An upload without pieces
  // would also end here, as the shape would still be zero.
  if (shape.length < 1 || shape.length > kChttpMaxBody || shape.chunks < 1 ||
      shape.chunks > kChttpMaxChunks)
    return core::fail(chttp_error("invalid C-HTTP response limits"));
  return shape;
}

// Fetches the announced chunks in order and joins them. Each one has to repeat the count and total
// length agreed in the upload, so the node cannot change the shape half-way.
core::Result<core::Bytes> download(Session& session, std::string_view transfer_id,
                                   AnswerShape shape, std::size_t chunk_size) {
  core::Bytes answer;
  answer.reserve(shape.length);
  for (std::size_t j = 0; j < shape.chunks; ++j) {
    HALVO_TRY_ASSIGN(
        auto reply,
        send_frame(session, fmt::format(R"({{"kind":"download","transfer_id":"{}","index":{}}})",
                                        transfer_id, j)));
    if (const auto* error = std::get_if<records::ServerFrameError>(&reply))
      return core::fail(rejected(*error));
    const auto* chunk = std::get_if<records::ServerFrameChunk>(&reply);
    if (chunk == nullptr || chunk->transfer_id != transfer_id || chunk->index != j ||
        chunk->count != shape.chunks || chunk->total_len != shape.length)
      return core::fail(chttp_error("invalid C-HTTP response chunk metadata"));
    auto bytes = core::base64_decode(chunk->chunk);
    if (!bytes)
      return core::fail(chttp_error("invalid C-HTTP response chunk"));
    if (bytes->size() > chunk_size)
      return core::fail(chttp_error("oversized C-HTTP response chunk"));
    // Tested before the insert, so the answer never outgrows the announced length: with 5000
    // announced and 4096 held, a chunk of 904 bytes completes it and one of 905 is refused.
    if (answer.size() + bytes->size() > shape.length)
      return core::fail(chttp_error("C-HTTP response exceeds declared length"));
    answer.insert(answer.end(), bytes->begin(), bytes->end());
  }
  // Chunks may be shorter than chunk_size, so having received all of them does not prove that the
  // answer is complete.
  if (answer.size() != shape.length)
    return core::fail(chttp_error("incomplete C-HTTP response"));
  return answer;
}

// The order is fixed: the chunk size is needed for the upload, and the handshake yields the
// session that the frames use. Probing spends time from the same deadline.
core::Result<core::Bytes> run_exchange(const std::string& endpoint, const address::PeerId& node,
                                       core::ByteView body, ChttpInstant deadline,
                                       const ChttpContext& context) {
  const std::size_t chunk_size = chttp_chunk_size(endpoint, deadline, context);
  HALVO_TRY_ASSIGN(auto session, handshake(endpoint, node, deadline, *context.clock));
  if ((body.size() + chunk_size - 1) / chunk_size > kChttpMaxChunks)
    return core::fail(chttp_error("C-HTTP request needs too many chunks"));
  // A fresh random id per exchange; replies to uploads and downloads are matched against it.
  std::array<std::uint8_t, 16> transfer_bytes{};
  crypto::random_bytes(transfer_bytes);
  const std::string transfer_id = core::base64url_encode(transfer_bytes);
  HALVO_TRY_ASSIGN(auto shape, upload(session, transfer_id, body, chunk_size));
  HALVO_TRY_ASSIGN(auto answer, download(session, transfer_id, shape, chunk_size));
  HALVO_TRY_ASSIGN(
      auto finished,
      send_frame(session, fmt::format(R"({{"kind":"finish","transfer_id":"{}"}})", transfer_id)));
  // The answer is handed out only after the node confirms the finish, so an error here discards an
  // answer that was already downloaded in full.
  if (const auto* error = std::get_if<records::ServerFrameError>(&finished))
    return core::fail(rejected(*error));
  if (!std::holds_alternative<records::ServerFrameDone>(finished))
    return core::fail(chttp_error("invalid C-HTTP finish response"));
  return answer;
}

}  // namespace

// Returns the endpoint of the first address that qualifies, or none. Port 443 just selects the
// address; the resulting URL uses kChttpPort.
std::optional<std::string> chttp_endpoints_from_multiaddrs(
    std::span<const address::Multiaddr> addrs) {
  using address::Protocol;
  for (const auto& addr : addrs) {
    if (!is_websocket_tls_address(addr))
      continue;
    const auto components = addr.components();
    const bool port_443 = std::ranges::any_of(components, [](const auto& c) {
      return c.protocol == Protocol::Tcp && c.number() == 443u;
    });
    if (!port_443)
      continue;
    for (const auto& c : components) {
      if (c.protocol == Protocol::Dns || c.protocol == Protocol::Dns4 ||
          c.protocol == Protocol::Dns6 || c.protocol == Protocol::Ip4)
        return fmt::format("http://{}:{}", c.value_text(), kChttpPort);
      // A literal IPv6 address needs brackets in a URL, otherwise its colons would run into the
      // port.
      if (c.protocol == Protocol::Ip6)
        return fmt::format("http://[{}]:{}", c.value_text(), kChttpPort);
    }
  }
  return std::nullopt;
}

// Turns the largest probed message size into a chunk size. Base64 makes 4 characters of 3 bytes,
// hence three quarters, and 1024 bytes are left for the JSON around it. A best of 65536 gives
// 49152 - 1024 = 48128, whose base64 form takes 64172 characters and leaves 1364 for the rest. The
// clamp is applied last.
std::size_t chttp_chunk_size_for(std::size_t best) noexcept {
  if (best == 0)
    return kChttpMinChunk;
  const std::size_t three_quarters =
      best > SIZE_MAX / 3 ? SIZE_MAX / 4 : (3 * best) / 4;  // 3 * best saturates
  // Guards the unsigned subtraction: a best of 1000 gives 750, which would otherwise wrap round to
  // a huge value.
  const std::size_t less = three_quarters > 1024 ? three_quarters - 1024 : 0;
  return std::clamp(less, kChttpMinChunk, kChttpMaxChunk);
}

// Accepts digits with at most one leading plus and nothing else: "+4096" gives 4096, while "+",
// "4096 " and an empty text give none.
std::optional<std::uint64_t> parse_probe_bytes(std::string_view text) noexcept {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot overflow. 18446744073709551615 is still
    // accepted; with a final 6 the bound drops to 1844674407370955160, one below the value held,
    // and the text is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An entry exactly as old as kChttpChunkSizeFreshFor still counts as fresh. An older one is
// reported as missing but stays in the map until it is overwritten or removed.
std::optional<std::size_t> ChttpChunkSizeCache::fresh(const std::string& endpoint,
                                                      ChttpInstant now) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(endpoint);
  if (it == entries_.end() || now - it->second.stored_at > kChttpChunkSizeFreshFor)
    return std::nullopt;
  return it->second.chunk_size;
}

void ChttpChunkSizeCache::store(const std::string& endpoint, std::size_t chunk_size,
                                ChttpInstant now) {
  std::lock_guard lock(mutex_);
  entries_[endpoint] = Entry{chunk_size, now};
}

void ChttpChunkSizeCache::remove(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  entries_.erase(endpoint);
}

// Probes each size with a download and an upload and keeps the last one that passes both. If 4096
// and 8192 pass and 16384 fails, best is 8192 and the chunk size 6144 - 1024 = 5120 before
// clamping. The cache lock is not held during the probes, so two threads may probe the same
// endpoint at once; the later store wins.
std::size_t chttp_chunk_size(const std::string& endpoint, ChttpInstant deadline,
                             const ChttpContext& context) {
  const core::Clock& clock = *context.clock;
  if (auto cached = context.chunk_sizes->fresh(endpoint, clock.monotonic_now()))
    return *cached;
  std::size_t best = 0;
  // Built once at the largest probe size; the smaller uploads are views into its beginning.
  static const std::string kZeros(kProbeSizes.back(), '\0');
  for (const std::size_t size : kProbeSizes) {
    auto left = remaining(deadline, clock);
    if (left <= milliseconds(0))
      break;
    HttpCall download_test = plain_call(fmt::format("{}/probe?n={}", endpoint, size));
    download_test.post = false;
    // The answer cap equals the requested size, so a node that sends more fails the probe, and one
    // that sends less fails the comparison below.
    const auto down = probe_request(download_test, std::min(left, kChttpProbeRequestLimit), size);
    const bool down_passed = down && down->body.size() == size;
    // Measured again, because the download may have used up the time.
    left = remaining(deadline, clock);
    if (left <= milliseconds(0))
      break;
    HttpCall upload_test = plain_call(endpoint + "/probe");
    upload_test.body = std::string_view(kZeros).substr(0, size);
    upload_test.content_type = kOctetStream;
    upload_test.captured_header = kProbeHeader;
    const auto up =
        probe_request(upload_test, std::min(left, kChttpProbeRequestLimit), kChttpMessageBuffer);
    // The node reports in a header how many bytes arrived, which exposes an upload that was cut
    // short on the way. A missing or malformed header counts as a failure.
    const auto echoed = up && up->captured ? parse_probe_bytes(*up->captured) : std::nullopt;
    if (!echoed || !down_passed || *echoed != size)
      break;
    best = size;
  }
  const std::size_t chunk_size = chttp_chunk_size_for(best);
  // Stored even if no probe passed, in which case the smallest chunk size is cached.
  context.chunk_sizes->store(endpoint, chunk_size, clock.monotonic_now());
  return chunk_size;
}

core::Result<core::Bytes> c_http_exchange_at(const std::string& endpoint,
                                             const address::PeerId& node, core::ByteView body,
                                             std::chrono::milliseconds limit,
                                             const ChttpContext& context) {
  // The result for an empty body as well as for one over the limit; neither reaches the network.
  core::Result<core::Bytes> result =
      core::fail(chttp_error("C-HTTP request exceeds transfer limit"));
  // The limit becomes a single point on the monotonic clock, so changes to the wall time do not
  // affect it.
  if (!body.empty() && body.size() <= kChttpMaxBody)
    result = run_exchange(endpoint, node, body, context.clock->monotonic_now() + limit, context);
  // The failure may stem from a chunk size the path no longer carries, so the next exchange has to
  // probe afresh.
  if (!result)
    context.chunk_sizes->remove(endpoint);
  return result;
}

core::Result<core::Bytes> c_http_exchange(std::span<const address::Multiaddr> addrs,
                                          const address::PeerId& node, core::ByteView body,
                                          std::chrono::milliseconds limit,
                                          const ChttpContext& context) {
  const auto endpoint = chttp_endpoints_from_multiaddrs(addrs);
  if (!endpoint)
    return core::fail(core::AppErrorKind::PeerNotReachable);
  return c_http_exchange_at(*endpoint, node, body, limit, context);
}

}  // namespace halvo::p2p
