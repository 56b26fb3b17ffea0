// Testing an outbound proxy: HEAD requests to public HTTPS sites through it, one fresh client
// per attempt (4 s to connect, 6 s for the whole request, no connection kept, no environment
// proxy), and the health probe that re-tests the proxy in force after lasting request failures.
//
// Any HTTP answer, whatever its status, means the proxy works. A failure is sorted by what
// libcurl reports about the proxy itself (its SOCKS5 reply, its CONNECT status), not by its
// message text, into one of the codes of kProxyCheckCodes: "target_tls_failed" only when the
// tunnel stood but the target's TLS or answer failed. The proxy's host name is looked up first,
// once: a name the resolver does not know ends the test as soon as the resolver says so, with
// "proxy_host_not_found", before any request. A failure of the proxy itself (its name, no
// connection to it, refused credentials, an answer that is no proxy's answer, no answer before
// the connection to it stood) is the same for every target and ends the test at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/active_proxy.h"
#include "core/proxy_config.h"

namespace halvo::api {

// Every code a proxy test answers with (error_code of ProxyTestResult); the page has a sentence
// for each.
inline constexpr std::string_view kProxyUnreachable = "proxy_unreachable";
inline constexpr std::string_view kProxyHostNotFound = "proxy_host_not_found";
inline constexpr std::string_view kProxyAuthFailed = "proxy_auth_failed";
inline constexpr std::string_view kProxyConnectDenied = "proxy_connect_denied";
inline constexpr std::string_view kProxyProtocolError = "proxy_protocol_error";
inline constexpr std::string_view kProxyTimeout = "proxy_timeout";
inline constexpr std::string_view kTargetTlsFailed = "target_tls_failed";
inline constexpr std::string_view kNoTestTarget = "no_test_target";
inline constexpr std::array<std::string_view, 8> kProxyCheckCodes = {
    kProxyUnreachable,   kProxyHostNotFound, kProxyAuthFailed, kProxyConnectDenied,
    kProxyProtocolError, kProxyTimeout,      kTargetTlsFailed, kNoTestTarget,
};

struct ProxyTestResult {
  bool ok = false;
  bool proxy_reached = false;
  bool target_reached = false;
  std::optional<std::uint64_t> latency_ms;  // only when ok
  std::optional<std::string> error_code;    // only when not ok
  static const codec::RecordTable<ProxyTestResult>& codec_table();
};

struct ProxyProbeSettings {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds total_timeout{6000};
  // Trust only this CA bundle (tests); none: the system's trust store.
  std::optional<std::filesystem::path> ca_file;
};

inline constexpr std::size_t kProbeTargetCount = 12;
inline constexpr std::size_t kProbeTargetsPerTest = 4;

// Four consecutive entries of the twelve probe sites, from `start` modulo twelve, wrapping.
[[nodiscard]] std::vector<std::string> probe_targets_from(std::uint32_t start);
// The same from a random start.
[[nodiscard]] std::vector<std::string> pick_probe_targets();

// The settings every check of the program uses: the default limits, and the CA bundle that
// set_probe_trust gave.
[[nodiscard]] ProxyProbeSettings program_probe_settings();
// Makes the program's checks trust only the CA bundle at `ca_file` (a test network whose probe
// sites are signed by a test CA); none: the system's trust store. Set once at start.
void set_probe_trust(std::optional<std::filesystem::path> ca_file);

// Blocking: the host name's look-up, then at most one attempt per target, each within settings'
// limits.
[[nodiscard]] ProxyTestResult test_proxy_targets(const core::ProxyConfig& config,
                                                 std::span<const std::string> targets,
                                                 const ProxyProbeSettings& settings = {});

// Makes `active` run its health probes on a detached thread ("halvo-proxy-health"), testing
// pick_probe_targets through the proxy in force.
void install_proxy_health_probe(core::ActiveProxy& active);

// Starts `body` on a thread of its own; throws std::system_error when no thread can be made.
using ProbeThreadStarter = std::function<void(std::function<void()> body)>;
// The same with the threads made by `start_thread`. A probe whose thread cannot be made fails
// closed: it is reported as "proxy_unreachable", so the proxy shows down, never online untested.
void install_proxy_health_probe(core::ActiveProxy& active, ProbeThreadStarter start_thread);

}  // namespace halvo::api
