#include "p2p/delivery/job_collection.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core/log.h"
#include "core/log_if_failed.h"
#include "core/time.h"
#include "p2p/delivery/delivery_outcome.h"
#include "p2p/delivery/dial_target.h"
#include "storage/db.h"
#include "storage/delivery_targets.h"
#include "storage/device_affinity.h"
#include "storage/device_descriptor_store.h"
#include "storage/messages.h"
#include "storage/outbox.h"
#include "storage/outbox_selection.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::outbox_worker"};

// The collection's reads in one read transaction: they see one snapshot of the store, and the
// connection takes the write-ahead log's read lock once instead of once per statement (about
// 5 us each, a dozen statements a row). A write of the collection (rare: a stale "sent" row, a
// failed attempt to forget, a descriptor to sign again, a row without a usable target) ends it
// first: a write inside a read transaction whose snapshot another connection's commit has
// outdated fails at once instead of waiting its turn. resume() then begins a new one, whose
// reads see the store as it is after the write. None on a connection already inside a
// transaction.
class ReadSpan {
 public:
  explicit ReadSpan(storage::Storage& db) : db_(db), owned_(!db.in_transaction()) { resume(); }
  ReadSpan(const ReadSpan&) = delete;
  ReadSpan& operator=(const ReadSpan&) = delete;
  ~ReadSpan() { end(); }

  // Before a write. Committed, not rolled back: a read-only commit writes nothing, and a write
  // that came inside anyway stays.
  void end() {
    if (open_)
      core::log_if_failed(kLog, "outbox collection read snapshot", open_->commit());
    open_.reset();
  }

  // After a write: the reads that follow share a snapshot again (when one can be begun; else
  // they go on one statement at a time).
  void resume() {
    if (!owned_ || open_ || db_.in_transaction())
      return;
    if (auto begun = db_.begin())
      open_.emplace(std::move(*begun));
  }

 private:
  storage::Storage& db_;
  bool owned_;
  std::optional<storage::Transaction> open_;
};

bool device_failed_twice(storage::Storage& db, const std::string& message_id,
                         const storage::DeliveryTarget& target) {
  if (!target.device_id)
    return false;
  auto count = storage::count_failed_device_attempts(db, message_id, *target.device_id);
  return count && *count >= kFailedDeviceAttemptLimit;  // an unreadable count counts as 0
}

std::optional<DialTarget> first_dial_target(const std::vector<storage::DeliveryTarget>& targets) {
  for (const auto& target : targets) {
    if (auto dial = build_dial_target(target))
      return dial;
  }
  return std::nullopt;
}

// The target a Scheduled drain sends the row to: the first whose device has not failed twice for
// the message; when every one has, the device attempts start afresh from the first target.
std::optional<DialTarget> scheduled_target(storage::Storage& db, ReadSpan& reads,
                                           const std::string& message_id,
                                           const std::vector<storage::DeliveryTarget>& targets) {
  for (const auto& target : targets) {
    if (device_failed_twice(db, message_id, target))
      continue;
    if (auto dial = build_dial_target(target))
      return dial;
  }
  const bool any_device = std::any_of(targets.begin(), targets.end(),
                                      [](const auto& t) { return t.device_id.has_value(); });
  if (any_device) {
    reads.end();
    core::log_if_failed(kLog, "clear_device_attempts_of_message",
                        storage::clear_device_attempts_of_message(db, message_id));
    reads.resume();
  }
  return first_dial_target(targets);
}

