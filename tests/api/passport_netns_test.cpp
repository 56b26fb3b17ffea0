// The passport fetch through the program's real HTTPS transport, against a TLS server in a
// network namespace the test makes for itself. Every address a namespace could use for a
// loopback server is non-public (and refused), so the server listens on 3fff::1, an address of
// the IPv6 documentation block 3fff::/20 that the non-public list does not hold; it exists
// only inside the namespace, so nothing leaves the machine. Skipped without the right to make
// a namespace.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "address/keys.h"
#include "address/peer_id.h"
#include "api/passport_fetch.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/time.h"
#include "crypto/sha256.h"
#include "crypto/signature.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServer = R"PY(
import http.server, socket, ssl, sys
class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
server = Server(("3fff::1", 8443), lambda *a, **k: Handler(*a, directory=sys.argv[1], **k))
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("listening", flush=True)
server.serve_forever()
)PY";

std::string digest_of(const std::string& body) {
  return core::hex_encode(crypto::sha256(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
}

// Inside a fresh network namespace: 0 when every check passed, 77 when no namespace can be
// made here, another code naming the first check that failed.
int fetch_in_namespace(const fs::path& dir) {
  if (::unshare(CLONE_NEWNET) != 0) {
    return 77;
  }
  if (std::system("ip link set lo up") != 0 ||
      std::system("ip -6 addr add 3fff::1/128 dev lo nodad") != 0) {
    return 78;
  }
  const std::string make_ca = "bash '" HALVO_SOURCE_DIR "/tests/p2p/data/make_test_ca.sh' '" +
                              dir.string() + "' IP:3fff::1";
  if (std::system(make_ca.c_str()) != 0) {
    return 79;
  }
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  const auto key = crypto::Ed25519KeyPair::from_seed(seed);
  const auto public_key = address::PublicKey::from_ed25519(key.public_key());
  records::NodePassport p;
  p.passport_version = 1;
  p.node_peer_id = address::PeerId::from_public_key(public_key).to_string();
  p.node_public_key = core::base64_encode(public_key.to_protobuf());
  p.display_name = "Namespace helper";
  p.capabilities = {"relay"};
  p.created_at = "2026-01-01T00:00:00Z";
  p.expires_at = "2099-01-01T00:00:00Z";
  p.signature_algorithm = "libp2p-identity";
  p.signature = core::base64_encode(key.sign(records::node_passport_signing_bytes(p)));
  const std::string body = codec::to_json(p);
  const fs::path site = dir / "site";
  fs::create_directories(site / "moved");
  std::ofstream(site / "passport.json") << body;
  std::ofstream(site / "passport.txt") << body;
  std::ofstream(dir / "server.py") << kServer;

  const std::string serve = "python3 '" + (dir / "server.py").string() + "' '" + site.string() +
                            "' '" + (dir / "server.pem").string() + "' '" +
                            (dir / "server.key").string() + "' > '" + (dir / "out").string() +
                            "' 2>&1 & echo $! > '" + (dir / "pid").string() + "'";
  if (std::system(serve.c_str()) != 0) {
    return 80;
  }
  for (int i = 0; i < 100; ++i) {
    std::ifstream out(dir / "out");
    std::string line;
    if (std::getline(out, line) && line == "listening") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting for a real process
  }

  auto transport = make_https_passport_transport(dir / "ca.pem");
  PassportCache shared;
  // Each refusal below is fetched with an empty cache: all of them name the same digest.
  const auto fetch = [&](const std::string& path, PassportCache& cache) {
    const PassportFetchEnv env{*transport, system_resolve, cache, core::SystemClock::instance()};
    const records::PassportReferenceV2 reference{"external_json", "https://[3fff::1]:8443/" + path,
                                                 digest_of(body), 600, "2099-01-01T00:00:00Z"};
    return passport_fetch(reference, p.node_peer_id, env);
  };
  PassportCache empty_a;
  PassportCache empty_b;
  PassportCache empty_c;
  int code = 0;
  // The first check that fails names itself on the test's error output.
  const auto say = [](const core::Result<NodePassportView>& r) {
    std::fprintf(stderr, "answer: %s\n", r ? "a passport" : r.error().message().c_str());
  };
  auto view = fetch("passport.json", shared);
  auto cached = fetch("passport.json", shared);
  if (!view || view->display_name != "Namespace helper" || view->from_cache || !cached ||
      !cached->from_cache) {
    say(view);
    code = 81;
  } else if (auto redirected = fetch("moved", empty_a);
             redirected || redirected.error().detail() != "http status 301 Moved Permanently") {
    say(redirected);
    code = 82;
  } else if (auto text = fetch("passport.txt", empty_b);
             text || text.error().detail() != "response is not json") {
    say(text);
    code = 83;
  } else if (auto missing = fetch("none.json", empty_c);
             missing || missing.error().detail() != "http status 404 Not Found") {
    say(missing);
    code = 84;
  }
  std::system(("kill $(cat '" + (dir / "pid").string() + "')").c_str());
  return code;
}

TEST(PassportFetchNamespace, RealTransportFetchesVerifiesAndRefuses) {
  std::string pattern = (fs::temp_directory_path() / "halvo-passport-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(fetch_in_namespace(dir));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace halvo::api
