#include "p2p/webrtc/delivery_receipts.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "codec/json_writer.h"
#include "core/log.h"
#include "p2p/delivery/outcome_handling.h"
#include "storage/delivery_outcomes.h"
#include "storage/statement.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::webrtc"};

std::optional<std::string> first_text(storage::Storage& db, std::string_view sql,
                                      std::string_view a, std::string_view b = {}) {
  auto st = db.prepare(sql);
  if (!st || !st->bind(1, std::string(a))) {
    return std::nullopt;
  }
  if (!b.empty() && !st->bind(2, std::string(b))) {
    return std::nullopt;
  }
  auto row = st->step();
  if (!row || !*row) {
    return std::nullopt;
  }
  auto text = st->column_text(0);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// The event of a message delivered without a diagnostic: {chatId, messageId, status,
// deliveryDiagnostic null}.
std::string delivered_payload(std::string_view chat_id, std::string_view message_id) {
  std::string json;
  codec::JsonWriter out(json);
  out.begin_object();
  out.key("chatId");
  out.write_string(chat_id);
  out.key("messageId");
  out.write_string(message_id);
  out.key("status");
  out.write_string("delivered");
  out.key("deliveryDiagnostic");
  out.write_null();
  out.end_object();
  return json;
}

}  // namespace

std::optional<std::string> undelivered_message_for_peer(storage::Storage& db,
                                                        const address::PeerId& peer,
                                                        std::string_view message_id) {
  return first_text(db,
                    "SELECT outbox.recipient_public_key FROM outbox JOIN contacts ON "
                    "contacts.public_key = outbox.recipient_public_key WHERE outbox.message_id = "
                    "?1 AND outbox.status <> 'delivered' AND contacts.peer_id = ?2 LIMIT 1",
                    message_id, peer.to_string());
}

void apply_async_delivery_receipt(const UiEventSink& ui_events, storage::Storage& db,
                                  std::string_view message_id,
                                  std::string_view recipient_public_key, const core::Clock& clock) {
  const auto chat_id =
      first_text(db, "SELECT chat_id FROM outbox WHERE message_id = ?1 LIMIT 1", message_id);
  auto marked = storage::mark_outbox_delivered(db, message_id, recipient_public_key, clock);
  if (!marked) {
    core::log_warn(kLog, "asynchronous receipt: mark message delivered failed",
                   {{"err", marked.error()}, {"message_id", std::string(message_id)}});
    return;
  }
  if (*marked) {
    core::log_info(kLog,
                   "asynchronous receipt accepted — message delivered, attachment chunks still "
                   "pending",
                   {{"message_id", std::string(message_id)}});
    return;
  }
  if (chat_id && ui_events) {
    try {
      ui_events(kOutboxChangedEvent, delivered_payload(*chat_id, message_id));
    } catch (...) {
      // A failed UI event leaves the stored state as it is.
    }
  }
  core::log_info(kLog, "asynchronous receipt accepted — message marked delivered",
                 {{"message_id", std::string(message_id)}});
}

Task<void> receipt_fallback(NodeContext& ctx, address::PeerId peer, std::string message_id) {
  auto work = [dir = ctx.profile_dir, peer = std::move(peer), message_id = std::move(message_id),
               ui = ctx.ui_events, clock = &ctx.clock] {
    auto db = storage::open_db(dir);
    if (!db) {
      return;
    }
    if (auto recipient = undelivered_message_for_peer(*db, peer, message_id)) {
      apply_async_delivery_receipt(ui, *db, message_id, *recipient, *clock);
    }
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  co_await std::move(running);
}

}  // namespace halvo::p2p
