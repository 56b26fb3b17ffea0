#include "api/proxy_probe.h"

#include <curl/curl.h>
#include <netdb.h>
#include <pthread.h>

#include <array>
#include <mutex>
#include <thread>

#include "crypto/random.h"

namespace halvo::api {
namespace {

constexpr std::array<std::string_view, kProbeTargetCount> kProbeSites = {
    "https://1.1.1.1/",
    "https://www.wikipedia.org/",
    "https://www.debian.org/",
    "https://www.google.com/",
    "https://8.8.8.8/",
    "https://www.mozilla.org/",
    "https://www.cloudflare.com/",
    "https://github.com/",
    "https://9.9.9.9/",
    "https://www.apple.com/",
    "https://www.microsoft.com/",
    "https://www.kernel.org/",
};

struct Attempt {
  bool answered = false;
  std::string code;
  // A TCP connection to the proxy stood (at some point of the attempt).
  bool proxy_connected = false;
};

// The failures that every other target would meet too, as they lie with the proxy itself: its
// name, no connection to it, refused credentials, or no answer before a connection to it stood.
bool ends_test(const Attempt& tried) {
  return tried.code == kProxyAuthFailed || tried.code == kProxyUnreachable ||
         tried.code == kProxyHostNotFound ||
         (tried.code == kProxyTimeout && !tried.proxy_connected);
}

std::string code_for_connect_status(long status) {
  switch (status) {
    case 401:
    case 407:
      return std::string(kProxyAuthFailed);
    case 502:
    case 503:
    case 504:
      return std::string(kProxyUnreachable);
    default:
      return std::string(kProxyConnectDenied);
  }
}

std::string code_for_socks_error(long error) {
  switch (error) {
    case CURLPX_NO_AUTH:
    case CURLPX_USER_REJECTED:
    case CURLPX_LONG_USER:
    case CURLPX_LONG_PASSWD:
      return std::string(kProxyAuthFailed);
    case CURLPX_REPLY_NOT_ALLOWED:
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      return std::string(kProxyConnectDenied);
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_RESOLVE_HOST:
      return std::string(kProxyUnreachable);
    case CURLPX_REPLY_TTL_EXPIRED:
      return std::string(kProxyTimeout);
    default:
      return std::string(kProxyProtocolError);
  }
}

// The code of one failed request. The proxy's own name is the only one resolved here: SOCKS5
// goes out as socks5h, so the proxy resolves the target's.
std::string classify(core::ProxyKind kind, CURLcode result, long connect_status, long proxy_error) {
  if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_RESOLVE_HOST)
    return std::string(kProxyHostNotFound);
  if (result == CURLE_COULDNT_CONNECT)
    return std::string(kProxyUnreachable);
  if (result == CURLE_OPERATION_TIMEDOUT)
    return std::string(kProxyTimeout);
  if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT)
    return std::string(kProxyProtocolError);
  if (kind == core::ProxyKind::HttpConnect) {
    if (connect_status == 200)
      return std::string(kTargetTlsFailed);  // the tunnel stood
    if (connect_status != 0)
      return code_for_connect_status(connect_status);
    // No CONNECT answer at all: the proxy hung up or answered with something that is not HTTP,
    // which is what a SOCKS server does with an HTTP request.
    return std::string(kProxyProtocolError);
  }
  if (result == CURLE_PROXY || proxy_error != CURLPX_OK)
    return code_for_socks_error(proxy_error);
  // The SOCKS5 handshake passed; the target's TLS handshake or its answer failed.
  return std::string(kTargetTlsFailed);
}

// One HEAD request through the proxy.
Attempt attempt(core::ProxyKind kind, const std::string& proxy_url, const std::string& target,
                const ProxyProbeSettings& settings) {
  Attempt out;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    out.code = kProxyProtocolError;
    return out;
  }
  bool set_ok = true;
  auto set = [&set_ok](CURLcode code) { set_ok = set_ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, target.c_str()));
  set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str()));
  // Every host through the proxy: no bypass list, the environment's included.
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings.connect_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count())));
  if (settings.ca_file)
    set(curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str()));
  if (!set_ok) {
    curl_easy_cleanup(h);
    out.code = kProxyProtocolError;
    return out;
  }
  const CURLcode result = curl_easy_perform(h);
  long connect_status = 0;
  long proxy_error = 0;
  curl_off_t connected_after = 0;
  (void)curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  (void)curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &proxy_error);
  (void)curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_after);
  curl_easy_cleanup(h);
  if (result == CURLE_OK) {
    out.answered = true;
    return out;
  }
  out.code = classify(kind, result, connect_status, proxy_error);
  out.proxy_connected = connected_after > 0;
  return out;
}