std::optional<DialTarget> woken_target(const std::vector<storage::DeliveryTarget>& targets,
                                       const address::PeerId& woken) {
  for (const auto& target : targets) {
    auto dial = build_dial_target(target);
    if (dial && dial->peer == woken)
      return dial;
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::vector<OutboxJob>> collect_outbox_jobs(const JobCollectionInputs& in) {
  const core::Clock& clock = *in.clock;
  std::optional<storage::Storage> opened;
  if (in.db == nullptr) {
    HALVO_TRY_ASSIGN(auto fresh, storage::open_db(in.profile_dir));
    opened.emplace(std::move(fresh));
  }
  storage::Storage& db = in.db != nullptr ? *in.db : *opened;
  const auto now = clock.wall_now();
  const auto stale_cutoff = now - std::chrono::seconds(kStaleSentSeconds);

  // Every step reads in one snapshot. The steps that may write (each rarely does) ask first and
  // end the snapshot only before a write; none of them depends on the rows.
  ReadSpan reads(db);
  HALVO_TRY_ASSIGN(const bool stale, storage::has_stale_sent_outbox_rows(db, stale_cutoff));
  if (stale) {
    reads.end();
    HALVO_TRY(storage::return_stale_sent_outbox_rows(db, stale_cutoff, clock));
    reads.resume();
  }

  // The woken peer's text, made once (a base58 text) for both of its statements.
  const std::string woken_text = in.kind.woken_peer ? in.kind.woken_peer->to_string() : "";
  std::optional<records::DeviceDescriptor> descriptor;
  if (in.session) {
    core::Result<std::optional<records::DeviceDescriptor>> signed_descriptor{};
    if (in.descriptors != nullptr) {
      signed_descriptor =
          in.descriptors->descriptor(db, in.session->signing_key, in.session->public_key,
                                     in.own_peer_id, clock, [&reads] { reads.end(); });
    } else {
      reads.end();
      signed_descriptor = storage::sign_local_device_descriptor(
          db, in.session->signing_key, in.session->public_key, in.own_peer_id, clock);
    }
    reads.resume();
    if (signed_descriptor)
      descriptor = std::move(*signed_descriptor);
  }
  if (in.kind.woken_peer) {
    auto failed = storage::has_failed_device_attempts_of_peer(db, woken_text);
    if (!failed || *failed) {
      reads.end();
      core::log_if_failed(kLog, "clear_failed_device_attempts_of_peer",
                          storage::clear_failed_device_attempts_of_peer(db, woken_text));
      reads.resume();
    }
  }

  std::vector<storage::OutboxRow> rows;
  if (in.kind.woken_peer) {
    HALVO_TRY_ASSIGN(rows, storage::peer_wake_outbox_rows(db, woken_text));
  } else {
    HALVO_TRY_ASSIGN(rows, storage::scheduled_outbox_rows(db, clock));
  }
  if ((!rows.empty() || in.kind.is_peer_wake()) && kLog.enabled(core::LogLevel::Info)) {
    core::log_info(kLog, "outbox drain selected rows",
                   {{"drain", drain_kind_debug(in.kind)}, {"row_count", rows.size()}});
  }

  // A burst queues many rows of one chat: its targets and a recipient's peers are read once per
  // call, not once per row (every row of the call sees the same snapshot of them).
  std::map<std::string, std::vector<storage::DeliveryTarget>> chat_targets;
  std::map<std::string, std::vector<std::string>> recipient_peers;
  std::vector<OutboxJob> jobs;
  for (auto& row : rows) {
    auto known = chat_targets.find(row.chat_id);
    if (known == chat_targets.end()) {
      HALVO_TRY_ASSIGN(auto read, storage::outbox_delivery_targets(db, row.chat_id, clock));
      known = chat_targets.emplace(row.chat_id, std::move(read)).first;
    }
    auto targets = known->second;
    // A row is one recipient's: in a chat with several members it goes only to that
    // recipient's peers, or the first member would take (and acknowledge) every member's row.
    if (row.recipient_public_key) {
      auto listed = recipient_peers.find(*row.recipient_public_key);
      if (listed == recipient_peers.end()) {
        HALVO_TRY_ASSIGN(auto read, storage::account_peer_ids(db, *row.recipient_public_key));
        listed = recipient_peers.emplace(*row.recipient_public_key, std::move(read)).first;
      }
      const auto& peers = listed->second;
      if (!peers.empty()) {
        std::erase_if(targets, [&](const storage::DeliveryTarget& t) {
          return std::find(peers.begin(), peers.end(), t.peer_id) == peers.end();
        });
      }
    }
    auto created = storage::message_created_at(db, row.message_id);
    const std::string created_at = created ? *created : core::format_rfc3339(now);
    std::optional<DialTarget> target;
    if (in.kind.woken_peer) {
      target = woken_target(targets, *in.kind.woken_peer);
      if (!target)
        continue;  // another peer's row of a shared chat: not this wake's business
    } else {
      target = scheduled_target(db, reads, row.message_id, targets);
      if (!target) {
        core::log_warn(kLog, "no usable libp2p target for outbox row",
                       {{"message_id", row.message_id}});
        const OutboxRowRef ref{row.id,     row.message_id, row.retry_count,
                               created_at, std::nullopt,   std::nullopt};
        reads.end();
        HALVO_TRY(apply_row_result(db, ref, RowResult::RetryOnLadder, clock));
        reads.resume();
        continue;
      }
    }
    OutboxJob job{.recipient_peer = std::move(target->peer)};
    job.row_id = row.id;
    job.message_id = row.message_id;
    job.chat_id = row.chat_id;
    job.retry_count = row.retry_count;
    job.created_at = created_at;
    job.envelope_json = std::move(row.envelope_json);
    if (in.session) {
      job.sender_display_name = in.session->display_name;
      job.sender_public_key = in.session->public_key;
      job.sender_fingerprint = in.session->fingerprint;
    }
    job.sender_peer_id = in.own_peer_id;
    job.sender_listen_addresses = in.listen_addresses;
    job.sender_device_descriptor = descriptor;
    job.recipient_addresses = std::move(target->addrs);
    job.target_device_id = std::move(target->device_id);
    job.row_updated_at = std::move(row.updated_at);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace halvo::p2p
