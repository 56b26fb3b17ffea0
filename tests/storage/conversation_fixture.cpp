#include "conversation_fixture.h"

#include <array>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "libp2p/keys.h"
#include "libp2p/peer_id.h"
#include "storage/invites.h"

namespace halvo::storage::testing {
namespace {

Storage open_profile(const std::filesystem::path& dir) {
  auto storage = open_db(dir);
  EXPECT_TRUE(storage.has_value()) << (storage ? "" : storage.error().debug());
  return std::move(*storage);
}

}  // namespace

TestIdentity make_identity(int n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(n);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  seed[31] = 0xa5;
  auto keys = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519SeedView(seed.data(), seed.size()));
  const auto public_key = core::base64_encode(keys.public_key());
  const auto fingerprint = crypto::public_key_fingerprint(keys.public_key());
  // The node key is a separate key; derive a distinct one from the same seed number.
  libp2p::PublicKey::Ed25519Bytes node{};
  node[0] = static_cast<std::uint8_t>(n);
  node[1] = static_cast<std::uint8_t>(n >> 8);
  node[31] = 0x3c;
  const auto peer_id =
      libp2p::PeerId::from_public_key(libp2p::PublicKey::from_ed25519(node)).to_string();
  return TestIdentity{std::move(keys), public_key, fingerprint, peer_id};
}

std::string make_invite(const TestIdentity& id, const std::vector<std::string>& routes,
                        const std::string& name) {
  auto invite = build_invite_v3(id.keys, id.peer_id, id.public_key, id.fingerprint, name, routes);
  EXPECT_TRUE(invite.has_value());
  return invite ? *invite : std::string();
}

ConversationDb::ConversationDb()
    : profile_(dir_.path() / "profile"),
      storage_(open_profile(profile_)),
      storage_key_(crypto::random_bytes(32)),
      own_(make_identity(9000)),
      clock_(*core::parse_rfc3339("2026-03-01T10:00:00+00:00")) {
  auto inserted = storage_.execute(
      "INSERT INTO identities(id, display_name_encrypted, public_id, public_key, "
      "encrypted_private_key, fingerprint, created_at) VALUES ('me', 'x', ?1, ?2, 'x', ?1, ?3)",
      {own_.fingerprint, own_.public_key, core::format_rfc3339(clock_.wall_now())});
  EXPECT_TRUE(inserted.has_value()) << (inserted ? "" : inserted.error().debug());
}

std::string ConversationDb::scalar(const std::string& sql) {
  RawDb raw(profile_ / "halvo.sqlite3");
  return raw.scalar(sql);
}

void ConversationDb::exec(const std::string& sql) {
  auto done = storage_.execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << done.error().debug() << "\n" << sql;
}

}  // namespace halvo::storage::testing
