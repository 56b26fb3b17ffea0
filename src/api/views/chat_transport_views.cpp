/*
 * Turns the statuses of a chat's members into label texts and writes the result as JSON.
 * describe_chat_channels fills a ChatSummaryView, then picks the direct or the group wording; both
 * look up route kinds in one table, so its rows decide the texts of each. write_chat_summary_view
 * only copies the view out, so the caller sets the delivery path and outbox count before calling
 * it.
 */
#include "api/views/chat_transport_views.h"

#include <array>
#include <set>
#include <string_view>

namespace halvo::api {

namespace {

// One route kind: its long label and state in a direct chat, and its texts in a group.
struct RouteKindLabels {
  std::string_view kind;
  std::string_view long_label;
  std::string_view state;
  std::string_view channel_text;  // empty: not listed
  std::string_view summary_text;
};

// The unknown row must stay last, because labels_of falls back to the last row. channel_text is
// empty for none and unknown, which is how describe_group keeps them out of the list of channels.
constexpr std::array<RouteKindLabels, 10> kKinds = {{
    {"none", "No live channel", "none", "", "No live channel"},
    {"relay", "Relay", "ready", "Relay", "Relay"},
    {"quic_relay", "QUIC Relay", "ready", "R-QUIC", "R-QUIC"},
    {"wss_relay", "WSS Relay", "ready", "R-WSS", "R-WSS"},
    {"direct_wss", "Direct WSS", "ready", "Direct WSS", "Direct WSS"},
    {"direct_tcp", "Direct TCP", "ready", "Direct TCP", "Direct TCP"},
    {"direct_quic", "Direct QUIC", "ready", "Direct QUIC", "Direct QUIC"},
    {"direct_lan_tcp", "Direct LAN (TCP)", "ready", "Direct LAN", "Direct LAN"},
    {"direct_lan_quic", "Direct LAN (QUIC)", "ready", "Direct LAN", "Direct LAN"},
    {"unknown", "Live channel unknown", "unknown", "", "Live channel unknown"},
}};

constexpr std::string_view kDot = " \xC2\xB7 ";

// A kind text the table does not know reads as unknown.
const RouteKindLabels& labels_of(std::string_view kind) {
  for (const auto& row : kKinds) {
    if (row.kind == kind) {
      return row;
    }
  }
  return kKinds.back();
}

// The set has already sorted the texts and removed repeats, so members reached over direct_lan_tcp
// and direct_lan_quic together yield a single "Direct LAN".
std::string joined(const std::set<std::string_view>& texts) {
  std::string out;
  for (std::string_view text : texts) {
    if (!out.empty()) {
      out += ", ";
    }
    out += text;
  }
  return out;
}

// Reads only the first member. An empty list is told apart from a member who is not connected:
// both read Offline in the summary, but the channel state is unavailable for the former and none
// for the latter.
void describe_direct(ChatSummaryView& view) {
  bool online = !view.members.empty() && view.members.front().connected;
  if (view.members.empty()) {
    view.channel_label = "Channel status unavailable";
    view.channel_state = "unavailable";
  } else if (!online) {
    view.channel_label = "No live channel";
    view.channel_state = "none";
  } else {
    const RouteKindLabels& labels = labels_of(view.members.front().kind);
    view.channel_label = std::string(labels.long_label);
    view.channel_state = std::string(labels.state);
  }
  view.summary_label =
      std::string(online ? "Online" : "Offline") + std::string(kDot) + view.channel_label;
}

void describe_group(ChatSummaryView& view) {
  std::set<std::string_view> channels;
  std::set<std::string_view> summaries;
  bool unknown = false;
  std::size_t connected = 0;
  for (const auto& member : view.members) {
    if (!member.connected) {
      continue;
    }
    ++connected;
    const RouteKindLabels& labels = labels_of(member.kind);
    summaries.insert(labels.summary_text);
    // Tests the row found, not member.kind, so a kind missing from the table counts as unknown
    // too.
    if (labels.kind == "unknown") {
      unknown = true;
    } else if (!labels.channel_text.empty()) {
      channels.insert(labels.channel_text);
    }
  }
  // Members connected with kind none are counted but add no channel: two of them give "No live
  // channels" here and still "2 connected" in the summary below.
  if (connected == 0 || (channels.empty() && !unknown)) {
    view.channel_label = "No live channels";
    view.channel_state = "none";
  } else if (channels.empty()) {
    view.channel_label = "Live channels unknown";
    view.channel_state = "unknown";
  } else {
    view.channel_label = joined(channels);
    // One unknown member outweighs the known routes: relay plus unknown gives "Relay, Live channel
    // unknown" with state unknown.
    view.channel_state = unknown ? "unknown" : "ready";
    if (unknown) {
      view.channel_label += ", Live channel unknown";
    }
  }
  if (connected == 0) {
    view.summary_label = "Group" + std::string(kDot) + "No active connections";
  } else {
    view.summary_label = "Group" + std::string(kDot) + std::to_string(connected) + " connected" +
                         std::string(kDot) + joined(summaries);
  }
}

}  // namespace

ChatSummaryView describe_chat_channels(std::string chat_type, std::vector<PeerStatusView> members) {
  ChatSummaryView view;
  view.chat_type = std::move(chat_type);
  view.members = std::move(members);
  // Any other chat_type, even an empty one, gets the group wording.
  if (view.chat_type == "direct") {
    describe_direct(view);
  } else {
    describe_group(view);
  }
  return view;
}

void write_chat_summary_view(codec::JsonWriter& writer, const ChatSummaryView& view) {
  writer.begin_object();
  writer.key("chat_type");
  writer.write_string(view.chat_type);
  writer.key("members");
  writer.begin_array();
  for (const auto& member : view.members) {
    writer.begin_object();
    writer.key("peer_id");
    writer.write_string(member.peer_id);
    writer.key("display_name");
    writer.write_string(member.display_name);
    writer.key("connected");
    writer.write_bool(member.connected);
    writer.key("kind");
    writer.write_string(member.kind);
    writer.key("scope");
    writer.write_string(member.scope);
    writer.end_object();
  }
  writer.end_array();
  writer.key("summary_label");
  writer.write_string(view.summary_label);
  writer.key("channel_label");
  writer.write_string(view.channel_label);
  writer.key("channel_state");
  writer.write_string(view.channel_state);
  writer.key("active_delivery_path");
  if (view.active_delivery_path) {
    writer.write_string(*view.active_delivery_path);
  } else {
    writer.write_null();
  }
  writer.key("pending_outbox_count");
  writer.write_int(view.pending_outbox_count);
  writer.end_object();
}

}  // namespace halvo::api
