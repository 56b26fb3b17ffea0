// A test tool, not part of the program: one profile's real node (p2p::P2pRuntime over the real
// store) with an unlocked session, driven by a line protocol, so that a test can send a direct
// message from one node to another across network namespaces and read it back read.
//
//   message_driver --profile DIR
//
// The session's account key and storage key are made for the run (the profile is never
// unlocked by password here). Every command answers with result lines and then "ok <command>"
// or "error <command> <text>"; the exit code is 1 when any command failed. Log lines go to
// stderr (HALVO_LOG sets the filter).
//
//   id                       peer-id <id>
//   account                  account <base64 Ed25519 public key of the session>
//   listen [ms]              listen <address>/p2p/<id> ...    waits for a non-loopback one
//   add-contact PEER KEY ROUTE...
//                            stores a verified contact: PEER's node, KEY its account key,
//                            ROUTE... its invite routes
//   send PEER KEY CHAT TEXT  sealed for KEY in CHAT, stored as this side's sent message (what
//                            the outbox would have written), then posted as SendDirectMessage;
//                            prints "message-id <id>" and "response <status> <reason|->"
//   stored ID [ms]           stored <id> <direction> <status>: waits for the message row
//   status ID [WANT [ms]]    status <id> <status>; with WANT, once it has that status (10 s
//                            at most)
//   event NAME [ms]          event <name> <payload>: a UI event the node raised
//   read-receipt PEER ID...  posts SendReadReceipts for the messages, signed by the session
//   receipt-answered [ms]    receipt-answered <n>: a peer answered one of this node's receipts
//   stun URL                 sets the STUN server of the node's data sessions
//   webrtc-send PEER KEY CHAT BYTES [EXISTING]
//                            a message of BYTES text bytes, stored as sent, posted as
//                            SendWebRtcDirect (only over an open channel with EXISTING=1);
//                            prints "message-id <id>" and "webrtc <outcome> <status|text>"
//   webrtc-route PEER        webrtc-route <state>: QueryWebRtcRoute's answer
//   webrtc-close PEER        closes the data channels to PEER (a test hook on the node strand)
//   webrtc-peers             webrtc-peers <peer id>...: the node handle's peers with an open
//                            data channel
//   webrtc-chunk PEER        posts one attachment chunk as SendFileChunkRequest without a lease;
//                            prints "chunk <status> route <lease route>"
//   webrtc-bench PEER KEY N  N small messages over the open channel and N over libp2p, one at
//                            a time: "latency webrtc-p50-ms <x> libp2p-p50-ms <y>"
//   chunk-bench PEER MIB     MIB MiB of 512 KiB chunks over the open channel, 4 in flight:
//                            "chunks <n> mib-per-s <x>"
//   attach KEY KIB           an attachment of KIB KiB of random bytes ("application/octet-stream")
//                            to the contact of account KEY, stored as the program stores a sent
//                            attachment message (message, attachment and outbox rows), then the
//                            chat's outbox woken: "attach-id <message id> sha256 <manifest hash>"
//   accept ID [ms]           accepts the inbound attachment of message ID once it is offered
//                            (waits for its row) and queues the accept note to its sender
//   attachment ID [ms]       attachment <id> <status> sha256 <hash of the stored file>: waits
//                            until the inbound attachment of message ID is available
//   quit                     stops the node and ends
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "address/peer_id.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/reply_slot.h"
#include "core/time.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/signature.h"
#include "driver_lines.h"
#include "libp2p/swarm_event.h"
#include "p2p/base/ice_servers.h"
#include "p2p/node/runtime.h"
#include "p2p/node/swarm_task.h"
#include "p2p/webrtc/data_route.h"
#include "records/direct_message.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "records/read_receipt.h"
#include "storage/attachment_actions.h"
#include "storage/attachment_files.h"
#include "storage/attachment_transfer.h"
#include "storage/chats.h"
#include "storage/contact_routes.h"
#include "storage/contacts.h"
#include "storage/db.h"
#include "storage/message_insert.h"
#include "storage/settings.h"
#include "storage/statement.h"

