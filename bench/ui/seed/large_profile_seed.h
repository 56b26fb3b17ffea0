// Seeds a real profile for the page benchmarks: registered, created and unlockable exactly as the
// program creates one (registry entry, identity sealed under the master password, active entry),
// then filled through the store's own write paths with many contacts, each with its direct chat,
// and one long conversation. Received messages go through the inbound application of envelopes
// the contacts really sealed; sent ones through the outbound insert and the delivery outcome, so
// every row, outbox and journal entry is the one the program itself would have written.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace halvo::bench {

struct SeedPlan {
  std::string display_name = "Perf";
  int chats = 1000;           // contacts, each with a direct chat
  int big_chat_messages = 0;  // the history of the chat added last
  int unread_tail = 20;       // its newest messages left unread
};

struct SeedResult {
  std::string profile_id;
  std::string big_chat_id;
  std::string big_chat_title;
};

// The text of message `index` of the long conversation: "m<index>" and a few words whose count
// varies, so that rows differ in height as real ones do.
[[nodiscard]] std::string seeded_message_text(int index);

// Creates the profile in the active profile folder of `data_dir` (a fresh data folder, or one
// whose active profile has no identity yet) and fills it.
// `progress` is called now and then with the messages written so far.
[[nodiscard]] core::Result<SeedResult> seed_large_profile(const std::filesystem::path& data_dir,
                                                          std::string_view master_password,
                                                          const SeedPlan& plan,
                                                          const std::function<void(int)>& progress);

}  // namespace halvo::bench
