/*
 * Maps the journal events to and from JSON through one static member table per record. Plain
 * serialization and reading follow the table, while the name-ordered form sorts pointers to the
 * same table entries and writes through them, so both forms share the member names and value
 * writers. The name-ordered path also descends into the quote and attachment, whose own tables
 * would otherwise decide their order. The peer-authored event additionally wipes its key text on
 * destruction.
 */
#include "records/sync_event.h"

#include <algorithm>
#include <vector>

#include "crypto/secret.h"

namespace halvo::records {
namespace {

// The members of a record's table in ascending bytewise name order.
template <class R>
const std::vector<const codec::Member<R>*>& members_by_name() {
  // Sorted once per record type, on first use, with the thread-safe initialization of a local
  // static. The vector holds pointers into the table, so the table's members must stay in place
  // for the rest of the program.
  static const std::vector<const codec::Member<R>*> sorted = [] {
    std::vector<const codec::Member<R>*> out;
    for (const auto& member : R::codec_table().members()) {
      out.push_back(&member);
    }
    std::sort(out.begin(), out.end(),
              [](const auto* a, const auto* b) { return a->name < b->name; });
    return out;
  }();
  return sorted;
}

// Writes `rec` as a JSON object of its members in name order, with the table's rules for empty
// optional members. `nested(writer, name)` writes a member's value itself (a nested record that
// must be in name order too) and returns true, or returns false to leave it to the table.
template <class R, class Nested>
void write_in_name_order(codec::JsonWriter& w, const R& rec, Nested&& nested) {
  w.begin_object();
  for (const auto* member : members_by_name<R>()) {
    // All three conditions are needed to leave a member out. An absent attachment is skipped here,
    // but an absent quote carries no omit flag, so its key is written with null.
    if ((member->flags & codec::kOmitJson) && member->is_empty != nullptr &&
        member->is_empty(rec)) {
      continue;
    }
    w.key(member->name);
    // The key is already out, so a callback that returns true must have written exactly one value,
    // and one that returns false must have written nothing.
    if (!nested(w, member->name)) {
      member->write_json(w, rec);
    }
  }
  w.end_object();
}

template <class R>
void write_in_name_order(codec::JsonWriter& w, const R& rec) {
  write_in_name_order(w, rec, [](codec::JsonWriter&, std::string_view) { return false; });
}

}  // namespace

const codec::RecordTable<CanonicalMessageEvent>& CanonicalMessageEvent::codec_table() {
  using R = CanonicalMessageEvent;
  // This order is the one the positional array uses. The name-ordered form does not depend on it:
  // there the event's members come out as attachment, conversation_key, created_at, kind,
  // message_id, quote, text, v.
  static const codec::RecordTable<R> table{
      "CanonicalMessageEvent",
      {
          codec::field<&R::v>("v"),
          codec::field<&R::kind>("kind"),
          codec::field<&R::message_id>("message_id"),
          codec::field<&R::conversation_key>("conversation_key"),
          codec::field<&R::text>("text"),
          codec::field<&R::quote>("quote"),
          codec::field<&R::attachment>("attachment", codec::kOmit),
          codec::field<&R::created_at>("created_at"),
      }};
  return table;
}

core::Result<std::string> CanonicalMessageEvent::serialize() const {
  return codec::to_json(*this);
}

std::string CanonicalMessageEvent::serialize_in_name_order() const {
  std::string out;
  codec::JsonWriter w(out);
  write_in_name_order(w, *this, [this](codec::JsonWriter& writer, std::string_view name) {
    // The test for a value guards the dereference and lets an absent quote fall through to the
    // table, which writes null.
    if (name == "quote" && quote) {
      write_in_name_order(writer, *quote);
      return true;
    }
    if (name == "attachment" && attachment) {
      write_in_name_order(writer, *attachment);
      return true;
    }
    return false;
  });
  return out;
}

codec::CodecResult<CanonicalMessageEvent> CanonicalMessageEvent::deserialize(
    std::string_view payload) {
  return codec::from_json<CanonicalMessageEvent>(payload);
}

const codec::RecordTable<ReadStateEvent>& ReadStateEvent::codec_table() {
  using R = ReadStateEvent;
  static const codec::RecordTable<R> table{
      "ReadStateEvent",
      {
          codec::field<&R::v>("v"),
          codec::field<&R::kind>("kind"),
          codec::field<&R::conversation_key>("conversation_key"),
          codec::field<&R::up_to_created_at>("up_to_created_at"),
          codec::field<&R::read_at>("read_at"),
      }};
  return table;
}

codec::CodecResult<ReadStateEvent> ReadStateEvent::deserialize(std::string_view payload) {
  return codec::from_json<ReadStateEvent>(payload);
}

// A moved-from optional still holds a string, so the wipe also runs for events whose contents were
// moved elsewhere.
PeerAuthoredEvent::~PeerAuthoredEvent() {
  if (content_key_b64) {
    crypto::secure_wipe(*content_key_b64);
  }
}

const codec::RecordTable<PeerAuthoredEvent>& PeerAuthoredEvent::codec_table() {
  using R = PeerAuthoredEvent;
  static const codec::RecordTable<R> table{
      "PeerAuthoredEvent",
      {
          codec::field<&R::v>("v"),
          codec::field<&R::envelope>("envelope"),
          codec::field<&R::content_key_b64>("content_key_b64", codec::kOmit | codec::kDefault),
      }};
  return table;
}

codec::CodecResult<PeerAuthoredEvent> PeerAuthoredEvent::deserialize(std::string_view payload) {
  return codec::from_json<PeerAuthoredEvent>(payload);
}

}  // namespace halvo::records
