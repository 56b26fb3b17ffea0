/*
 * Judges restore requests by state kept in two maps, one of entries by request id and one of
 * prompt times by account. Only expire compares stored times with the clock, so it has to run
 * before find, may_prompt or decide for their answers to be current.
 */
#include "p2p/base/consent_table.h"

#include <algorithm>

namespace halvo::p2p {

void ChatRestoreConsents::expire(std::chrono::steady_clock::time_point now,
                                 std::string_view requester_key) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
  auto found = prompts_.find(requester_key);
  if (found == prompts_.end()) {
    return;
  }
  auto& times = found->second;
  // Times are appended in call order, so the oldest is in front; a prompt exactly 3600 s old still
  // counts.
  while (!times.empty() && times.front() + kPromptMemory < now) {
    times.pop_front();
  }
  // Dropping the emptied queue keeps accounts without recent prompts from piling up in the map.
  if (times.empty()) {
    prompts_.erase(found);
  }
}

const ChatRestoreConsent* ChatRestoreConsents::find(const std::string& request_id) const {
  auto found = entries_.find(request_id);
  return found == entries_.end() ? nullptr : &found->second;
}

bool ChatRestoreConsents::may_prompt(const std::string& requester_key) const {
  auto found = prompts_.find(requester_key);
  // With three remembered prompts a fourth may start; with four, none.
  return found == prompts_.end() || found->second.size() < kMaxPromptsPerHour;
}

void ChatRestoreConsents::start(const std::string& request_id, const std::string& requester_key,
                                std::chrono::steady_clock::time_point now) {
  // Makes room before the insert, so the table never exceeds 256 entries.
  if (entries_.size() >= kMaxEntries) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    entries_.erase(oldest);
  }
  prompts_[requester_key].push_back(now);
  entries_[request_id] =
      ChatRestoreConsent{requester_key, now + kWindow, RestoreConsentState::Pending};
}

bool ChatRestoreConsents::decide(const std::string& request_id, bool allow) {
  auto found = entries_.find(request_id);
  if (found == entries_.end()) {
    return false;
  }
  found->second.state = allow ? RestoreConsentState::Allowed : RestoreConsentState::Declined;
  return true;
}

void ChatRestoreConsents::served(const std::string& request_id,
                                 std::chrono::steady_clock::time_point now) {
  auto found = entries_.find(request_id);
  if (found != entries_.end() && found->second.state == RestoreConsentState::Allowed) {
    // A page served 100 s after the prompt moves the expiry from 120 s to 220 s.
    found->second.expires = std::max(found->second.expires, now + kWindow);
  }
}

}  // namespace halvo::p2p