namespace {

namespace fs = std::filesystem;
namespace p2p = halvo::p2p;
namespace core = halvo::core;
namespace crypto = halvo::crypto;
namespace records = halvo::records;
namespace storage = halvo::storage;
using halvo::address::PeerId;
using namespace std::chrono_literals;

using halvo::test::limit_arg;
using halvo::test::say;

// The unlocked session the handlers read: the run's account key and storage key.
class RunSession : public p2p::ProfileRuntimeView {
 public:
  RunSession() : account_(crypto::Ed25519KeyPair::generate()), key_(crypto::random_bytes(32)) {}
  core::Result<bool> unlocked() const override { return true; }
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    return std::optional<storage::UnlockedSession>(
        storage::UnlockedSession{"Node " + key_text().substr(0, 6), "pid", key_text(), "fp",
                                 account_.clone(), crypto::SecretBytes(key_)});
  }
  [[nodiscard]] std::string key_text() const { return core::base64_encode(account_.public_key()); }
  [[nodiscard]] const crypto::Ed25519KeyPair& account() const { return account_; }
  [[nodiscard]] const core::Bytes& storage_key() const { return key_; }

 private:
  crypto::Ed25519KeyPair account_;
  core::Bytes key_;
};

struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> listen;
  std::map<std::string, std::string> ui_events;  // by name, the latest payload
  std::size_t receipt_answers = 0;               // answers to this node's read receipts
};

class Driver {
 public:
  explicit Driver(fs::path profile) : profile_(std::move(profile)) {}

  bool start() {
    fs::create_directories(profile_);
    if (auto db = storage::open_db(profile_); !db) {
      say("error store " + db.error().message());
      return false;
    }
    p2p::NodeRuntimeOptions options;
    options.profile_dir = profile_;
    options.profile = session_;
    options.ui_events = [seen = seen_](std::string_view name, std::string payload) {
      say("notice ui-event " + std::string(name) + " " + payload);
      {
        std::lock_guard lock(seen->mutex);
        seen->ui_events[std::string(name)] = std::move(payload);
      }
      seen->changed.notify_all();
    };
    auto real = options.steps.handle_swarm_event;
    options.steps.handle_swarm_event = [seen = seen_, real](p2p::NodeContext& ctx,
                                                            halvo::libp2p::SwarmEvent event) {
      if (auto* listen = std::get_if<halvo::libp2p::NewListenAddr>(&event)) {
        {
          std::lock_guard lock(seen->mutex);
          seen->listen.push_back(listen->address.to_string());
        }
        seen->changed.notify_all();
      }
      if (auto* rr = std::get_if<halvo::libp2p::RequestResponseEvent>(&event)) {
        using E = halvo::libp2p::RequestResponseEvent;
        if (rr->member == "read_receipt" && std::holds_alternative<E::Response>(rr->message)) {
          say("notice receipt-answered " + rr->peer.to_string());
          {
            std::lock_guard lock(seen->mutex);
            ++seen->receipt_answers;
          }
          seen->changed.notify_all();
        }
      }
      return real(ctx, std::move(event));
    };
    // The test's way to close a peer's data channels: a RefreshPresence for the peer, which the
    // node does nothing with yet, is turned into the close on the node strand.
    auto dispatch = options.steps.dispatch_node_command;
    options.steps.dispatch_node_command = [dispatch](p2p::NodeContext& ctx,
                                                     p2p::NodeCommand command) {
      if (auto* refresh = std::get_if<p2p::RefreshPresence>(&command)) {
        auto& route = p2p::webrtc_route(ctx);
        for (auto& [id, session] : route.sessions) {
          if (session.shared->peer == refresh->peer) {
            if (auto channel = session.shared->current_channel())
              channel->close();
          }
        }
      }
      return dispatch(ctx, std::move(command));
    };
    node_ = p2p::start_node_runtime(std::move(options));
    return node_->local_peer_id().has_value();
  }

