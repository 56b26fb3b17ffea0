// C-HTTP: one request document carried to a helper node and one answer document brought back
// over plain HTTP, end to end inside a Noise NK session whose responder key is the node's own
// Ed25519 identity key (converted to X25519). It is the road to a helper when its HTTPS
// endpoint does not answer: confidentiality and the node's authentication come from Noise
// alone, so the HTTP layer may be plain and may pass through anything.
//
// One exchange: (a chunk-size probe of the endpoint) -> POST "/h" (Noise message 1) -> the
// node's session id and Noise message 2 -> the body uploaded as "upload" frames of at most the
// chunk size -> the answer downloaded as "chunk" frames -> "finish" -> "done". Every frame is
// one Noise transport message POSTed to "/m/<session id>"; requests go one at a time, so the
// nonces of both directions advance in step. Every answer body is capped at 16 KiB, every
// declared length is bounded, redirects are never followed, and every request gets only the
// exchange's remaining time, so a slow or hostile node ends the exchange within its limit.
//
// Blocking: call only on a worker thread. Several exchanges may run at once; they share only
// the chunk-size cache given to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"

namespace halvo::p2p {

using ChttpInstant = std::chrono::steady_clock::time_point;

inline constexpr std::uint16_t kChttpPort = 8080;
inline constexpr std::string_view kChttpPrologue = "halvo-c-http/1";
inline constexpr std::size_t kChttpMaxBody = std::size_t{1} << 20;  // request and answer
inline constexpr std::size_t kChttpMaxChunks = 2048;
inline constexpr std::size_t kChttpMessageBuffer = 16384;  // any Noise message or HTTP answer
inline constexpr std::size_t kChttpMinChunk = 512;
inline constexpr std::size_t kChttpMaxChunk = 5120;
inline constexpr std::chrono::milliseconds kChttpConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kChttpProbeRequestLimit{800};
inline constexpr std::chrono::seconds kChttpChunkSizeFreshFor{900};

// "http://<host>:8080" of the first address that is a TLS WebSocket address ("/tls/ws" or
// "/wss") on TCP port 443 and has a dns, dns4, dns6 (the name unchanged), ip4 or ip6 host (an
// IPv6 host in brackets); none when no address is.
[[nodiscard]] std::optional<std::string> chttp_endpoints_from_multiaddrs(
    std::span<const address::Multiaddr> addrs);

// The chunk size for the largest probe size that passed both ways (0: none passed):
// floor(3 * best / 4) - 1024, kept within 512..5120.
[[nodiscard]] std::size_t chttp_chunk_size_for(std::size_t best) noexcept;

// The value of the "x-halvo-probe-bytes" answer header: an optional "+" and decimal digits
// only, within 64 bits; anything else is none.
[[nodiscard]] std::optional<std::uint64_t> parse_probe_bytes(std::string_view text) noexcept;

// Probed chunk sizes by endpoint text, fresh for 900 s (900 s exactly still fresh). Safe on
// several threads; the lock is held only to look up, store or remove.
class ChttpChunkSizeCache {
 public:
  [[nodiscard]] std::optional<std::size_t> fresh(const std::string& endpoint,
                                                 ChttpInstant now) const;
  void store(const std::string& endpoint, std::size_t chunk_size, ChttpInstant now);
  void remove(const std::string& endpoint);

 private:
  struct Entry {
    std::size_t chunk_size = 0;
    ChttpInstant stored_at{};
  };
  mutable std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry, std::less<>> entries_;
};

struct ChttpContext {
  ChttpChunkSizeCache* chunk_sizes = nullptr;  // required
  const core::Clock* clock = &core::SystemClock::instance();
};

// The chunk size for `endpoint`: the cached one while fresh, else probed with GET
// "/probe?n=<size>" and POST "/probe" for 4, 8, 16, 32 and 64 KiB (each request at most 800 ms
// and the time left before `deadline`) and stored. Never fails: a failed probe only lowers it.
[[nodiscard]] std::size_t chttp_chunk_size(const std::string& endpoint, ChttpInstant deadline,
                                           const ChttpContext& context);

// One exchange with the node at base URL `endpoint` (an http:// URL, paths appended) whose
// identity is `node`, within `limit` in all. Returns the node's answer document. Errors are
// Internal with a text starting "C-HTTP" or "invalid C-HTTP"/"oversized C-HTTP"; any error
// removes the endpoint's cached chunk size.
[[nodiscard]] core::Result<core::Bytes> c_http_exchange_at(const std::string& endpoint,
                                                           const address::PeerId& node,
                                                           core::ByteView body,
                                                           std::chrono::milliseconds limit,
                                                           const ChttpContext& context);

// The same at the endpoint of the node's addresses; PeerNotReachable when they have none.
[[nodiscard]] core::Result<core::Bytes> c_http_exchange(std::span<const address::Multiaddr> addrs,
                                                        const address::PeerId& node,
                                                        core::ByteView body,
                                                        std::chrono::milliseconds limit,
                                                        const ChttpContext& context);

}  // namespace halvo::p2p
