/*
 * Keeps the outbound proxy in a swappable slot and derives its health from what requests and
 * probes report. Callers take the proxy through current() or client_proxy_setting(), send their
 * request and hand the outcome to report_proxied_request(), which clears the failure record or
 * adds to it. Enough failures over enough time lead to start_probe(), and whoever ran the probe
 * closes the loop with finish_health_probe(). The health generation ties both ends together, so an
 * outcome overtaken by a reset or a new proxy does not move the state.
 */
#include "core/active_proxy.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace halvo::core {

struct ActiveProxy::State {
  explicit State(const Clock& c) : clock(c) {}
  const Clock& clock;

  mutable std::shared_mutex slot_lock;
  std::shared_ptr<const ProxyConfig> slot;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> outage_id{0};

  mutable std::mutex starter_lock;
  ProbeStarter starter;
  OnlineListener online_listener;  // under starter_lock

  mutable std::shared_mutex health_lock;
  ProxyHealthState health = ProxyHealthState::Off;
  std::uint32_t failures = 0;
  std::optional<std::string> last_error_code;
  std::optional<std::chrono::steady_clock::time_point> failing_since;
  std::optional<std::chrono::steady_clock::time_point> down_since;
  std::uint64_t health_generation = 0;
  bool probe_pending = false;

  // Under health_lock. True when the health turned online from another state.
  bool reset_locked() {
    // Leaves probe_pending and down_since alone: a probe still running keeps a second one from
    // starting, and the outage's start must outlive a short recovery for go_down_locked to merge
    // the next fall into it.
    const bool turned = health != ProxyHealthState::Online;
    health = ProxyHealthState::Online;
    failures = 0;
    failing_since.reset();
    last_error_code.reset();
    // Outdates a probe still running, even when the health was online already: one started at
    // generation 4 that fails after this step to 5 no longer takes the proxy down.
    ++health_generation;
    return turned;
  }
  void go_down_locked() {
    if (health == ProxyHealthState::Down)
      return;
    health = ProxyHealthState::Down;
    const auto now = clock.monotonic_now();
    // The window runs from the start of the outage, not from its latest fall. First falls at 0,
    // 500 and 950 seconds with recoveries between give ids 1, 1 and 2: 500 is inside the 899
    // seconds, 950 is past them and becomes the new start.
    if (!down_since || now - *down_since > kOutageMergeWindow) {
      outage_id.fetch_add(1);
      down_since = now;
    }
  }
  void count_failure_locked() {
    // Stops at the maximum, since wrapping to 0 would put the count back below
    // kProbeAfterFailures.
    if (failures < std::numeric_limits<std::uint32_t>::max())
      ++failures;
  }
};

std::string_view proxy_health_text(ProxyHealthState state) noexcept {
  switch (state) {
    case ProxyHealthState::Off:
      return "off";
    case ProxyHealthState::Checking:
      return "checking";
    case ProxyHealthState::Online:
      return "online";
    case ProxyHealthState::Down:
      return "down";
  }
  return "off";
}

ActiveProxy::ActiveProxy(const Clock& clock) : state_(std::make_unique<State>(clock)) {}
ActiveProxy::~ActiveProxy() = default;

ActiveProxy& ActiveProxy::instance() {
  static ActiveProxy active;
  return active;
}

std::shared_ptr<const ProxyConfig> ActiveProxy::current() const {
  std::shared_lock lock(state_->slot_lock);
  return state_->slot;
}

std::uint64_t ActiveProxy::generation() const noexcept {
  return state_->generation.load();
}

void ActiveProxy::set(std::shared_ptr<const ProxyConfig> proxy) {
  // Must be read before the move below empties `proxy`.
  const bool in_force = proxy != nullptr;
  {
    std::unique_lock lock(state_->slot_lock);
    state_->slot = std::move(proxy);
    state_->generation.fetch_add(1);
  }
  std::unique_lock lock(state_->health_lock);
  auto& s = *state_;
  s.health = in_force ? ProxyHealthState::Checking : ProxyHealthState::Off;
  s.failures = 0;
  s.failing_since.reset();
  // Without a start time the new proxy's first fall opens an outage of its own, however recent the
  // last one was; outage_id itself runs on.
  s.down_since.reset();
  s.last_error_code.reset();
  s.probe_pending = false;
  ++s.health_generation;
}

void ActiveProxy::set_probe_starter(ProbeStarter starter) {
  std::lock_guard lock(state_->starter_lock);
  state_->starter = std::move(starter);
}

void ActiveProxy::set_online_listener(OnlineListener listener) {
  std::lock_guard lock(state_->starter_lock);
  state_->online_listener = std::move(listener);
}

void ActiveProxy::tell_online() {
  OnlineListener listener;
  {
    std::lock_guard lock(state_->starter_lock);
    listener = state_->online_listener;
  }
  if (listener)
    listener();
}

void ActiveProxy::reset_health() {
  bool turned = false;
  {
    std::unique_lock lock(state_->health_lock);
    if (state_->health != ProxyHealthState::Off)
      turned = state_->reset_locked();
  }
  if (turned)
    tell_online();
}

void ActiveProxy::mark_down(std::string code) {
  std::unique_lock lock(state_->health_lock);
  auto& s = *state_;
  if (s.health == ProxyHealthState::Off)
    return;
  s.count_failure_locked();
  s.last_error_code = std::move(code);
  s.go_down_locked();
}

