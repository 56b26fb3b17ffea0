// The answering node's memory of the chat-history restores its user was asked about: one entry
// per request id with the asking account's key, its state and its expiry (120 s after the
// prompt; an allowed restore lives on 120 s past each page it is served, so that a long history
// is paged to its end under one consent), and per asking account the times of its prompts in the
// last hour.
// Lives on the node strand only and is lost when the node stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::p2p {

enum class RestoreConsentState { Pending, Allowed, Declined };

struct ChatRestoreConsent {
  std::string requester_key;
  std::chrono::steady_clock::time_point expires;
  RestoreConsentState state = RestoreConsentState::Pending;
};

class ChatRestoreConsents {
 public:
  static constexpr std::chrono::seconds kWindow{120};
  static constexpr std::chrono::seconds kPromptMemory{3600};
  // A fifth prompt for one account within an hour is refused.
  static constexpr std::size_t kMaxPromptsPerHour = 4;
  // Entries only come from verified contacts within the prompt limit; the bound keeps a table
  // of many contacts small all the same (the entry nearest its expiry goes first).
  static constexpr std::size_t kMaxEntries = 256;

  // Drops the entries that expired at or before `now`, and the account's prompts older than an
  // hour.
  void expire(std::chrono::steady_clock::time_point now, std::string_view requester_key);
  [[nodiscard]] const ChatRestoreConsent* find(const std::string& request_id) const;
  [[nodiscard]] bool may_prompt(const std::string& requester_key) const;
  // A new pending entry and one more prompt for the account.
  void start(const std::string& request_id, const std::string& requester_key,
             std::chrono::steady_clock::time_point now);
  // The user's answer; false for an unknown (or expired) request id, which changes nothing.
  bool decide(const std::string& request_id, bool allow);
  // A page of an allowed restore was served at `now`: the entry lives until 120 s after it. Any
  // other entry is left as it is.
  void served(const std::string& request_id, std::chrono::steady_clock::time_point now);

 private:
  std::map<std::string, ChatRestoreConsent> entries_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> prompts_;
};

}  // namespace halvo::p2p
