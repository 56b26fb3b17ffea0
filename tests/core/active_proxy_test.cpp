// The proxy in force and its health: what each update does in each state, when a probe starts
// (and that only one runs), stale probes, the outage count, and the proxy address libcurl gets.
#include "core/active_proxy.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvo::core {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const ProxyConfig> proxy(std::string id) {
  auto p = std::make_shared<ProxyConfig>();
  p->id = id;
  p->label = "label " + id;
  p->host = "127.0.0.1";
  p->port = 1080;
  return p;
}

struct Probes {
  std::vector<std::pair<std::string, std::uint64_t>> started;
  ActiveProxy::ProbeStarter starter() {
    return [this](std::shared_ptr<const ProxyConfig> p, std::uint64_t generation) {
      started.emplace_back(p->id, generation);
    };
  }
};

TEST(ActiveProxyHealth, WithoutAProxyNothingMoves) {
  ManualClock clock;
  ActiveProxy active(clock);
  active.reset_health();
  active.mark_down("proxy_timeout");
  active.note_request_failure("proxy_timeout");
  active.finish_health_probe(active.health_generation(), "proxy_timeout");
  const auto status = active.status();
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.health, ProxyHealthState::Off);
  EXPECT_EQ(status.last_error_code, std::nullopt);
  EXPECT_EQ(status.outage_id, 0u);
}

TEST(ActiveProxyHealth, TwoFailuresTwentySecondsApartStartOneProbe) {
  ManualClock clock;
  ActiveProxy active(clock);
  Probes probes;
  active.set_probe_starter(probes.starter());
  active.set(proxy("a"));
  EXPECT_EQ(active.status().health, ProxyHealthState::Checking);
  EXPECT_EQ(active.status().active_label, "label a");

  active.note_request_failure("proxy_unreachable");
  clock.advance(19s);
  active.note_request_failure("proxy_unreachable");
  EXPECT_TRUE(probes.started.empty()) << "19 s of failures are not enough";
  clock.advance(1s);
  active.note_request_failure("proxy_unreachable");
  ASSERT_EQ(probes.started.size(), 1u);
  EXPECT_EQ(probes.started[0].first, "a");
  active.note_request_failure("proxy_unreachable");
  EXPECT_EQ(probes.started.size(), 1u) << "one probe at a time";
  EXPECT_EQ(active.status().health, ProxyHealthState::Checking) << "failures alone move nothing";
  EXPECT_EQ(active.failures(), 4u);

  active.finish_health_probe(probes.started[0].second, "proxy_unreachable");
  auto status = active.status();
  EXPECT_EQ(status.health, ProxyHealthState::Down);
  EXPECT_EQ(status.last_error_code, "proxy_unreachable");
  EXPECT_EQ(status.outage_id, 1u);
  EXPECT_FALSE(active.probe_pending());

  // Down: failures start no probe; an answer brings it back.
  clock.advance(60s);
  active.note_request_failure("proxy_unreachable");
  EXPECT_EQ(probes.started.size(), 1u);
  active.reset_health();
  status = active.status();
  EXPECT_EQ(status.health, ProxyHealthState::Online);
  EXPECT_EQ(status.last_error_code, std::nullopt);
  EXPECT_EQ(active.failures(), 0u);
}

TEST(ActiveProxyHealth, AProbeThatPassesOrIsStaleOrCannotRun) {
  ManualClock clock;
  ActiveProxy active(clock);
  Probes probes;
  active.set_probe_starter(probes.starter());
  active.set(proxy("a"));
  auto fail_twice = [&] {
    active.note_request_failure("proxy_timeout");
    clock.advance(20s);
    active.note_request_failure("proxy_timeout");
  };
  fail_twice();
  ASSERT_EQ(probes.started.size(), 1u);
  active.finish_health_probe(probes.started[0].second, std::nullopt);
  EXPECT_EQ(active.status().health, ProxyHealthState::Online) << "the failures were not the proxy";

  fail_twice();
  ASSERT_EQ(probes.started.size(), 2u);
  active.set(proxy("b"));  // the proxy is switched while the probe runs
  active.finish_health_probe(probes.started[1].second, "proxy_unreachable");
  EXPECT_EQ(active.status().health, ProxyHealthState::Checking);
  EXPECT_EQ(active.status().active_id, "b");

  ActiveProxy no_starter(clock);
  no_starter.set(proxy("c"));
  no_starter.note_request_failure("proxy_timeout");
  clock.advance(20s);
  no_starter.note_request_failure("proxy_timeout");
  EXPECT_EQ(no_starter.status().health, ProxyHealthState::Online) << "counts as passed";
  EXPECT_FALSE(no_starter.probe_pending());
}