void ActiveProxy::note_request_failure(std::string code) {
  std::optional<std::uint64_t> probe_generation;
  {
    std::unique_lock lock(state_->health_lock);
    auto& s = *state_;
    if (s.health == ProxyHealthState::Off)
      return;
    s.count_failure_locked();
    s.last_error_code = std::move(code);
    const auto now = s.clock.monotonic_now();
    if (!s.failing_since)
      s.failing_since = now;
    // With failures at 0, 5 and 21 seconds, the second meets the count but spans only 5 of the 20
    // seconds, and the third starts the probe. Setting probe_pending under the same lock lets just
    // one of several failing threads through.
    if (s.failures >= kProbeAfterFailures && now - *s.failing_since >= kProbeAfterFailingFor &&
        s.health != ProxyHealthState::Down && !s.probe_pending) {
      s.probe_pending = true;
      probe_generation = s.health_generation;
    }
  }
  if (probe_generation)
    start_probe(*probe_generation);
}

void ActiveProxy::probe_now() {
  std::uint64_t probe_generation = 0;
  {
    std::unique_lock lock(state_->health_lock);
    auto& s = *state_;
    if (s.health == ProxyHealthState::Off || s.probe_pending)
      return;
    s.probe_pending = true;
    probe_generation = s.health_generation;
  }
  start_probe(probe_generation);
}

void ActiveProxy::start_probe(std::uint64_t generation) {
  // The slot is read after the generation was taken, so a set() in between can pair the new proxy
  // with the old generation; finish_health_probe then drops that outcome.
  auto proxy = current();
  ProbeStarter starter;
  {
    std::lock_guard lock(state_->starter_lock);
    starter = state_->starter;
  }
  // No proxy left or no way to probe: the probe counts as passed.
  if (!proxy || !starter) {
    finish_health_probe(generation, std::nullopt);
    return;
  }
  starter(std::move(proxy), generation);
}

void ActiveProxy::finish_health_probe(std::uint64_t generation, std::optional<std::string> code) {
  bool turned = false;
  {
    std::unique_lock lock(state_->health_lock);
    auto& s = *state_;
    // Cleared before the generation check: when reset_health ran during the probe, the outdated
    // outcome must still free the flag, or later failures could not start another probe.
    s.probe_pending = false;
    if (generation != s.health_generation || s.health == ProxyHealthState::Off)
      return;
    if (!code) {
      turned = s.reset_locked();
    } else {
      s.last_error_code = std::move(code);
      s.go_down_locked();
    }
  }
  if (turned)
    tell_online();
}

ProxyStatusSnapshot ActiveProxy::status() const {
  ProxyStatusSnapshot out;
  if (auto proxy = current()) {
    out.enabled = true;
    out.active_id = proxy->id;
    out.active_label = proxy->label;
  }
  std::shared_lock lock(state_->health_lock);
  out.health = state_->health;
  out.last_error_code = state_->last_error_code;
  out.outage_id = state_->outage_id.load();
  return out;
}

std::uint64_t ActiveProxy::health_generation() const {
  std::shared_lock lock(state_->health_lock);
  return state_->health_generation;
}

std::uint32_t ActiveProxy::failures() const {
  std::shared_lock lock(state_->health_lock);
  return state_->failures;
}

bool ActiveProxy::probe_pending() const {
  std::shared_lock lock(state_->health_lock);
  return state_->probe_pending;
}

namespace {

void wipe(std::optional<std::string>& text) {
  if (!text)
    return;
  // volatile keeps the compiler from dropping these writes to a string that is about to be
  // destroyed.
  volatile char* bytes = text->data();
  for (std::size_t i = 0; i < text->size(); ++i)
    bytes[i] = 0;
}

}  // namespace

ProxyConfig::~ProxyConfig() {
  wipe(username);
  wipe(password);
}

namespace {

void append_percent_encoded(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
}

}  // namespace

std::string proxy_client_url(const ProxyConfig& config) {
  std::string out = config.kind == ProxyKind::Socks5 ? "socks5h://" : "http://";
  if (config.username) {
    // Encoding keeps the separators unambiguous: a ':' or '@' inside the user name becomes %3A or
    // %40 and cannot end the field early.
    append_percent_encoded(out, *config.username);
    out.push_back(':');
    append_percent_encoded(out, config.password.value_or(""));
    out.push_back('@');
  }
  if (config.host.find(':') != std::string::npos) {
    out += "[" + config.host + "]";
  } else {
    out += config.host;
  }
  out += ":" + std::to_string(config.port);
  return out;
}

std::optional<std::string> client_proxy_setting() {
  auto proxy = ActiveProxy::instance().current();
  if (!proxy)
    return std::string();
  // An empty host must not end in the empty setting returned above, which means a direct
  // connection; the caller gets no setting at all instead.
  if (proxy->host.empty())
    return std::nullopt;
  return proxy_client_url(*proxy);
}

void report_proxied_request(bool answered, bool connect_failure, bool timeout) {
  auto& active = ActiveProxy::instance();
  if (!active.current())
    return;
  // An answer wins over both flags, and a time-out over a connect failure; with no flag set the
  // health stays as it is.
  if (answered) {
    active.reset_health();
  } else if (timeout) {
    active.note_request_failure("proxy_timeout");
  } else if (connect_failure) {
    active.note_request_failure("proxy_unreachable");
  }
}

}  // namespace halvo::core
