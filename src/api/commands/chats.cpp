/*
 * Runs the commands on whole chats and on the outbox: a handler decodes its arguments where it has
 * any, a body function does the work, and the result or error goes to the responder. The bodies
 * that decrypt names or sign a receipt take the session for its keys, while pinning and clearing
 * the outbox merely require the unlocked state. Storage is changed before the port is told, so
 * receipts and events follow the stored change. Secondary steps, such as posting a receipt or
 * decrypting a name, fall back quietly instead of failing the command.
 */
#include "api/commands/chats.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/commands/kept_reads.h"
#include "api/route_filters.h"
#include "api/views/chat_transport_views.h"
#include "api/views/event_payloads.h"
#include "api/views/message_views.h"
#include "core/debug_quote.h"
#include "core/log.h"
#include "core/time.h"
#include "crypto/secret.h"
#include "crypto/storage_crypto.h"
#include "records/read_receipt.h"
#include "storage/chat_read_marking.h"
#include "storage/chats.h"
#include "storage/delivery_status.h"
#include "storage/messages.h"
#include "storage/outbox.h"

namespace halvo::api {

namespace {

const core::Logger kChatsLog{"halvo::api::commands::chats"};

// Without the "pinned" key in play the field holds false, so code that builds this struct by hand
// gets an unpin, not a pin.
struct PinArgs {
  std::string chat_id;
  bool pinned = false;
  static const codec::RecordTable<PinArgs>& codec_table() {
    static const codec::RecordTable<PinArgs> table{
        "PinArgs",
        {codec::field<&PinArgs::chat_id>("chatId"), codec::field<&PinArgs::pinned>("pinned")}};
    return table;
  }
};

// The default of allow is false, so a value that was never set stands for a refusal.
struct ConsentArgs {
  std::string request_id;
  bool allow = false;
  static const codec::RecordTable<ConsentArgs>& codec_table() {
    static const codec::RecordTable<ConsentArgs> table{
        "ConsentArgs",
        {codec::field<&ConsentArgs::request_id>("requestId"),
         codec::field<&ConsentArgs::allow>("allow")}};
    return table;
  }
};

// One row of the answer. The age is computed for the call at hand, which is why it lives here and
// not in StoredPendingPeers.
struct PendingOutboxPeerView {
  std::string peer_id;
  std::string display_name;
  std::int64_t pending_count = 0;
  std::int64_t oldest_age_seconds = 0;
};

core::Result<storage::ChatSummary> create_direct_chat_body(CommandContext& context,
                                                           const ContactIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::ensure_direct_chat(db, session.storage_key.view(), args.contact_id);
}

// No key is needed to set a flag, so the unlocked state is checked without taking the session.
core::Result<void> set_chat_pinned_body(CommandContext& context, const PinArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::update_chat_pinned(db, args.chat_id, args.pinned);
}

// Signs and posts the receipt of a read marking; every failure drops the receipt.
void post_read_receipt(CommandContext& context, const storage::UnlockedSession& session,
                       storage::ReadReceiptTarget target) {
  // Parsed before anything is signed, so an unusable peer id costs no signature.
  auto peer = address::PeerId::parse(target.peer_id);
  if (!peer) {
    return;
  }
  // Moves the message ids out of target; after this line only its other fields, such as
  // dial_addrs, may be used.
  auto receipt = records::build_read_receipt_request(
      std::move(target.message_ids), session.public_key, session.signing_key,
      core::format_rfc3339(std::chrono::system_clock::now()));
  if (!receipt) {
    return;
  }
  std::vector<address::Multiaddr> addresses;
  // An address that does not parse is skipped and the others are kept. The receipt is sent even
  // when the list ends up empty.
  for (const auto& text : target.dial_addrs) {
    if (auto parsed = parse_route_address(text)) {
      addresses.push_back(std::move(*parsed));
    }
  }
  context.port().send_read_receipt(std::move(*peer), std::move(addresses), std::move(*receipt));
}

core::Result<void> mark_chat_opened_body(CommandContext& context, const ChatIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  // The opening time is written first, and its failure ends the command before any message is
  // marked or any receipt is built.
  HALVO_TRY(storage::update_chat_opened_at(db, args.chat_id));
  auto target =
      storage::mark_chat_read(db, session.storage_key.view(), args.chat_id, session.public_key);
  // Two layers are tested: the marking may have failed, or it may have succeeded with nothing to
  // acknowledge. In both cases no receipt goes out and the command still reports success.
  if (target && *target) {
    post_read_receipt(context, session, std::move(**target));
  }
  return {};
}

// Fails the pending rows first and reports afterwards, so a listener that reacts to the event by
// reading the outbox finds the new state. The number returned is that of the messages reported,
// not of the rows given up.
core::Result<std::uint64_t> clear_outbox_body(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto failed, storage::fail_all_pending_outbox(db));
  // One message may have had a row per recipient; a notice's id names no message.
  std::set<std::string> reported;
  for (const auto& [message_id, chat_id] : failed) {
    // A message to three recipients gives three pairs with the same id: the first raises the
    // event, the other two stop here, and the count rises by 1.
    if (reported.contains(message_id)) {
      continue;
    }
    auto exists = storage::message_exists(db, message_id);
    // A lookup that fails is treated like a missing message: it is skipped, and the remaining
    // pairs are still handled.
    if (!exists || !*exists) {
      continue;
    }
    reported.insert(message_id);
    context.port().emit("outbox-changed", outbox_failed_payload(chat_id, message_id));
  }
  return static_cast<std::uint64_t>(reported.size());
}

// Whole seconds, rounded down: 90.9 seconds give 90. A time that does not parse, or that lies
// ahead of the clock, gives 0, so the age is never negative.
std::int64_t age_seconds(std::string_view created_at, std::chrono::system_clock::time_point now) {
  auto parsed = core::parse_rfc3339(created_at);
  if (!parsed || *parsed > now) {
    return 0;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(now - *parsed).count();
}

// The pending rows per peer as stored, with the peers' names decrypted and the oldest row's
// time read: kept while the database and the session stay as they were (kept_reads.h); the ages
// are taken from the clock at each call. The names are wiped when the value goes (at the lock).
struct StoredPendingPeers {
  struct Peer {
    std::string peer_id;
    std::string display_name;
    std::int64_t pending_count = 0;
    std::string oldest_created_at;
  };
  std::vector<Peer> peers;
  // Overwrites the decrypted names alone; a new field that holds decrypted text has to be added
  // here.
  void wipe() noexcept {
    for (Peer& peer : peers) {
      crypto::secure_wipe(peer.display_name);
    }
  }
};

// The part of the listing that is worth keeping between calls: the database read and the
// decryption. It stores the creation time and not an age, because an age would be out of date by
// the next call.
core::Result<StoredPendingPeers> stored_pending_peers(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto rows, storage::pending_outbox_per_peer(db));
  StoredPendingPeers stored;
  stored.peers.reserve(rows.size());
  for (auto& row : rows) {
    // A peer whose name does not decrypt stays in the list under a placeholder, so its pending
    // rows remain visible.
    auto name = crypto::decrypt_field(session.storage_key.view(), row.display_name_encrypted);
    stored.peers.push_back({std::move(row.peer_id),
                            name ? std::move(*name) : std::string("(unknown)"), row.pending_count,
                            std::move(row.oldest_created_at)});
  }
  return stored;
}

core::Result<std::vector<PendingOutboxPeerView>> pending_per_peer_body(CommandContext& context) {
  // The string is the name under which the value is kept; the lambda is the way to build it
  // afresh.
  HALVO_TRY_ASSIGN(auto stored,
                   read_kept<StoredPendingPeers>(context, "list_pending_outbox_per_peer",
                                                 [&] { return stored_pending_peers(context); }));
  // Read once for the whole list, so the ages can be compared with one another. A row stored at
  // 12:00:00 gives 90 at 12:01:30 and 150 a minute later, with no need to read the database again.
  auto now = std::chrono::system_clock::now();
  std::vector<PendingOutboxPeerView> views;
  views.reserve(stored.peers.size());
  for (auto& peer : stored.peers) {
    views.push_back({std::move(peer.peer_id), std::move(peer.display_name), peer.pending_count,
                     age_seconds(peer.oldest_created_at, now)});
  }
  return views;
}

// How each member is reached, as the node's connection snapshot shows it.
std::vector<PeerStatusView> member_statuses(const std::vector<storage::ChatTransportPeer>& peers,
                                            const NodeView& node, core::ByteView key) {
  std::vector<PeerStatusView> views;
  views.reserve(peers.size());
  for (const auto& peer : peers) {
    PeerStatusView view;
    view.peer_id = peer.peer_id;
    auto name = crypto::decrypt_field(key, peer.display_name_encrypted);
    // A name that does not decrypt is left empty here, unlike the placeholder used in the pending
    // list.
    view.display_name = name ? std::move(*name) : std::string();
    view.connected = std::find(node.connected_peer_ids.begin(), node.connected_peer_ids.end(),
                               peer.peer_id) != node.connected_peer_ids.end();
    // The loop does not stop at a match, so when several routes name the same peer the last one
    // decides the kind and scope. With no match the view keeps its defaults.
    for (const auto& route : node.routes) {
      if (route.peer_id == peer.peer_id) {
        view.kind = route.kind;
        view.scope = route.scope;
      }
    }
    if (view.connected && view.kind == "none") {
      view.kind = "unknown";  // connected, but the route is not classified yet
    }
    views.push_back(std::move(view));
  }
  return views;
}

// The node's live path to the first member, else the path of the chat's newest row waiting in
// a mailbox.
std::optional<std::string> active_delivery_path(CommandContext& context, storage::Storage& db,
                                                const storage::ChatTransportPeers& peers,
                                                std::string_view chat_id) {
  // Other chat types have no single peer whose path could stand for the chat.
  if (peers.chat_type != "direct") {
    return std::nullopt;
  }
  if (!peers.peers.empty()) {
    if (auto live = context.port().live_delivery_path(peers.peers.front().peer_id)) {
      return live;
    }
  }
  auto stored = storage::active_delivery_path_for_chat(db, chat_id);
  // Three cases give no path: the lookup failed, nothing was stored, or the stored text is not a
  // known delivery path. None of them fails the command, and unknown text is not passed on to the
  // caller.
  if (!stored || !*stored || !storage::parse_delivery_path(**stored)) {
    return std::nullopt;
  }
  return **stored;
}

core::Result<ChatSummaryView> chat_transport_body(CommandContext& context, const ChatIdArgs& args,
                                                  std::chrono::steady_clock::time_point start) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto peers, storage::chat_transport_peers(db, args.chat_id));
  // One snapshot serves all members, so their states belong to the same moment.
  NodeView node = context.port().node();
  std::optional<std::string> path = active_delivery_path(context, db, peers, args.chat_id);
  // The view is built from the chat type and the members' states; the path and the count of open
  // rows are filled in afterwards.
  ChatSummaryView view = describe_chat_channels(
      peers.chat_type, member_statuses(peers.peers, node, session.storage_key.view()));
  view.active_delivery_path = std::move(path);
  HALVO_TRY_ASSIGN(view.pending_outbox_count,
                   storage::count_active_outbox_for_chat(db, args.chat_id));
  // Reached on success alone. The early returns above log nothing, and the handler writes the
  // failed timing instead, so a call is timed once.
  log_timing("get_chat_transport", start, true);
  return view;
}