// Looks the proxy's host up once, as the system's resolver answers (an address literal at once).
// True unless the resolver says the name is unknown or cannot be resolved; a failure of the
// look-up itself (memory, a system error) is left to the requests.
bool proxy_host_resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr)
    freeaddrinfo(found);
  switch (status) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
    case EAI_AGAIN:
    case EAI_FAIL:
      return false;
    default:
      return true;
  }
}

std::mutex& trust_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::filesystem::path>& trusted_ca_file() {
  static std::optional<std::filesystem::path> file;
  return file;
}

}  // namespace

ProxyProbeSettings program_probe_settings() {
  ProxyProbeSettings settings;
  std::lock_guard lock(trust_lock());
  settings.ca_file = trusted_ca_file();
  return settings;
}

void set_probe_trust(std::optional<std::filesystem::path> ca_file) {
  std::lock_guard lock(trust_lock());
  trusted_ca_file() = std::move(ca_file);
}

const codec::RecordTable<ProxyTestResult>& ProxyTestResult::codec_table() {
  using R = ProxyTestResult;
  static const codec::RecordTable<R> table{
      "ProxyTestResult",
      {codec::field<&R::ok>("ok"), codec::field<&R::proxy_reached>("proxy_reached"),
       codec::field<&R::target_reached>("target_reached"),
       codec::field<&R::latency_ms>("latency_ms"), codec::field<&R::error_code>("error_code")}};
  return table;
}

std::vector<std::string> probe_targets_from(std::uint32_t start) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kProbeTargetsPerTest; ++i)
    out.emplace_back(kProbeSites[(start + i) % kProbeTargetCount]);
  return out;
}

std::vector<std::string> pick_probe_targets() {
  std::array<std::uint8_t, 4> random{};
  crypto::random_bytes(random);
  const std::uint32_t value = (std::uint32_t{random[0]} << 24) | (std::uint32_t{random[1]} << 16) |
                              (std::uint32_t{random[2]} << 8) | random[3];
  return probe_targets_from(value % kProbeTargetCount);
}

ProxyTestResult test_proxy_targets(const core::ProxyConfig& config,
                                   std::span<const std::string> targets,
                                   const ProxyProbeSettings& settings) {
  ProxyTestResult result;
  if (targets.empty()) {
    result.error_code = std::string(kNoTestTarget);
    return result;
  }
  // A name that does not resolve is said at once, not after every target's time-out.
  if (!proxy_host_resolves(config.host)) {
    result.error_code = std::string(kProxyHostNotFound);
    return result;
  }
  const std::string proxy_url = core::proxy_client_url(config);
  for (const auto& target : targets) {
    const auto start = std::chrono::steady_clock::now();
    const Attempt tried = attempt(config.kind, proxy_url, target, settings);
    if (tried.answered) {
      result.ok = result.proxy_reached = result.target_reached = true;
      result.latency_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
      result.error_code.reset();
      return result;
    }
    result.proxy_reached = tried.code != kProxyUnreachable && tried.code != kProxyHostNotFound;
    result.error_code = tried.code;
    if (ends_test(tried))
      break;
  }
  return result;
}

void install_proxy_health_probe(core::ActiveProxy& active) {
  install_proxy_health_probe(active, [](std::function<void()> body) {
    std::thread([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "halvo-proxyhlth");
      body();
    }).detach();
  });
}

void install_proxy_health_probe(core::ActiveProxy& active, ProbeThreadStarter start_thread) {
  active.set_probe_starter(
      [&active, start_thread = std::move(start_thread)](
          std::shared_ptr<const core::ProxyConfig> proxy, std::uint64_t generation) {
        try {
          start_thread([&active, proxy = std::move(proxy), generation] {
            const auto targets = pick_probe_targets();
            const auto tested = test_proxy_targets(*proxy, targets, program_probe_settings());
            if (tested.ok) {
              active.finish_health_probe(generation, std::nullopt);
            } else {
              active.finish_health_probe(
                  generation, tested.error_code.value_or(std::string(kProxyUnreachable)));
            }
          });
        } catch (const std::system_error&) {
          // Untested is not online: the proxy shows down until a later probe gets through.
          active.finish_health_probe(generation, std::string(kProxyUnreachable));
        }
      });
}

}  // namespace halvo::api
