#include "api/proxy_probe.h"

#include <curl/curl.h>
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
};

std::string code_for_connect_status(long status) {
  switch (status) {
    case 401:
    case 407:
      return "proxy_auth_failed";
    case 502:
    case 503:
    case 504:
      return "proxy_unreachable";
    default:
      return "proxy_connect_denied";
  }
}

std::string code_for_socks_error(long error) {
  switch (error) {
    case CURLPX_NO_AUTH:
    case CURLPX_USER_REJECTED:
    case CURLPX_LONG_USER:
    case CURLPX_LONG_PASSWD:
      return "proxy_auth_failed";
    case CURLPX_REPLY_NOT_ALLOWED:
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      return "proxy_connect_denied";
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_RESOLVE_HOST:
      return "proxy_unreachable";
    case CURLPX_REPLY_TTL_EXPIRED:
      return "proxy_timeout";
    default:
      return "proxy_protocol_error";
  }
}

// One HEAD request through the proxy.
Attempt attempt(const std::string& proxy_url, const std::string& target,
                const ProxyProbeSettings& settings) {
  Attempt out;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    out.code = "proxy_protocol_error";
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
    out.code = "proxy_protocol_error";
    return out;
  }
  const CURLcode result = curl_easy_perform(h);
  long connect_status = 0;
  long proxy_error = 0;
  (void)curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  (void)curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &proxy_error);
  curl_easy_cleanup(h);
  if (result == CURLE_OK) {
    out.answered = true;
    return out;
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    out.code = "proxy_timeout";
  } else if (connect_status != 0 && connect_status != 200) {
    out.code = code_for_connect_status(connect_status);
  } else if (result == CURLE_PROXY || proxy_error != CURLPX_OK) {
    out.code = code_for_socks_error(proxy_error);
  } else if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT) {
    out.code = "proxy_unreachable";
  } else if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) {
    out.code = "proxy_protocol_error";
  } else {
    // The tunnel stood; the target's TLS handshake or its answer failed.
    out.code = "target_tls_failed";
  }
  return out;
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
    result.error_code = "no_test_target";
    return result;
  }
  const std::string proxy_url = core::proxy_client_url(config);
  for (const auto& target : targets) {
    const auto start = std::chrono::steady_clock::now();
    const Attempt tried = attempt(proxy_url, target, settings);
    if (tried.answered) {
      result.ok = result.proxy_reached = result.target_reached = true;
      result.latency_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
      result.error_code.reset();
      return result;
    }
    result.proxy_reached = tried.code != "proxy_unreachable";
    result.error_code = tried.code;
    if (tried.code == "proxy_auth_failed" || tried.code == "proxy_unreachable")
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
  active.set_probe_starter([&active, start_thread = std::move(start_thread)](
                               std::shared_ptr<const core::ProxyConfig> proxy,
                               std::uint64_t generation) {
    try {
      start_thread([&active, proxy = std::move(proxy), generation] {
        const auto targets = pick_probe_targets();
        const auto tested = test_proxy_targets(*proxy, targets, program_probe_settings());
        if (tested.ok) {
          active.finish_health_probe(generation, std::nullopt);
        } else {
          active.finish_health_probe(generation, tested.error_code.value_or("proxy_unreachable"));
        }
      });
    } catch (const std::system_error&) {
      // Untested is not online: the proxy shows down until a later probe gets through.
      active.finish_health_probe(generation, "proxy_unreachable");
    }
  });
}

}  // namespace halvo::api
