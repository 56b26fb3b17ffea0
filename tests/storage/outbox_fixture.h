// A profile database in a temporary folder with a virtual clock, and writers for the rows the
// delivery-side tests need (contacts, chats, members, outbox rows, routes, devices).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "storage/db.h"
#include "storage/store_fixture.h"

namespace halvo::storage::testing {

// A fresh valid peer id text (Ed25519 identity multihash) for seed byte `n`.
std::string test_peer_id(int n);

// 2026-03-01T10:00:00Z plus `seconds`.
std::chrono::system_clock::time_point test_time(std::int64_t seconds = 0);
std::string test_time_text(std::int64_t seconds = 0);

struct OutboxRowFields {
  std::string id{};
  std::string message_id = "m1";
  std::string chat_id = "chat-1";
  std::optional<std::string> recipient = std::string("pk-a");
  std::string status = "pending";
  std::int64_t retry_count = 0;
  std::optional<std::string> next_retry_at = std::nullopt;
  std::string created_at = test_time_text();
  std::string updated_at = test_time_text();
  std::optional<std::string> path = std::nullopt;
};

class DeliveryDb : public ::testing::Test {
 protected:
  DeliveryDb();

  void add_contact(const std::string& id, const std::string& peer_id, const std::string& public_key,
                   const std::string& trust = "verified",
                   const std::string& known_multiaddrs = "[]");
  void add_chat(const std::string& id, const std::string& type = "direct");
  void add_member(const std::string& chat_id, const std::optional<std::string>& contact_id,
                  const std::string& public_key);
  void add_outbox(const OutboxRowFields& row);
  void add_device(const std::string& account, const std::string& device_id,
                  const std::string& peer_id, const std::string& status = "active",
                  const std::string& last_seen = test_time_text(),
                  const std::string& first_seen = test_time_text());
  // Column 0 of the first row as text, "<null>" or "<none>".
  std::string scalar(const std::string& sql);
  void exec(const std::string& sql);

  TempDir dir_;
  Storage storage_;
  core::ManualClock clock_{test_time()};
};

}  // namespace halvo::storage::testing
