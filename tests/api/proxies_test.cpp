// The proxy commands through the registry on a real profile store, and the proxy test against
// real proxies on loopback (microsocks, tinyproxy) with a loopback HTTPS target: stored rows
// never give their password back, a pasted line's fault is named, a failed test switches
// nothing on, and the health of the proxy in force follows the tests.
#include "api/commands/proxies.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <future>
#include <iostream>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "api/api_fixture.h"
#include "api/proxy_probe.h"
#include "codec/json_writer.h"
#include "codec/members.h"
#include "core/active_proxy.h"
#include "libp2p/net/proxy_server_fixture.h"
#include "p2p/https_server_fixture.h"
#include "storage/db.h"
#include "storage/proxies.h"

namespace halvo::api {
namespace {

using libp2p::testing::ExternalProxy;
using libp2p::testing::ScriptedProxy;
using test::Answer;
using test::ApiHarness;
using test::error_json;
using test::kCreateAlice;

std::string ok_json(ApiHarness& h, const std::string& name, const std::string& body = "{}") {
  Answer answer = h.call(name, body);
  EXPECT_TRUE(answer.handled) << name;
  EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
  return answer.json;
}

std::string first_id(const std::string& list_json) {
  const auto at = list_json.find(R"("id":")");
  if (at == std::string::npos)
    return {};
  const auto start = at + 6;
  return list_json.substr(start, list_json.find('"', start) - start);
}

// Each test starts and ends with no proxy in force (the slot is process-wide).
struct NoProxyInForce {
  NoProxyInForce() { core::ActiveProxy::instance().set(nullptr); }
  ~NoProxyInForce() { core::ActiveProxy::instance().set(nullptr); }
};

TEST(ProxyCommands, StoredProxiesNeverGiveTheirPasswordBack) {
  NoProxyInForce clean;
  ApiHarness h;
  ASSERT_TRUE(h.call("create_local_profile", kCreateAlice).ok);
  EXPECT_EQ(ok_json(h, "list_proxies"), "[]");
  const std::string added =
      ok_json(h, "add_proxy",
              R"({"input":{"label":" Office ","kind":"socks5","host":"[::1]","port":1080,)"
              R"("username":"alice","password":"hunter2"}})");
  EXPECT_EQ(added.find("hunter2"), std::string::npos) << added;
  EXPECT_NE(added.find(R"("label":"Office","kind":"socks5","host":"::1","port":1080,)"
                       R"("username":"alice","has_password":true,"is_active":false,)"),
            std::string::npos)
      << added;
  const std::string id = first_id(added);
  ASSERT_FALSE(id.empty());

  // The array form of the record, without a password: the stored one stays.
  const std::string updated =
      ok_json(h, "update_proxy",
              R"({"proxyId":")" + id +
                  R"(","input":["Office 2","http_connect","proxy.lan",3128,"bob",null]})");
  EXPECT_NE(updated.find(R"("username":"bob","has_password":true)"), std::string::npos) << updated;
  EXPECT_EQ(h.port.node_restarts, 0) << "a proxy not in use restarts nothing";

  struct Refusal {
    const char* command;
    std::string body;
  };
  const std::vector<Refusal> refusals = {
      {"add_proxy", R"({"input":{"label":"x","kind":"SOCKS5","host":"h","port":1}})"},
      {"add_proxy", R"({"input":{"label":"x","kind":"socks5","host":"u@h","port":1}})"},
      {"add_proxy", R"({"input":{"label":"x","kind":"socks5","host":"h","port":0}})"},
      {"update_proxy", R"({"proxyId":")" + id +
                           R"(","input":{"label":"","kind":"socks5",)"
                           R"("host":"h","port":1}})"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    Answer answer = h.call(r.command, r.body);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, error_json(core::AppErrorKind::InvalidProxySettings));
  }
  Answer short_array = h.call("add_proxy", R"({"input":["a","socks5","h",1080]})");
  EXPECT_FALSE(short_array.ok);
  EXPECT_NE(short_array.json.find("invalid length 4"), std::string::npos) << short_array.json;
  Answer unknown =
      h.call("update_proxy", R"({"proxyId":"nope","input":["a","socks5","h",1,null,null]})");
  EXPECT_EQ(unknown.json, error_json(core::AppErrorKind::ProxyNotFound));

  EXPECT_EQ(ok_json(h, "remove_proxy", R"({"proxyId":")" + id + R"("})"), "[]");
}