// The keys are in camel case and have to match what the page reads; renaming a struct field does
// not change them.
void write_pending_views(codec::JsonWriter& writer,
                         const std::vector<PendingOutboxPeerView>& views) {
  writer.begin_array();
  for (const auto& view : views) {
    writer.begin_object();
    writer.key("peerId");
    writer.write_string(view.peer_id);
    writer.key("displayName");
    writer.write_string(view.display_name);
    writer.key("pendingCount");
    writer.write_int(view.pending_count);
    writer.key("oldestAgeSeconds");
    writer.write_int(view.oldest_age_seconds);
    writer.end_object();
  }
  writer.end_array();
}

}  // namespace

void create_direct_chat(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder) {
  if (auto args = args_or_reject<ContactIdArgs>(request, responder)) {
    answer_value(responder, create_direct_chat_body(context, *args), write_chat_view);
  }
}

void set_chat_pinned(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder) {
  if (auto args = args_or_reject<PinArgs>(request, responder)) {
    answer_void(responder, set_chat_pinned_body(context, *args));
  }
}

void mark_chat_opened(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder) {
  if (auto args = args_or_reject<ChatIdArgs>(request, responder)) {
    answer_void(responder, mark_chat_opened_body(context, *args));
  }
}

void get_chat_transport(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder) {
  // Taken before the arguments are decoded, so the logged time includes that step.
  auto start = std::chrono::steady_clock::now();
  if (auto args = args_or_reject<ChatIdArgs>(request, responder)) {
    auto view = chat_transport_body(context, *args, start);
    if (!view) {
      // Besides the timing, a failure is logged with its code and message, both quoted, and with
      // the chat id. The error itself still goes to the caller below.
      log_timing("get_chat_transport", start, false);
      // The error as the caller receives it, in its record's debug form.
      const core::AppErrorBody body = core::app_error_body_from(view.error());
      log_warn(kChatsLog, "get_chat_transport failed",
               {{"err", "AppErrorBody { code: " + core::debug_quoted(body.code) +
                            ", message: " + core::debug_quoted(body.message) + " }"},
                {"chat_id", args->chat_id}});
    }
    answer_value(responder, view, write_chat_summary_view);
  }
}