  // Answers one command; a malformed number among its arguments is a failed command.
  std::optional<std::string> run(const std::string& command, const std::vector<std::string>& args,
                                 bool& quit) {
    try {
      return dispatch(command, args, quit);
    } catch (const std::exception& e) {
      return std::string("bad arguments: ") + e.what();
    }
  }

  void stop() {
    if (node_ && !node_->stopped())
      (void)node_->stop(5s);
  }

 private:
  std::optional<std::string> dispatch(const std::string& command,
                                      const std::vector<std::string>& args, bool& quit) {
    if (command == "id") {
      say("peer-id " + node_->local_peer_id()->to_string());
      return std::nullopt;
    }
    if (command == "account") {
      say("account " + session_->key_text());
      return std::nullopt;
    }
    if (command == "listen")
      return listen(limit_arg(args, 0, 5000ms));
    if (command == "add-contact")
      return add_contact(args);
    if (command == "send")
      return send(args);
    if (command == "stored")
      return stored(args);
    if (command == "status")
      return status(args);
    if (command == "event")
      return event(args);
    if (command == "read-receipt")
      return read_receipt(args);
    if (command == "receipt-answered")
      return receipt_answered(limit_arg(args, 0, 10000ms));
    if (command == "stun")
      return stun(args);
    if (command == "webrtc-send")
      return webrtc_send(args);
    if (command == "webrtc-route")
      return webrtc_route(args);
    if (command == "webrtc-close")
      return webrtc_close(args);
    if (command == "webrtc-chunk")
      return webrtc_chunk(args);
    if (command == "webrtc-peers") {
      std::string line = "webrtc-peers";
      for (const auto& peer : node_->webrtc_peers())
        line += " " + peer;
      say(line);
      return std::nullopt;
    }
    if (command == "webrtc-bench")
      return webrtc_bench(args);
    if (command == "chunk-bench")
      return chunk_bench(args);
    if (command == "attach")
      return attach(args);
    if (command == "accept")
      return accept(args);
    if (command == "attachment")
      return attachment(args);
    if (command == "quit") {
      quit = true;
      return node_->stop(5s) ? std::nullopt : std::optional<std::string>("no stop within 5 s");
    }
    return "unknown command";
  }

  std::optional<std::string> listen(std::chrono::milliseconds within) {
    std::unique_lock lock(seen_->mutex);
    const bool found = seen_->changed.wait_for(
        lock, within, [&] { return halvo::test::has_non_loopback(seen_->listen); });
    if (!found)
      return "no listen address other than loopback";
    for (const auto& a : seen_->listen)
      say("listen " + a + "/p2p/" + node_->local_peer_id()->to_string());
    return std::nullopt;
  }

  std::optional<std::string> add_contact(const std::vector<std::string>& args) {
    if (args.size() < 2)
      return "usage: add-contact PEER KEY ROUTE...";
    auto peer = PeerId::parse(args[0]);
    if (!peer)
      return "not a peer id";
    const std::vector<std::string> routes(args.begin() + 2, args.end());
    auto db = storage::open_db(profile_);
    if (!db)
      return db.error().message();
    auto id = storage::insert_pending_contact(*db, session_->storage_key(), "contact",
                                              peer->to_string(), args[1], "fp", routes);
    if (!id)
      return id.error().message();
    if (auto promoted = storage::promote_contact_request(*db, *id); !promoted)
      return promoted.error().message();
    if (auto stored = storage::replace_invite_routes(*db, peer->to_string(), routes); !stored)
      return stored.error().message();
    // Verified, so that the receiving side's rate window for unverified senders stays out of
    // the way of the test.
    auto verified =
        db->execute("UPDATE contacts SET trust_status = 'verified' WHERE id = ?1", {*id});
    if (!verified)
      return verified.error().message();
    contact_ids_[args[1]] = *id;
    return std::nullopt;
  }