TEST(ProxyCommands, APastedLineIsReadOrItsFaultNamed) {
  ApiHarness h;
  EXPECT_EQ(ok_json(h, "parse_proxy_line", R"({"text":"socks5h://a%40b:pw@[::1]:1080/x"})"),
            R"({"label":"::1","kind":"socks5","host":"::1","port":1080,"username":"a@b",)"
            R"("password":"pw"})");
  Answer bad = h.call("parse_proxy_line", R"({"text":"proxy.example"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json,
            R"x({"code":"invalid_proxy_settings","message":"invalid proxy settings: the port is )x"
            R"x(missing (host:port)"})x");
}

// The pasted line's answer is the record writer's text of what the line reads to, byte for byte
// (the proxy form reads it back as such): with and without a user name and password, an IPv6
// host, credentials with characters JSON escapes, each scheme.
TEST(ProxyCommands, APastedLinesAnswerIsTheRecordWritersText) {
  ApiHarness h;
  for (const char* line :
       {"socks5://127.0.0.1:1080", "127.0.0.1:9050", "http://proxy.example:3128",
        "CONNECT://[2001:db8::1]:8080/path?q#f", "https://alice@proxy.example:443",
        "socks5h://a%22b%5Cc:p%0Aw%09%22@[::1]:1080",
        "socks://%C3%A9l%C3%A8ve:%E2%82%AC@host.example:1", "socks5://u:@h:65535"}) {
    SCOPED_TRACE(line);
    auto parsed = storage::parse_proxy_line(line);
    ASSERT_TRUE(parsed.has_value());
    std::string written;
    codec::JsonWriter writer(written);
    codec::write_record_json(writer, *parsed);
    std::string args;
    codec::append_json_string(args, line);
    EXPECT_EQ(ok_json(h, "parse_proxy_line", R"({"text":)" + args + "}"), written);
  }
}

TEST(ProxyCommands, AFailedTestSwitchesNothingOnAndATestOfTheProxyInUseMovesItsHealth) {
  NoProxyInForce clean;
  // The process's outage count as the tests before this one left it: nothing here starts one
  // until the proxy in use goes down.
  const std::string outages = std::to_string(core::ActiveProxy::instance().status().outage_id);
  ApiHarness h;
  ASSERT_TRUE(h.call("create_local_profile", kCreateAlice).ok);
  const std::uint16_t dead = libp2p::testing::free_tcp_port();
  const std::string id =
      first_id(ok_json(h, "add_proxy",
                       R"({"input":{"label":"dead","kind":"socks5","host":"127.0.0.1","port":)" +
                           std::to_string(dead) + "}}"));

  // Unstored settings: tested, nothing written.
  EXPECT_EQ(ok_json(h, "test_proxy",
                    R"({"input":["x","http_connect","127.0.0.1",)" + std::to_string(dead) +
                        ",null,null]}"),
            R"({"ok":false,"proxy_reached":false,"target_reached":false,"latency_ms":null,)"
            R"("error_code":"proxy_unreachable"})");
  EXPECT_EQ(h.call("test_proxy", "{}").json, error_json(core::AppErrorKind::InvalidProxySettings));

  const std::string enabled = ok_json(h, "enable_proxy", R"({"proxyId":")" + id + R"("})");
  EXPECT_EQ(enabled,
            R"({"test":{"ok":false,"proxy_reached":false,"target_reached":false,)"
            R"("latency_ms":null,"error_code":"proxy_unreachable"},"status":{"enabled":false,)"
            R"("active_id":null,"active_label":null,"health":"off","last_error_code":null,)"
            R"("outage_id":)" +
                outages + "}}");
  EXPECT_EQ(h.port.node_restarts, 0);
  const std::string listed = ok_json(h, "list_proxies");
  EXPECT_NE(listed.find(R"("is_active":false)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("last_test_ok":false,"last_error_code":"proxy_unreachable")"),
            std::string::npos)
      << listed;
  EXPECT_EQ(ok_json(h, "get_proxy_status"),
            R"({"enabled":false,"active_id":null,"active_label":null,"health":"off",)"
            R"("last_error_code":null,"outage_id":)" +
                outages + "}");
  Answer missing = h.call("enable_proxy", R"({"proxyId":"nope"})");
  EXPECT_EQ(missing.json, error_json(core::AppErrorKind::ProxyNotFound));

  // Switched on by hand while its proxy is down: the next failed test of it marks it down.
  {
    auto db = storage::open_db(h.port.active_profile_location());
    ASSERT_TRUE(db->set_app_meta(storage::kProxyActiveIdKey, id));
    ASSERT_TRUE(db->set_app_meta(storage::kProxyEnabledKey, "1"));
  }
  ASSERT_TRUE(refresh_active_proxy(h.context));
  EXPECT_EQ(core::ActiveProxy::instance().status().health, core::ProxyHealthState::Checking);
  (void)ok_json(h, "test_proxy", R"({"proxyId":")" + id + R"("})");
  const auto status = ok_json(h, "get_proxy_status");
  EXPECT_NE(status.find(R"("enabled":true,"active_id":")" + id +
                        R"(","active_label":"dead","health":"down",)"
                        R"("last_error_code":"proxy_unreachable")"),
            std::string::npos)
      << status;

  // Removing the proxy in use switches proxies off and restarts the node on the direct stack.
  EXPECT_EQ(ok_json(h, "remove_proxy", R"({"proxyId":")" + id + R"("})"), "[]");
  EXPECT_FALSE(core::ActiveProxy::instance().current());
  EXPECT_EQ(h.port.node_restarts, 1);
}

