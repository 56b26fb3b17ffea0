// The realtime-bridge client against the helper-node fixture's real bridge (started with
// --bridge-only, C-HTTP on a free loopback port), over C-HTTP only: this node never holds a
// libp2p connection to it. The test plays the other client with the record builders and its own
// C-HTTP exchanges. Runs only when HALVO_HELPER_NODE_READY is set, as the ctest entry
// `p2p_bridge_fixture_over_chttp` sets it once the fixture's `npm ci` has finished: the copy
// ctest discovers in the p2p suite could otherwise start while npm is still filling
// node_modules. Skipped too when node or the fixture's packages are missing.
//
// The node's wall clock reads real time here, as the bridge checks every request's time window;
// its monotonic clock stays virtual.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "p2p/bridge/bridge_chttp.h"
#include "p2p/bridge/bridge_recovery.h"
#include "p2p/bridge/bridge_requests.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/link/crypto_http.h"
#include "records/message_body.h"
#include "records/realtime_bridge.h"
#include "storage/db.h"
#include "storage/statement.h"

extern char** environ;

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ask;
using testing::ma;

const std::filesystem::path kFixtureDir =
    std::filesystem::path(HALVO_SOURCE_DIR) / "tests" / "fixtures" / "helper_node";

std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    return std::nullopt;
  std::string dirs(path);
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// The helper node as a child process; its stdout lines are collected as they come.
class HelperNode {
 public:
  ~HelperNode() {
    if (in_ >= 0)
      ::close(in_);  // the helper stops when its input ends
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable())
      reader_.join();
  }

  bool start(const std::string& node) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      return false;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return false;
    }
    std::vector<std::string> args{
        node,           "--import", "./polyfill.mjs", "helper_node.mjs", "/ip4/127.0.0.1/tcp/0",
        "--bridge-only"};
    std::vector<std::string> env{"HELPER_CHTTP=1", "HELPER_CHTTP_HOST=127.0.0.1",
                                 "HELPER_CHTTP_PORT=0"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HELPER_"))
        env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = kFixtureDir.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(in[0], STDIN_FILENO);
      if (::chdir(dir.c_str()) == 0)
        ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    in_ = in[1];  // kept open: the helper reads commands from it and stops at its end
    if (pid_ < 0) {
      ::close(out[0]);
      return false;
    }
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
          break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, nl));
          }
          arrived_.notify_all();
          pending.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
    return true;
  }

  // The first line matching `pattern` (its first group), if one came.
  std::optional<std::string> line(const std::string& pattern) const {
    const std::regex re(pattern);
    std::lock_guard lock(mutex_);
    return find(re);
  }
  // The same, waiting for it: the helper prints what it did around its answer, and its output
  // is read on a thread of its own, so the line can come just after the answer does.
  std::optional<std::string> await_line(const std::string& pattern) const {
    const std::regex re(pattern);
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
      found = find(re);
      return found.has_value();
    });
    return found;
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_)
      out += l + "\n";
    return out;
  }

 private:
  // Under mutex_.
  std::optional<std::string> find(const std::regex& re) const {
    for (const auto& l : lines_) {
      std::smatch m;
      if (std::regex_search(l, m, re))
        return m.size() > 1 ? m[1].str() : l;
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;  // guards lines_
  mutable std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

// The profile runtime with an unlocked session of `own`, so that a delivered message is stored.
class SessionProfile : public ProfileRuntimeView {
 public:
  explicit SessionProfile(const crypto::Ed25519KeyPair& own)
      : own_(own.clone()), storage_key_(crypto::random_bytes(32)) {}
  core::Result<bool> unlocked() const override { return true; }
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    return std::optional<storage::UnlockedSession>(
        storage::UnlockedSession{"Me", "pid", core::base64_encode(own_.public_key()), "fp",
                                 own_.clone(), crypto::SecretBytes(storage_key_)});
  }

 private:
  crypto::Ed25519KeyPair own_;
  core::Bytes storage_key_;
};

class BridgeFixtureOverChttp : public testing::DispatchHarness {
 protected:
  void SetUp() override {
    if (std::getenv("HALVO_HELPER_NODE_READY") == nullptr)
      GTEST_SKIP() << "run as p2p_bridge_fixture_over_chttp, after the helper node's npm ci";
    const auto node = find_node();
    if (!node || !std::filesystem::exists(kFixtureDir / "node_modules"))
      GTEST_SKIP() << "node or the helper node's npm packages are missing";
    ASSERT_TRUE(helper_.start(*node));
    ASSERT_TRUE(run_until([&] {
      return helper_.line(R"(^CHTTP (\d+)$)") && helper_.line(R"(^HELPER (\S+)$)");
    })) << helper_.all();
    endpoint_ = "http://127.0.0.1:" + *helper_.line(R"(^CHTTP (\d+)$)");
    const std::string listen = *helper_.line(R"(^HELPER (\S+)$)");
    bridge_ = PeerId::parse(listen.substr(listen.rfind('/') + 1)).value();

    clock_.set_wall(std::chrono::system_clock::now());
    ctx_->profile = std::make_shared<SessionProfile>(own_);
    state_->helpers.add_bootstrap_peer(bridge_);
    state_->bridge.nodes.insert(bridge_);
    // An address that names a C-HTTP endpoint; the carrier takes the fixture's real one.
    (void)state_->peer_dial_addrs.insert_or_assign(bridge_, AddrSet(kMaxAddrsPerPeer));
    state_->peer_dial_addrs.find(bridge_)->insert(ma("/dns4/bridge.test/tcp/443/tls/ws"));
    ctx_->bridge_chttp = [endpoint = endpoint_, chunks = chunks_](
                             const std::vector<Multiaddr>& addrs, const PeerId& bridge,
                             core::ByteView body, std::chrono::milliseconds limit) {
      EXPECT_EQ(chttp_endpoints_from_multiaddrs(addrs), "http://bridge.test:8080");
      return c_http_exchange_at(endpoint, bridge, body, limit,
                                ChttpContext{chunks.get(), &core::SystemClock::instance()});
    };
  }

  // The other client's own exchange with the bridge.
  records::RealtimeBridgeResponse exchange(const records::RealtimeBridgeRequest& request) {
    const std::string body = records::realtime_bridge_chttp_body(request);
    auto answer = c_http_exchange_at(endpoint_, bridge_, core::as_bytes(body), 12s,
                                     ChttpContext{chunks_.get(), &core::SystemClock::instance()});
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    if (!answer)
      return {records::BridgeWithdrawn{}};
    return records::RealtimeBridgeResponse::from_json(core::as_text(*answer)).value();
  }

  std::string scalar(const std::string& sql) {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    EXPECT_TRUE(*st->step());
    return st->column_text(0).value_or("");
  }

  void recover() {
    bool done = false;
    boost::asio::co_spawn(
        swarm_->executor(),
        [&]() -> Task<void> {
          auto recovering = recover_realtime_bridge(*ctx_);
          co_await std::move(recovering);
          done = true;
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error) << "node task threw"; });
    EXPECT_TRUE(run_until([&] { return done; }));
  }
  // Hands the next C-HTTP outcome to the dispatcher (other commands are dropped).
  void apply_next() {
    std::optional<BridgeChttpDone> got;
    ASSERT_TRUE(run_until([&] {
      while (auto command = receiver_->try_recv()) {
        if (auto* done = std::get_if<BridgeChttpDone>(&*command)) {
          got = std::move(*done);
          return true;
        }
      }
      return false;
    })) << helper_.all();
    dispatch(std::move(*got));
  }

  HelperNode helper_;
  std::string endpoint_;
  std::shared_ptr<ChttpChunkSizeCache> chunks_ = std::make_shared<ChttpChunkSizeCache>();
  PeerId bridge_ = testing::test_peer(0);
  crypto::Ed25519KeyPair own_ = crypto::Ed25519KeyPair::generate();
};

