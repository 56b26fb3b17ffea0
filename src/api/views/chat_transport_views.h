// The transport view of a chat: how each member is reached (PeerStatusView), and the channel
// and summary labels built from those statuses (describe_chat_channels).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/json_writer.h"

namespace halvo::api {

struct PeerStatusView {
  std::string peer_id;
  std::string display_name;
  bool connected = false;
  std::string kind = "none";      // a route kind text ("none", "relay", ... "unknown")
  std::string scope = "unknown";  // "lan", "internet" or "unknown"
};

struct ChatSummaryView {
  std::string chat_type;
  std::vector<PeerStatusView> members;
  std::string summary_label;
  std::string channel_label;
  std::string channel_state;  // "ready", "none", "unknown" or "unavailable"
  std::optional<std::string> active_delivery_path;
  std::int64_t pending_outbox_count = 0;
};

// The labels of a chat of `chat_type` with these members (in the caller's order);
// active_delivery_path and pending_outbox_count are left for the caller. Never fails.
[[nodiscard]] ChatSummaryView describe_chat_channels(std::string chat_type,
                                                     std::vector<PeerStatusView> members);

void write_chat_summary_view(codec::JsonWriter& writer, const ChatSummaryView& view);

}  // namespace halvo::api