void clear_outbox(CommandContext& context, const shell::InvokeRequest&,
                  shell::Responder& responder) {
  // The lambda adapts the bare count to the writer that answer_value expects, so the answer is a
  // plain number.
  answer_value(responder, clear_outbox_body(context),
               [](codec::JsonWriter& writer, std::uint64_t count) { writer.write_uint(count); });
}

void list_pending_outbox_per_peer(CommandContext& context, const shell::InvokeRequest&,
                                  shell::Responder& responder) {
  auto start = std::chrono::steady_clock::now();
  auto views = pending_per_peer_body(context);
  // A locked profile leaves no timing entry; a success or another failure does.
  if (views || views.error().kind() != core::AppErrorKind::ProfileLocked) {
    log_timing("list_pending_outbox_per_peer", start, views.has_value());
  }
  answer_value(responder, views, write_pending_views);
}

void respond_chat_restore_consent(CommandContext& context, const shell::InvokeRequest& request,
                                  shell::Responder& responder) {
  auto args = args_or_reject<ConsentArgs>(request, responder);
  if (!args) {
    return;
  }
  // Checked here because this handler has no body function that would do it. It must come before
  // the port is called, as the answer takes effect there.
  if (auto unlocked = require_unlocked(context); !unlocked) {
    reject_error(responder, unlocked.error());
    return;
  }
  answer_void(responder,
              context.port().chat_restore_consent(std::move(args->request_id), args->allow));
}

}  // namespace halvo::api