// An unlock with proxies on checks the proxy in force at once; its outcome is the health the
// status shows. Without a proxy nothing is checked.
TEST(ProxyCommands, AnUnlockChecksTheProxyInForce) {
  NoProxyInForce clean;
  ApiHarness h;
  ASSERT_TRUE(h.call("create_local_profile", kCreateAlice).ok);
  auto& active = core::ActiveProxy::instance();
  ASSERT_TRUE(refresh_active_proxy(h.context));  // the program's own probe is installed here
  std::vector<std::pair<std::string, std::uint64_t>> started;
  active.set_probe_starter([&](std::shared_ptr<const core::ProxyConfig> p, std::uint64_t g) {
    started.emplace_back(p->id, g);
  });
  const std::string unlock = R"({"masterPassword":"correct horse"})";
  ASSERT_TRUE(h.call("lock_profile").ok);
  ASSERT_TRUE(h.call("unlock_profile", unlock).ok);
  EXPECT_TRUE(started.empty()) << "proxies off: nothing to check";

  const std::string id = first_id(ok_json(
      h, "add_proxy", R"({"input":{"label":"p","kind":"socks5","host":"127.0.0.1","port":1}})"));
  {
    auto db = storage::open_db(h.port.active_profile_location());
    ASSERT_TRUE(db->set_app_meta(storage::kProxyActiveIdKey, id));
    ASSERT_TRUE(db->set_app_meta(storage::kProxyEnabledKey, "1"));
  }
  ASSERT_TRUE(h.call("lock_profile").ok);
  ASSERT_TRUE(h.call("unlock_profile", unlock).ok);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, id) << "the proxy the settings name, not the closed one";
  EXPECT_NE(ok_json(h, "get_proxy_status").find(R"("health":"checking")"), std::string::npos);
  active.finish_health_probe(started[0].second, "proxy_unreachable");
  EXPECT_NE(ok_json(h, "get_proxy_status")
                .find(R"("health":"down","last_error_code":"proxy_unreachable","outage_id":)"),
            std::string::npos);
  install_proxy_health_probe(active);
}

