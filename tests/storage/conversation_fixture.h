// A profile database with an own identity row, a storage key and a virtual clock, plus makers of
// signed invites, for the contact, chat and message tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "crypto/secret.h"
#include "crypto/signature.h"
#include "storage/db.h"
#include "store_fixture.h"

namespace halvo::storage::testing {

// An Ed25519 identity as an invite names it.
struct TestIdentity {
  crypto::Ed25519KeyPair keys;
  std::string public_key;   // base64
  std::string fingerprint;  // computed
  std::string peer_id;      // a valid libp2p peer id
};
TestIdentity make_identity(int n);

// A signed version-3 invite of the identity.
std::string make_invite(const TestIdentity& id, const std::vector<std::string>& routes = {},
                        const std::string& name = "");

// The text of a message envelope carrying the message id (its other members are placeholders).
std::string envelope_json(const std::string& message_id);

// One stored message row as the tests write it directly.
struct MessageRowSpec {
  std::string message_id;
  std::string chat_id;
  std::string direction = "inbound";
  std::string text = "hello";
  std::string created_at = "2026-03-01T10:00:00+00:00";
  std::optional<std::string> display_at = std::string("2026-03-01T10:00:00+00:00");
  std::optional<std::string> received_at = std::nullopt;
  std::optional<std::string> deleted_at = std::nullopt;
  std::string sender = "peer-key";
  std::string status = "delivered";
};

class ConversationDb : public ::testing::Test {
 protected:
  ConversationDb();

  // A contact of the identity added by a pasted invite, and its direct chat; returns the chat id.
  std::string add_contact_chat(const TestIdentity& id, std::string* contact_id = nullptr);
  void add_message(const MessageRowSpec& row);
  // An attachment row for a message with the given stored path.
  void add_attachment(const std::string& id, const std::string& message_id,
                      const std::optional<std::string>& rel_path, const std::string& file_name);

  [[nodiscard]] core::ByteView key() const { return storage_key_.view(); }
  // Column 0 of the first row as text, "<null>" or "<none>".
  std::string scalar(const std::string& sql);
  void exec(const std::string& sql);
  // Moves the virtual clock on by whole seconds.
  void tick(int seconds = 1) { clock_.advance(std::chrono::seconds(seconds)); }

  TempDir dir_;
  std::filesystem::path profile_;
  Storage storage_;
  crypto::SecretBytes storage_key_;
  TestIdentity own_;
  core::ManualClock clock_;
};

}  // namespace halvo::storage::testing