  std::optional<std::string> attach(const std::vector<std::string>& args) {
    if (args.size() != 2)
      return "usage: attach KEY KIB";
    auto contact = contact_ids_.find(args[0]);
    if (contact == contact_ids_.end())
      return "no contact added for the account";
    auto db = storage::open_db(profile_);
    if (!db)
      return db.error().message();
    auto chat = storage::ensure_direct_chat(*db, session_->storage_key(), contact->second);
    if (!chat)
      return chat.error().message();
    const core::Bytes content = crypto::random_bytes(std::stoul(args[1]) * 1024);
    // The chunk size of the program's uploads.
    constexpr std::int64_t kChunkSize = 262144;
    auto manifest = storage::attachment_manifest_from_bytes(
        "payload.bin", "application/octet-stream", content,
        core::base64_encode(crypto::random_bytes(32)), kChunkSize);
    if (!manifest)
      return manifest.error().message();
    auto envelope = records::seal_text_message(crypto::random_bytes(32), session_->account(),
                                               chat->id, session_->key_text(), args[0], "",
                                               "direct_message_envelope", std::nullopt, *manifest);
    if (!envelope)
      return envelope.error().message();
    auto stored = storage::insert_outbound_attachment_message(
        *db, profile_, session_->storage_key(), chat->id, session_->key_text(), args[0], "",
        records::message_envelope_to_json(*envelope), std::nullopt, *manifest,
        storage::AttachmentBytes{content});
    if (!stored)
      return stored.error().message();
    say("attach-id " + stored->message_id + " sha256 " + manifest->sha256_b64);
    if (auto woken = node_->wake_outbox_for_chat(chat->id); !woken)
      return woken.error().message();
    return std::nullopt;
  }

  // The inbound attachment row of a message: id, transfer id, status, decision, chat.
  struct InboundAttachment {
    std::string id, transfer_id, status, decision, chat_id;
  };
  std::optional<InboundAttachment> inbound_attachment(const std::string& message_id) {
    auto db = storage::open_db(profile_);
    if (!db)
      return std::nullopt;
    auto st = db->prepare(
        "SELECT a.id, a.transfer_id, a.status, a.receiver_decision, m.chat_id FROM "
        "message_attachments a JOIN messages m ON m.message_id = a.message_id WHERE "
        "a.message_id = ?1 AND a.direction = 'inbound'");
    if (!st || !st->bind(1, message_id))
      return std::nullopt;
    auto row = st->step();
    if (!row || !*row)
      return std::nullopt;
    return InboundAttachment{st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                             st->column_text(2).value_or(""), st->column_text(3).value_or(""),
                             st->column_text(4).value_or("")};
  }