// The listener hears each turn to online from checking or down, by a probe or by a request
// that got through, once per turn; staying online, a stale probe and no proxy say nothing.
TEST(ActiveProxyHealth, TheOnlineListenerHearsEachReturnOnce) {
  ManualClock clock;
  ActiveProxy active(clock);
  Probes probes;
  active.set_probe_starter(probes.starter());
  int heard = 0;
  active.set_online_listener([&] {
    EXPECT_EQ(active.status().health, ProxyHealthState::Online) << "told after the change";
    ++heard;
  });
  active.reset_health();
  EXPECT_EQ(heard, 0) << "no proxy";
  active.set(proxy("a"));
  active.reset_health();
  EXPECT_EQ(heard, 1) << "checking to online";
  active.reset_health();
  EXPECT_EQ(heard, 1) << "online stays online";
  active.mark_down("proxy_unreachable");
  active.probe_now();
  ASSERT_EQ(probes.started.size(), 1u);
  active.finish_health_probe(probes.started[0].second + 1, std::nullopt);
  EXPECT_EQ(heard, 1) << "a stale probe";
  active.probe_now();
  ASSERT_EQ(probes.started.size(), 2u);
  active.finish_health_probe(probes.started[1].second, std::nullopt);
  EXPECT_EQ(heard, 2) << "down to online by the probe";
}

// The check after an unlock: one probe at once, in whatever state but off, and its outcome
// moves the state as a probe's does.
TEST(ActiveProxyHealth, ACheckNowStartsOneProbeAtOnce) {
  ManualClock clock;
  ActiveProxy active(clock);
  Probes probes;
  active.set_probe_starter(probes.starter());
  active.probe_now();
  EXPECT_TRUE(probes.started.empty()) << "no proxy in force";

  active.set(proxy("a"));
  active.probe_now();
  active.probe_now();
  ASSERT_EQ(probes.started.size(), 1u) << "one probe at a time";
  EXPECT_EQ(active.status().health, ProxyHealthState::Checking) << "until the probe ends";
  active.finish_health_probe(probes.started[0].second, "proxy_unreachable");
  EXPECT_EQ(active.status().health, ProxyHealthState::Down);
  EXPECT_EQ(active.status().outage_id, 1u);

  active.probe_now();
  ASSERT_EQ(probes.started.size(), 2u) << "down: checked again";
  active.finish_health_probe(probes.started[1].second, std::nullopt);
  EXPECT_EQ(active.status().health, ProxyHealthState::Online);

  ActiveProxy no_starter(clock);
  no_starter.set(proxy("b"));
  no_starter.probe_now();
  EXPECT_EQ(no_starter.status().health, ProxyHealthState::Online) << "counts as passed";
}

TEST(ActiveProxyHealth, OutagesWithin899SecondsOfTheStartAreOne) {
  ManualClock clock;
  ActiveProxy active(clock);
  active.set(proxy("a"));
  active.mark_down("proxy_timeout");
  EXPECT_EQ(active.status().outage_id, 1u);
  active.reset_health();
  clock.advance(899s);
  active.mark_down("proxy_timeout");
  EXPECT_EQ(active.status().outage_id, 1u);
  active.reset_health();
  clock.advance(1s);
  active.mark_down("proxy_timeout");
  EXPECT_EQ(active.status().outage_id, 2u) << "900 s after the outage began";
}

TEST(ActiveProxyHealth, SwitchingProxiesKeepsTheOutageCount) {
  ManualClock clock;
  ActiveProxy active(clock);
  active.set(proxy("a"));
  active.mark_down("proxy_timeout");
  active.set(proxy("b"));
  EXPECT_EQ(active.status().outage_id, 1u);
  EXPECT_EQ(active.status().last_error_code, std::nullopt);
  active.mark_down("proxy_auth_failed");
  EXPECT_EQ(active.status().outage_id, 2u) << "the new proxy's first outage";
  active.set(nullptr);
  EXPECT_EQ(active.status().health, ProxyHealthState::Off);
  EXPECT_FALSE(active.status().enabled);
}

TEST(ProxyClientUrl, SchemeBracketsAndPercentEncodedCredentials) {
  ProxyConfig c;
  c.kind = ProxyKind::Socks5;
  c.host = "proxy.example";
  c.port = 1080;
  EXPECT_EQ(proxy_client_url(c), "socks5h://proxy.example:1080");
  c.kind = ProxyKind::HttpConnect;
  c.host = "2001:db8::1";
  EXPECT_EQ(proxy_client_url(c), "http://[2001:db8::1]:1080");
  c.host = "10.0.0.1";
  c.username = "al ice";
  EXPECT_EQ(proxy_client_url(c), "http://al%20ice:@10.0.0.1:1080");
  c.password = "p@ss:w/rd";
  EXPECT_EQ(proxy_client_url(c), "http://al%20ice:p%40ss%3Aw%2Frd@10.0.0.1:1080");
}

}  // namespace
}  // namespace halvo::core
