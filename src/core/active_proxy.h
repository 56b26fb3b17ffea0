// The outbound proxy in force for the whole process, and the health of that proxy while it is
// in use.
//
// The slot holds the loaded proxy (or none); only set_active_proxy replaces it, and each
// replacement counts up a generation, so that a client built for an older proxy can tell. The
// health record follows the proxy: "checking" when it is put in force, "online" after a request
// through it got an answer or a test passed, "down" after a test or a probe failed. Request
// failures only count: two of them at least 20 seconds apart start one probe (through
// `ProbeStarter`), and only the probe's outcome moves the state. A new outage begins when the
// state goes down with no outage started in the last 899 seconds; the outage id counts them, so
// the UI shows one dialog per outage.
//
// Nothing here is stored. The slot and the health record have their own locks and no operation
// holds both. Times come from the injected clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/proxy_config.h"

namespace halvo::core {

enum class ProxyHealthState : std::uint8_t { Off, Checking, Online, Down };
[[nodiscard]] std::string_view proxy_health_text(ProxyHealthState state) noexcept;

struct ProxyStatusSnapshot {
  bool enabled = false;
  std::optional<std::string> active_id;
  std::optional<std::string> active_label;
  ProxyHealthState health = ProxyHealthState::Off;
  std::optional<std::string> last_error_code;
  std::uint64_t outage_id = 0;
};

inline constexpr std::uint32_t kProbeAfterFailures = 2;
inline constexpr std::chrono::seconds kProbeAfterFailingFor{20};
inline constexpr std::chrono::seconds kOutageMergeWindow{899};

class ActiveProxy {
 public:
  // Starts a health probe of `proxy` for health generation `generation`; whoever runs it calls
  // finish_health_probe with the same generation. Runs outside every lock.
  using ProbeStarter =
      std::function<void(std::shared_ptr<const ProxyConfig> proxy, std::uint64_t generation)>;
  // Told each time the health turns online from another state (checking or down), on the
  // thread that saw it and outside every lock: what waited for the network through the proxy
  // can go now.
  using OnlineListener = std::function<void()>;

  explicit ActiveProxy(const Clock& clock = SystemClock::instance());
  ActiveProxy(const ActiveProxy&) = delete;
  ActiveProxy& operator=(const ActiveProxy&) = delete;
  ~ActiveProxy();

  // The one process-wide instance.
  static ActiveProxy& instance();

  [[nodiscard]] std::shared_ptr<const ProxyConfig> current() const;
  // Counts every replacement of the slot.
  [[nodiscard]] std::uint64_t generation() const noexcept;
  // Replaces the slot and resets the health: checking with a proxy, off without.
  void set(std::shared_ptr<const ProxyConfig> proxy);
  void set_probe_starter(ProbeStarter starter);
  void set_online_listener(OnlineListener listener);

  // A request through the proxy got an answer, or a test of the proxy in force passed.
  void reset_health();
  // A test of the proxy in force failed with `code`.
  void mark_down(std::string code);
  // A request through the proxy failed with `code` (not an HTTP answer: those are no proxy
  // failure and are not reported).
  void note_request_failure(std::string code);
  // The probe started for `generation` ended: none when it got through.
  void finish_health_probe(std::uint64_t generation, std::optional<std::string> code);
  // Tests the proxy in force at once (the check after an unlock): one probe unless one runs
  // already; its outcome moves the state as any health probe's does. Nothing without a proxy.
  void probe_now();

  [[nodiscard]] ProxyStatusSnapshot status() const;
  // The health generation (counts resets), for tests and probes.
  [[nodiscard]] std::uint64_t health_generation() const;
  [[nodiscard]] std::uint32_t failures() const;
  [[nodiscard]] bool probe_pending() const;

 private:
  // Hands the probe of `generation` to the starter, outside every lock.
  void start_probe(std::uint64_t generation);
  // Calls the online listener, outside every lock.
  void tell_online();

  struct State;
  std::unique_ptr<State> state_;
};

// The CURLOPT_PROXY value for a new HTTPS client of the program: "" (no proxy at all, the
// environment's ignored) without a proxy in force, the proxy's address with one, and none while
// the network is held closed (the request must not be sent).
[[nodiscard]] std::optional<std::string> client_proxy_setting();
// What a request of such a client came to while a proxy is in force: an answer (of any status)
// resets the health; a failure to connect or a time-out counts as a request failure.
void report_proxied_request(bool answered, bool connect_failure, bool timeout);

// The proxy's address in libcurl's form: socks5h:// (the proxy resolves names) or http://, the
// host in brackets when it is an IPv6 address, and user name and password percent-encoded
// (every byte but ASCII letters and digits). Holds the password: never log it.
[[nodiscard]] std::string proxy_client_url(const ProxyConfig& config);

}  // namespace halvo::core
