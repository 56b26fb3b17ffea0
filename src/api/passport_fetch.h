// Fetching a helper node's passport: the document its record points to is downloaded over
// HTTPS, proved to be exactly the referenced document (SHA-256), to belong to the expected node
// and to be signed by that node's key, and shown as a view. Verified passports stay in a
// process-wide cache for at most a day.
//
// The download cannot be pointed at the user's own network: only "https" URLs without
// credentials, only hosts whose every resolved address is publicly routable, a small body and
// short time limits, no redirects. The transport is an interface so that the checks can be
// tested without a network; the program's transport is https_passport_transport().
//
// Blocking; call it off the node strand. Errors: NodePassportFetchFailed (the road to the
// document failed) and NodePassportRejected (the document is wrong), each with a detail text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/app_error.h"
#include "core/clock.h"
#include "records/bootstrap_node_record.h"
#include "records/node_passport.h"

namespace halvo::api {

inline constexpr std::size_t kMaxPassportUrlBytes = 512;
inline constexpr std::size_t kMaxPassportBytes = 65536;
inline constexpr std::uint64_t kMaxPassportCacheSeconds = 86400;
inline constexpr std::size_t kMaxPassportCacheEntries = 32;

// The readable part of a verified passport.
struct NodePassportView {
  std::string display_name;
  std::string description;
  std::string operator_kind;
  std::string visibility;
  std::string region;
  std::string cluster;
  std::string capacity_tier;
  std::vector<std::string> capabilities;
  std::string stats_policy;
  std::string created_at;
  std::string expires_at;
  bool from_cache = false;

  static const codec::RecordTable<NodePassportView>& codec_table();
  friend bool operator==(const NodePassportView&, const NodePassportView&) = default;
};

// Whether the address is in a range that is not publicly routable (private, loopback,
// link-local, shared, benchmarking, documentation, multicast, reserved; IPv4-mapped and NAT64
// IPv6 addresses judged by their IPv4 part). False for a text that is no IP address.
[[nodiscard]] bool is_non_public_address(std::string_view address);

// One GET of the passport document.
struct PassportRequest {
  std::string url;
  std::string host;  // as in the URL, without brackets
  std::uint16_t port = 443;
  // The checked address the connection must go to.
  std::string address;
};

struct PassportAnswer {
  long status = 0;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  std::string body;  // at most kMaxPassportBytes + 1 bytes
};

class PassportTransport {
 public:
  virtual ~PassportTransport() = default;
  // The answer whatever its status. Errors carry NodePassportFetchFailed with the detail.
  [[nodiscard]] virtual core::Result<PassportAnswer> get(const PassportRequest& request) = 0;
};

// The program's transport, on the helper-node HTTPS client: GET with "accept: application/json",
// 5 s to connect, 10 s in all, at most kMaxPassportBytes of body, no redirects, trusting the CA
// bundle set_probe_trust gave (a test network's) or else the system's trust store. The connection
// goes to the request's checked address (the host name is not looked up again) where it has one.
[[nodiscard]] PassportTransport& https_passport_transport();
// The same trusting only the CA bundle at `ca_file` (tests).
[[nodiscard]] std::unique_ptr<PassportTransport> make_https_passport_transport(
    std::filesystem::path ca_file);

// The addresses the system resolver gives for (host, port), as texts; an error when the lookup
// fails.
using PassportResolver =
    std::function<core::Result<std::vector<std::string>>(const std::string&, std::uint16_t)>;
[[nodiscard]] core::Result<std::vector<std::string>> system_resolve(const std::string& host,
                                                                    std::uint16_t port);

// Verified passports by the lower-cased reference digest. An entry is served only for the peer
// it was verified for and while younger than its lifetime (the reference's cache time, at most
// a day; 0 is never fresh). Thread-safe.
class PassportCache {
 public:
  [[nodiscard]] std::optional<records::NodePassport> find(
      const std::string& key, std::string_view peer_id, std::chrono::steady_clock::time_point now);
  // Drops stale entries, then the oldest while 32 or more remain, then stores.
  void store(const std::string& key, std::string peer_id, records::NodePassport passport,
             std::uint64_t cache_ttl_seconds, std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::size_t size();

 private:
  struct Entry {
    std::string peer_id;
    records::NodePassport passport;
    std::chrono::steady_clock::time_point stored_at;
    std::chrono::seconds lifetime;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The one cache of this process.
[[nodiscard]] PassportCache& process_passport_cache();

struct PassportFetchEnv {
  PassportTransport& transport;
  PassportResolver resolve;
  PassportCache& cache;
  const core::Clock& clock;
  // An outbound proxy is in force: the proxy resolves the host, so no name is looked up here
  // (that lookup would leave the machine around the proxy), and the connection is not pinned.
  bool through_proxy = false;
};

[[nodiscard]] core::Result<NodePassportView> passport_fetch(
    const records::PassportReferenceV2& reference, std::string_view expected_peer_id,
    const PassportFetchEnv& env);

}  // namespace halvo::api