// A probe whose thread cannot be started does not count as passed: the proxy goes down with
// "proxy_unreachable" instead of showing online untested, and a later probe can still run.
TEST(ProxyCommands, AProbeWithoutAThreadFailsClosed) {
  core::ManualClock clock;
  core::ActiveProxy active(clock);
  int tries = 0;
  install_proxy_health_probe(active, [&tries](std::function<void()>) {
    ++tries;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto proxy = std::make_shared<core::ProxyConfig>();
  proxy->id = "p1";
  proxy->kind = core::ProxyKind::Socks5;
  proxy->host = "127.0.0.1";
  proxy->port = 1;
  active.set(proxy);
  ASSERT_EQ(active.status().health, core::ProxyHealthState::Checking);
  active.probe_now();
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(active.status().health, core::ProxyHealthState::Down);
  EXPECT_EQ(active.status().last_error_code, std::optional<std::string>("proxy_unreachable"));
  EXPECT_FALSE(active.probe_pending());
  active.probe_now();
  EXPECT_EQ(tries, 2) << "the failed start leaves no probe pending";
  EXPECT_EQ(active.status().health, core::ProxyHealthState::Down);
}

TEST(ProxyCommands, ALockedProfileWithProxiesOnHoldsTheNetworkClosed) {
  NoProxyInForce clean;
  ApiHarness h;
  ASSERT_TRUE(h.call("create_local_profile", kCreateAlice).ok);
  {
    auto db = storage::open_db(h.port.active_profile_location());
    ASSERT_TRUE(db->set_app_meta(storage::kProxyEnabledKey, "1"));
  }
  h.context.lock();
  ASSERT_TRUE(refresh_active_proxy(h.context));
  auto current = core::ActiveProxy::instance().current();
  ASSERT_TRUE(current);
  EXPECT_TRUE(storage::is_closed_proxy(*current));
  EXPECT_EQ(core::client_proxy_setting(), std::nullopt) << "no HTTPS request is sent";
}

struct ProbeCase {
  const char* name;
  ExternalProxy::Kind server;
  bool server_auth;  // the proxy asks for bob / pw
  core::ProxyKind kind;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string target;  // "good": the trusted HTTPS target; "untrusted": a TLS failure
  std::string expected;
  std::size_t targets = 2;
};

TEST(ProxyProbe, RealProxiesReachTheTargetOrNameTheFault) {
  p2p::testing::LocalHttpsServer server;
  if (!server.ready() || !ExternalProxy::available(ExternalProxy::Kind::Microsocks) ||
      !ExternalProxy::available(ExternalProxy::Kind::Tinyproxy))
    GTEST_SKIP() << "node, openssl, microsocks or tinyproxy is missing (scripts/install-deps)";
  using K = ExternalProxy::Kind;
  using P = core::ProxyKind;
  const std::vector<ProbeCase> cases = {
      {"socks5", K::Microsocks, false, P::Socks5, {}, {}, "good", "ok"},
      {"socks5 credentials", K::Microsocks, true, P::Socks5, "bob", "pw", "good", "ok"},
      {"socks5 wrong password", K::Microsocks, true, P::Socks5, "bob", "no", "good",
       "proxy_auth_failed", 2},
      {"socks5 credentials missing",
       K::Microsocks,
       true,
       P::Socks5,
       {},
       {},
       "good",
       "proxy_auth_failed"},
      {"connect", K::Tinyproxy, false, P::HttpConnect, {}, {}, "good", "ok"},
      {"connect credentials", K::Tinyproxy, true, P::HttpConnect, "bob", "pw", "good", "ok"},
      {"connect wrong password", K::Tinyproxy, true, P::HttpConnect, "bob", "no", "good",
       "proxy_auth_failed"},
      {"untrusted target",
       K::Microsocks,
       false,
       P::Socks5,
       {},
       {},
       "untrusted",
       "target_tls_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalProxy proxy(c.server, c.server_auth ? std::optional<std::string>("bob") : std::nullopt,
                        c.server_auth ? std::optional<std::string>("pw") : std::nullopt);
    ASSERT_TRUE(proxy.ready());
    core::ProxyConfig config;
    config.kind = c.kind;
    config.host = "127.0.0.1";
    config.port = proxy.port();
    config.username = c.user;
    config.password = c.password;
    ProxyProbeSettings settings;
    if (c.target == "good")
      settings.ca_file = server.ca_file();
    const std::vector<std::string> targets(c.targets, server.url("/"));
    const auto result = test_proxy_targets(config, targets, settings);
    EXPECT_EQ(result.error_code.value_or("ok"), c.expected);
    EXPECT_EQ(result.ok, c.expected == "ok");
    EXPECT_EQ(result.target_reached, result.ok);
    EXPECT_TRUE(result.proxy_reached);
    EXPECT_EQ(result.latency_ms.has_value(), result.ok);
  }
}

bool name_resolves(const std::string& host) {
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, nullptr, &found);
  if (found != nullptr)
    freeaddrinfo(found);
  return status == 0;
}

struct FailureCase {
  std::string name;
  core::ProxyKind kind;
  // The proxy's host, or empty for the row's scripted listener on 127.0.0.1.
  std::string host;
  std::optional<ScriptedProxy::Step> script;  // none with an empty host: nothing listens
  std::string expected;
  bool reached;
};

// Each way a proxy itself can fail, against real sockets on loopback, gives its own code, and
// none waits for the limits: they are ten minutes here, so a row that waited for one would hang
// until ctest's limit. A name under ".invalid" is one every resolver must answer as unknown; a
// machine without any resolver answers with a failure, which reads the same. Broadcast takes no
// TCP connection: the kernel refuses it as unreachable without sending anything.
TEST(ProxyProbe, EachFailureOfTheProxyItselfHasItsCodeWithoutWaitingForTheLimits) {
  using P = core::ProxyKind;
  using Step = ScriptedProxy::Step;
  const std::string unknown = "no-such-proxy.invalid";
  const core::Bytes http_refusal = core::to_bytes("HTTP/1.1 400 Bad Request\r\n\r\n");
  const std::vector<FailureCase> cases = {
      {"a SOCKS5 host name that does not resolve",
       P::Socks5,
       unknown,
       {},
       "proxy_host_not_found",
       false},
      {"an HTTP host name that does not resolve",
       P::HttpConnect,
       unknown,
       {},
       "proxy_host_not_found",
       false},
      {"SOCKS5, nothing listens", P::Socks5, "", {}, "proxy_unreachable", false},
      {"HTTP, nothing listens", P::HttpConnect, "", {}, "proxy_unreachable", false},
      {"no route to the proxy", P::Socks5, "255.255.255.255", {}, "proxy_unreachable", false},
      {"SOCKS5, the proxy hangs up at once", P::Socks5, "", Step{0, {}}, "proxy_protocol_error",
       true},
      {"HTTP, the proxy hangs up at once", P::HttpConnect, "", Step{0, {}}, "proxy_protocol_error",
       true},
      {"HTTP, the proxy reads and hangs up without an answer", P::HttpConnect, "", Step{1, {}},
       "proxy_protocol_error", true},
      {"SOCKS5 asked of an HTTP proxy", P::Socks5, "", Step{3, http_refusal},
       "proxy_protocol_error", true},
      {"HTTP asked of a SOCKS5 server", P::HttpConnect, "", Step{1, {0x05, 0xFF}},
       "proxy_protocol_error", true},
  };
  ProxyProbeSettings patient;
  patient.connect_timeout = std::chrono::minutes(10);
  patient.total_timeout = std::chrono::minutes(10);
  const std::vector<std::string> targets(2, "https://127.0.0.1:9/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host == unknown && name_resolves(unknown)) {
      // A resolver that answers every name (some do, against the rule for ".invalid") leaves
      // nothing unknown to ask for here.
      std::cout << "skipped: this machine's resolver claims to know " << unknown << "\n";
      continue;
    }
    boost::asio::io_context io;
    std::optional<ScriptedProxy> scripted;
    core::ProxyConfig config;
    config.kind = c.kind;
    config.host = c.host.empty() ? "127.0.0.1" : c.host;
    if (c.script) {
      scripted.emplace(io, std::vector<Step>{*c.script});
      config.port = scripted->port();
    } else {
      config.port = c.host.empty() ? libp2p::testing::free_tcp_port() : 1080;
    }
    // The blocking test on a thread of its own; the listener is served here until it answers.
    auto testing = std::async(std::launch::async,
                              [&] { return test_proxy_targets(config, targets, patient); });
    while (testing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    const auto result = testing.get();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_code.value_or("ok"), c.expected);
    EXPECT_EQ(result.proxy_reached, c.reached);
    EXPECT_FALSE(result.target_reached);
  }
}

TEST(ProxyProbe, TargetsAndTheirOrder) {
  const auto from10 = probe_targets_from(10);
  const auto from0 = probe_targets_from(0);
  ASSERT_EQ(from10.size(), 4u);
  EXPECT_EQ(from10[2], from0[0]);
  EXPECT_EQ(from10[3], from0[1]);
  EXPECT_EQ(probe_targets_from(22), from10);
  const auto none = test_proxy_targets(core::ProxyConfig{}, {});
  EXPECT_EQ(none.error_code, "no_test_target");
  EXPECT_FALSE(none.ok || none.proxy_reached || none.target_reached);
}

}  // namespace
}  // namespace halvo::api