// This node registers, sends a message, pulls the other client's message and withdraws, all over
// C-HTTP: the message it pulled is stored, and the bridge holds what it sent for the other client
// to drain.
TEST_F(BridgeFixtureOverChttp, RegistersSendsDrainsAndWithdrawsOverChttpOnly) {
  const std::string me = keypair_.peer_id().to_string();
  recover();
  apply_next();  // the registration
  ASSERT_TRUE(has_bridge_route(*ctx_, bridge_)) << helper_.all();
  EXPECT_TRUE(helper_.await_line("^BRIDGE REGISTERED " + me + " "));
  EXPECT_FALSE(swarm_->is_connected(bridge_));
  apply_next();  // its drain, empty
  EXPECT_TRUE(helper_.await_line("^BRIDGE DRAINED " + me + " 0$"));

  // The other client: a contact's node, registered over C-HTTP too.
  const libp2p::Keypair other_node = libp2p::Keypair::generate();
  const crypto::Ed25519KeyPair other_account = crypto::Ed25519KeyPair::generate();
  const std::string other = other_node.peer_id().to_string();
  const std::string other_key = core::base64_encode(other_account.public_key());
  exec(
      "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
      "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('c-other', 'enc', '" +
      other + "', '" + other_key +
      "', 'fp', '[]', 'verified', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  const auto registration = records::build_bridge_registration(
      other_node.ed25519(), bridge_.to_string(), std::chrono::system_clock::now());
  ASSERT_TRUE(std::holds_alternative<records::BridgeRegistered>(exchange({registration}).value));

  // This node's frame for it waits at the bridge, and it drains it there.
  auto sent = ask<BridgeSendOutcome>();
  records::DirectRequest hello;
  hello.protocol_version = "halvo-p2pmsg/1.3";
  hello.message_id = "m-to-other";
  hello.envelope_json = "{}";
  dispatch(SendViaRealtimeBridge{std::move(sent.sender), hello, other_node.peer_id()});
  apply_next();
  const auto outcome = sent.answer();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<BridgeSendOutcome::Queued>(outcome->value));
  EXPECT_TRUE(helper_.await_line("^BRIDGE QUEUED " + me + " " + other + " direct_request$"));
  EXPECT_TRUE(state_->bridge.chttp_in_flight.empty());
  const auto pulled = exchange({records::build_bridge_drain(
      other_node.ed25519(), bridge_.to_string(), std::chrono::system_clock::now())});
  const auto* drained = std::get_if<records::BridgeDrained>(&pulled.value);
  ASSERT_NE(drained, nullptr);
  ASSERT_EQ(drained->frames.size(), 1U);
  EXPECT_TRUE(records::verify_bridge_envelope(drained->frames.at(0), other, std::nullopt,
                                              std::chrono::system_clock::now())
                  .has_value());

  // The other client's message for this node waits at the bridge; this node pulls and stores it.
  auto sealed =
      records::seal_text_message(crypto::random_bytes(32), other_account, "chat", other_key,
                                 core::base64_encode(own_.public_key()), "hello over C-HTTP",
                                 "direct_message_envelope", std::nullopt, std::nullopt);
  ASSERT_TRUE(sealed.has_value());
  const auto request = records::build_direct_request(
      *sealed, "Other", other, "fp", {}, core::format_rfc3339(clock_.wall_now()), std::nullopt);
  records::BridgeEnvelopeParams params;
  params.payload_kind = records::BridgePayloadKind::DirectRequest;
  request.serialize_cbor(params.payload);
  params.recipient_peer_id = me;
  auto frame = records::build_bridge_envelope(other_node.ed25519(), params,
                                              std::chrono::system_clock::now());
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(std::holds_alternative<records::BridgeQueued>(
      exchange({records::BridgeSubmit{*frame}}).value));
  start_bridge_drain(*ctx_, bridge_);
  apply_next();
  EXPECT_TRUE(helper_.await_line("^BRIDGE DRAINED " + me + " 1$")) << helper_.all();
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE message_id = '" +
                   request.message_id + "'"),
            "1");

  // The lock withdraws the registration over C-HTTP.
  dispatch(WithdrawBridgeRegistrations{});
  EXPECT_TRUE(run_until([&] { return helper_.line("^BRIDGE WITHDRAWN " + me + "$").has_value(); }))
      << helper_.all();
  EXPECT_TRUE(state_->bridge.registrations.empty());
}

}  // namespace
}  // namespace halvo::p2p