  // Polls the message's inbound attachment until `done` holds or the limit passes.
  template <class Done>
  std::optional<InboundAttachment> wait_attachment(const std::string& message_id,
                                                   std::chrono::milliseconds within, Done done) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (true) {
      auto found = inbound_attachment(message_id);
      if (found && done(*found))
        return found;
      if (std::chrono::steady_clock::now() >= end)
        return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::optional<std::string> accept(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: accept ID [ms]";
    auto offered = wait_attachment(args[0], limit_arg(args, 1, 20000ms),
                                   [](const auto& a) { return a.decision == "awaiting"; });
    if (!offered)
      return "no attachment awaiting a decision";
    auto db = storage::open_db(profile_);
    if (!db)
      return db.error().message();
    if (auto accepted = storage::accept_inbound_attachment(*db, args[0], offered->transfer_id);
        !accepted)
      return accepted.error().message();
    auto note = storage::send_attachment_control(
        *db, session_->storage_key(), session_->account(), session_->key_text(), args[0],
        offered->transfer_id, records::AttachmentAction::Accept);
    if (!note)
      return note.error().message();
    if (auto woken = node_->wake_outbox_for_chat(offered->chat_id); !woken)
      return woken.error().message();
    return std::nullopt;
  }

  std::optional<std::string> attachment(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: attachment ID [ms]";
    auto done = wait_attachment(args[0], limit_arg(args, 1, 30000ms), [](const auto& a) {
      return a.status == "available" || a.status == "failed";
    });
    if (!done)
      return "the attachment did not arrive";
    auto db = storage::open_db(profile_);
    if (!db)
      return db.error().message();
    std::string hash = "-";
    if (done->status == "available") {
      auto file =
          storage::available_attachment_file(*db, profile_, session_->storage_key(), done->id);
      if (!file)
        return file.error().message();
      hash = core::base64_encode(crypto::sha256(file->content));
    }
    say("attachment " + args[0] + " " + done->status + " sha256 " + hash);
    return std::nullopt;
  }

  std::optional<std::string> send(const std::vector<std::string>& args) {
    if (args.size() < 4)
      return "usage: send PEER KEY CHAT TEXT";
    auto peer = PeerId::parse(args[0]);
    if (!peer)
      return "not a peer id";
    const std::string& recipient = args[1];
    const std::string& chat = args[2];
    std::string text = args[3];
    for (std::size_t i = 4; i < args.size(); ++i)
      text += " " + args[i];
    auto envelope = records::seal_text_message(
        crypto::random_bytes(32), session_->account(), chat, session_->key_text(), recipient, text,
        "direct_message_envelope", std::nullopt, std::nullopt);
    if (!envelope)
      return envelope.error().message();
    say("message-id " + envelope->message_id);
    // The sent message as the outbox would have stored it, so that a read receipt has a row.
    auto db = storage::open_db(profile_);
    if (!db)
      return db.error().message();
    auto inserted = db->execute(
        "INSERT INTO messages (id, message_id, chat_id, sender_public_key, recipient_public_key, "
        "direction, encrypted_body, status, protocol_version, envelope_version, "
        "crypto_suite_version, created_at) VALUES (?1, ?1, ?2, ?3, ?4, 'outbound', 'enc', 'sent', "
        "?5, ?6, ?7, ?8)",
        {envelope->message_id, chat, session_->key_text(), recipient, envelope->protocol_version,
         envelope->message_envelope_version, envelope->crypto_suite_version, envelope->created_at});
    if (!inserted)
      return inserted.error().message();
    auto request = records::build_direct_request(
        *envelope, "Node", node_->local_peer_id()->to_string(), "fp", {},
        core::format_rfc3339(core::SystemClock::instance().wall_now()), std::nullopt);
    auto [reply, slot] = core::make_reply_slot<core::Result<p2p::DirectSendOutcome>>();
    if (!node_->post(p2p::SendDirectMessage{std::move(reply), {}, std::move(request), *peer}))
      return "the node takes no commands";
    auto answer = slot.wait_for(40s);
    if (!answer)
      return "no answer from the node";
    if (!*answer)
      return "send failed: " + answer->error().message();
    say("response " + (*answer)->status + " " + (*answer)->reason.value_or("-"));
    return std::nullopt;
  }

  std::optional<std::string> stun(const std::vector<std::string>& args) {
    if (args.size() != 1)
      return "usage: stun URL";
    return halvo::test::set_stun_server(profile_, args[0]);
  }

  std::optional<std::string> webrtc_send(const std::vector<std::string>& args) {
    if (args.size() < 4)
      return "usage: webrtc-send PEER KEY CHAT BYTES [EXISTING]";
    auto peer = PeerId::parse(args[0]);
    if (!peer)
      return "not a peer id";
    const std::string text(std::stoul(args[3]), 'w');
    auto envelope = records::seal_text_message(
        crypto::random_bytes(32), session_->account(), args[2], session_->key_text(), args[1], text,
        "direct_message_envelope", std::nullopt, std::nullopt);
    if (!envelope)
      return envelope.error().message();
    say("message-id " + envelope->message_id);
    auto request = records::build_direct_request(
        *envelope, "Node", node_->local_peer_id()->to_string(), "fp", {},
        core::format_rfc3339(core::SystemClock::instance().wall_now()), std::nullopt);
    auto [reply, slot] = core::make_reply_slot<p2p::WebRtcDirectOutcome>();
    const bool existing = args.size() > 4 && args[4] == "1";
    if (!node_->post(p2p::SendWebRtcDirect{std::move(reply),
                                           halvo::test::contact_routes(profile_, *peer),
                                           std::move(request), *peer, existing}))
      return "the node takes no commands";
    auto answer = slot.wait_for(40s);
    if (!answer)
      return "no answer from the node";
    halvo::test::say_webrtc_outcome(*answer);
    return std::nullopt;
  }

  std::optional<std::string> webrtc_route(const std::vector<std::string>& args) {
    auto peer = args.empty() ? std::nullopt : std::optional<PeerId>(PeerId::parse(args[0]).value());
    if (!peer)
      return "usage: webrtc-route PEER";
    auto [reply, slot] = core::make_reply_slot<std::uint8_t>();
    if (!node_->post(p2p::QueryWebRtcRoute{std::move(reply), *peer}))
      return "the node takes no commands";
    auto answer = slot.wait_for(5s);
    if (!answer)
      return "no answer from the node";
    say("webrtc-route " + std::to_string(*answer));
    return std::nullopt;
  }

  std::optional<std::string> webrtc_close(const std::vector<std::string>& args) {
    auto peer = args.empty() ? std::nullopt : std::optional<PeerId>(PeerId::parse(args[0]).value());
    if (!peer)
      return "usage: webrtc-close PEER";
    if (!node_->post(p2p::RefreshPresence{*peer}))
      return "the node takes no commands";
    return std::nullopt;
  }

  std::optional<std::string> webrtc_chunk(const std::vector<std::string>& args) {
    auto peer = args.empty() ? std::nullopt : std::optional<PeerId>(PeerId::parse(args[0]).value());
    if (!peer)
      return "usage: webrtc-chunk PEER";
    records::FileChunkRequest request;
    request.protocol_version = "1";
    request.message_id = core::Uuid::random_v4().to_string();
    request.transfer_id = core::Uuid::random_v4().to_string();
    request.chunk_index = 0;
    request.chunk_count = 1;
    request.total_size = 16;
    request.nonce_b64 = core::base64_encode(crypto::random_bytes(12));
    request.ciphertext_b64 = core::base64_encode(crypto::random_bytes(32));
    request.chunk_sha256_b64 = core::base64_encode(crypto::random_bytes(32));
    request.created_at = core::format_rfc3339(core::SystemClock::instance().wall_now());
    auto [reply, slot] = core::make_reply_slot<core::Result<p2p::FileChunkSent>>();
    if (!node_->post(p2p::SendFileChunkRequest{
            std::nullopt, std::move(reply), {}, std::move(request), *peer}))
      return "the node takes no commands";
    auto answer = slot.wait_for(15s);
    if (!answer)
      return "no answer from the node";
    if (!*answer)
      return "chunk failed: " + answer->error().message();
    say("chunk " + (*answer)->response.status + " route " + std::to_string((*answer)->lease.route));
    return std::nullopt;
  }

  records::DirectRequest small_request(const std::string& recipient) {
    auto envelope = records::seal_text_message(
        crypto::random_bytes(32), session_->account(), "bench", session_->key_text(), recipient,
        "ping", "direct_message_envelope", std::nullopt, std::nullopt);
    return records::build_direct_request(
        *envelope, "Node", node_->local_peer_id()->to_string(), "fp", {},
        core::format_rfc3339(core::SystemClock::instance().wall_now()), std::nullopt);
  }

  static double p50(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }

  std::optional<std::string> webrtc_bench(const std::vector<std::string>& args) {
    if (args.size() != 3)
      return "usage: webrtc-bench PEER KEY N";
    auto peer = PeerId::parse(args[0]);
    if (!peer)
      return "not a peer id";
    const int n = std::stoi(args[2]);
    std::vector<double> over_webrtc;
    std::vector<double> over_libp2p;
    for (int i = 0; i < n; ++i) {
      auto started = std::chrono::steady_clock::now();
      auto [reply, slot] = core::make_reply_slot<p2p::WebRtcDirectOutcome>();
      if (!node_->post(
              p2p::SendWebRtcDirect{std::move(reply), {}, small_request(args[1]), *peer, true}))
        return "the node takes no commands";
      auto answer = slot.wait_for(10s);
      if (!answer || !std::holds_alternative<p2p::WebRtcDirectOutcome::Sent>(answer->value))
        return "a message over the channel was not sent";
      over_webrtc.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
      started = std::chrono::steady_clock::now();
      auto [direct, direct_slot] = core::make_reply_slot<core::Result<p2p::DirectSendOutcome>>();
      if (!node_->post(
              p2p::SendDirectMessageIfConnected{std::move(direct), small_request(args[1]), *peer}))
        return "the node takes no commands";
      auto direct_answer = direct_slot.wait_for(10s);
      if (!direct_answer || !*direct_answer || (**direct_answer).route_absent)
        return "a message over libp2p was not sent";
      over_libp2p.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
    }
    say("latency webrtc-p50-ms " + std::to_string(p50(over_webrtc)) + " libp2p-p50-ms " +
        std::to_string(p50(over_libp2p)));
    return std::nullopt;
  }

  std::optional<std::string> chunk_bench(const std::vector<std::string>& args) {
    if (args.size() != 2)
      return "usage: chunk-bench PEER MIB";
    auto peer = PeerId::parse(args[0]);
    if (!peer)
      return "not a peer id";
    constexpr std::size_t kChunk = 512 * 1024;
    const std::size_t count = std::stoul(args[1]) * 1024 * 1024 / kChunk;
    const std::string ciphertext = core::base64_encode(crypto::random_bytes(kChunk));
    const std::string transfer = core::Uuid::random_v4().to_string();
    std::deque<core::ReplySlot<core::Result<p2p::FileChunkSent>>> in_flight;
    const auto started = std::chrono::steady_clock::now();
    auto settle = [&]() -> std::optional<std::string> {
      auto answer = in_flight.front().wait_for(15s);
      in_flight.pop_front();
      if (!answer || !*answer)
        return "a chunk was not answered";
      if ((*answer)->lease.route != p2p::kChunkRouteWebrtcData)
        return "a chunk took another route";
      return std::nullopt;
    };
    for (std::size_t i = 0; i < count; ++i) {
      records::FileChunkRequest request;
      request.protocol_version = "1";
      request.message_id = transfer;
      request.transfer_id = transfer;
      request.chunk_index = static_cast<std::int64_t>(i);
      request.chunk_count = static_cast<std::int64_t>(count);
      request.total_size = static_cast<std::int64_t>(count * kChunk);
      request.nonce_b64 = "AAAAAAAAAAAAAAAA";
      request.ciphertext_b64 = ciphertext;
      request.chunk_sha256_b64 = core::base64_encode(crypto::random_bytes(32));
      request.created_at = core::format_rfc3339(core::SystemClock::instance().wall_now());
      auto [reply, slot] = core::make_reply_slot<core::Result<p2p::FileChunkSent>>();
      p2p::FileChunkRouteLease lease{0, p2p::kChunkRouteWebrtcData, std::nullopt};
      if (!node_->post(
              p2p::SendFileChunkRequest{lease, std::move(reply), {}, std::move(request), *peer}))
        return "the node takes no commands";
      in_flight.push_back(std::move(slot));
      if (in_flight.size() >= 4)
        if (auto failure = settle())
          return failure;
    }
    while (!in_flight.empty())
      if (auto failure = settle())
        return failure;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    say("chunks " + std::to_string(count) + " mib-per-s " +
        std::to_string(static_cast<double>(count * kChunk) / (1024.0 * 1024.0) / seconds));
    return std::nullopt;
  }

  std::optional<std::string> row_of(const std::string& id, std::string& direction,
                                    std::string& status_text) {
    auto db = storage::open_db(profile_);
    if (!db)
      return db.error().message();
    auto st = db->prepare("SELECT direction, status FROM messages WHERE message_id = ?1");
    if (!st)
      return st.error().message();
    if (auto bound = st->bind(1, id); !bound)
      return bound.error().message();
    auto row = st->step();
    if (!row)
      return row.error().message();
    if (!*row)
      return "no such message";
    direction = st->column_text(0).value_or("");
    status_text = st->column_text(1).value_or("");
    return std::nullopt;
  }

  std::optional<std::string> stored(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: stored ID [ms]";
    const auto end = std::chrono::steady_clock::now() + limit_arg(args, 1, 10000ms);
    std::string direction;
    std::string status_text;
    std::optional<std::string> failure;
    while ((failure = row_of(args[0], direction, status_text)) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(100ms);
    if (failure)
      return failure;
    say("stored " + args[0] + " " + direction + " " + status_text);
    return std::nullopt;
  }

  // With WANT, waits (at most ms) until the row has that status.
  std::optional<std::string> status(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: status ID [WANT [ms]]";
    const auto end = std::chrono::steady_clock::now() + limit_arg(args, 2, 10000ms);
    std::string direction;
    std::string status_text;
    while (true) {
      if (auto failure = row_of(args[0], direction, status_text))
        return failure;
      if (args.size() < 2 || status_text == args[1] || std::chrono::steady_clock::now() >= end)
        break;
      std::this_thread::sleep_for(100ms);
    }
    say("status " + args[0] + " " + status_text);
    return std::nullopt;
  }

  std::optional<std::string> receipt_answered(std::chrono::milliseconds within) {
    std::unique_lock lock(seen_->mutex);
    if (!seen_->changed.wait_for(lock, within, [&] { return seen_->receipt_answers > 0; }))
      return "no answer to a read receipt";
    say("receipt-answered " + std::to_string(seen_->receipt_answers));
    return std::nullopt;
  }

  std::optional<std::string> event(const std::vector<std::string>& args) {
    if (args.empty())
      return "usage: event NAME [ms]";
    std::unique_lock lock(seen_->mutex);
    if (!seen_->changed.wait_for(lock, limit_arg(args, 1, 5000ms),
                                 [&] { return seen_->ui_events.contains(args[0]); }))
      return "the node raised no such event";
    say("event " + args[0] + " " + seen_->ui_events.at(args[0]));
    return std::nullopt;
  }

  std::optional<std::string> read_receipt(const std::vector<std::string>& args) {
    if (args.size() < 2)
      return "usage: read-receipt PEER ID...";
    auto peer = PeerId::parse(args[0]);
    if (!peer)
      return "not a peer id";
    auto request = records::build_read_receipt_request(
        std::vector<std::string>(args.begin() + 1, args.end()), session_->key_text(),
        session_->account(), core::format_rfc3339(core::SystemClock::instance().wall_now()));
    if (!request)
      return request.error().message();
    if (!node_->post(p2p::SendReadReceipts{{}, std::move(*request), *peer, 0}))
      return "the node takes no commands";
    return std::nullopt;
  }

  fs::path profile_;
  std::shared_ptr<RunSession> session_ = std::make_shared<RunSession>();
  std::shared_ptr<Observed> seen_ = std::make_shared<Observed>();
  std::shared_ptr<p2p::P2pRuntime> node_;
  std::map<std::string, std::string> contact_ids_;  // contact row id by account key
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--profile") {
    std::fprintf(stderr, "usage: message_driver --profile DIR\n");
    return 2;
  }
  halvo::test::log_to_stderr();

  Driver driver(argv[2]);
  if (!driver.start()) {
    std::fprintf(stderr, "message_driver: the node did not start\n");
    return 1;
  }
  const bool ok = halvo::test::answer_commands(
      std::cin, [&](const std::string& command, const std::vector<std::string>& args, bool& quit) {
        return driver.run(command, args, quit);
      });
  driver.stop();
  return ok ? 0 : 1;
}
