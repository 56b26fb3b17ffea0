/*
 * Reduces timings to percentiles, reads arrival times from a profile's messages table and times
 * the apply of sealed messages. Arrival times come either in one pass over a newly opened store or
 * id by id over a connection that is kept between polls; both ways pass over times that do not
 * parse. The apply run builds its own identity and contact first, then seals and applies one
 * message at a time. A store or sealing error ends the call at once and is handed to the caller.
 */
#include "delivery_bench.h"

#include <algorithm>
#include <random>

#include "core/time.h"
#include "crypto/random.h"
#include "records/envelope_constants.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "storage/contacts.h"
#include "storage/db.h"
#include "storage/identity.h"
#include "storage/inbound_message.h"
#include "storage/statement.h"

namespace halvo::test {

Spread spread(std::vector<double> samples) {
  // Without this return, size() - 1 would wrap around and at() would index an empty vector.
  if (samples.empty())
    return {};
  std::sort(samples.begin(), samples.end());
  // Takes the sample at the rank rounded down, without interpolation. With 20 samples, 0.95 * 19 =
  // 18.05 picks index 18, the second largest, and 0.5 * 19 = 9.5 picks index 9.
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[i];
  };
  return {at(0.5), at(0.95)};
}

core::Result<std::map<std::string, std::chrono::system_clock::time_point>> received_times(
    const std::filesystem::path& profile) {
  std::map<std::string, std::chrono::system_clock::time_point> out;
  HALVO_TRY_ASSIGN(auto db, storage::open_db(profile));
  HALVO_TRY_ASSIGN(auto query,
                   db.prepare("SELECT message_id, received_at FROM messages WHERE direction = "
                              "'inbound' AND received_at IS NOT NULL"));
  // Left only by the return after the last row or by an error in one of the HALVO_TRY_ASSIGN
  // steps.
  for (;;) {
    HALVO_TRY_ASSIGN(const bool row, query.step());
    if (!row)
      return out;
    HALVO_TRY_ASSIGN(auto id, query.column_text(0));
    HALVO_TRY_ASSIGN(auto at, query.column_text(1));
    if (auto when = core::parse_rfc3339(at))
      out[id] = *when;
  }
}

// Defined here because the header only declares Storage, and unique_ptr needs the complete type to
// delete it.
ArrivalReader::~ArrivalReader() = default;

core::Result<void> ArrivalReader::update(
    const std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>& queued,
    std::map<std::string, std::chrono::system_clock::time_point>& found) {
  // Opened at the first update, not in the constructor, so a failed open is returned as an error;
  // db_ then stays null and the next call tries again.
  if (!db_) {
    HALVO_TRY_ASSIGN(auto opened, storage::open_db(profile_));
    db_ = std::make_unique<storage::Storage>(std::move(opened));
  }
  for (const auto& [id, at] : queued) {
    (void)at;
    // Messages already found cost no query, so repeated polls get cheaper as messages arrive.
    if (found.count(id))
      continue;
    HALVO_TRY_ASSIGN(auto query, db_->prepare_cached("SELECT received_at FROM messages WHERE "
                                                     "message_id = ?1 AND direction = 'inbound' "
                                                     "AND received_at IS NOT NULL"));
    HALVO_TRY(query.bind(1, id));
    HALVO_TRY_ASSIGN(const bool row, query.step());
    // No row means not arrived yet, which is no error; the next update asks again.
    if (!row)
      continue;
    HALVO_TRY_ASSIGN(auto text, query.column_text(0));
    if (auto when = core::parse_rfc3339(text))
      found[id] = *when;
  }
  return {};
}

core::Result<std::vector<double>> inbound_apply_samples(const crypto::Ed25519KeyPair& sender,
                                                        const std::string& sender_key, int count) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("halvo-apply-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  // Removes the directory on every return, the early error ones included. It is declared before
  // db, so it is destroyed after db has closed its files, and the error_code overload reports a
  // failed removal without throwing.
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  HALVO_TRY_ASSIGN(auto db, storage::open_db(dir));
  HALVO_TRY_ASSIGN(auto own, storage::create_identity(db, "receiver", "bench-password"));
  const auto key = own.storage_key.view();
  const std::string sender_peer = "12D3KooWBenchSender";
  HALVO_TRY_ASSIGN(auto contact, storage::insert_pending_contact(db, key, "sender", sender_peer,
                                                                 sender_key, "", {}));
  HALVO_TRY(storage::promote_contact_request(db, contact));
  HALVO_TRY(storage::set_contact_trust(db, contact, storage::TrustStatus::Verified));
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto symmetric = crypto::random_bytes(32);
    HALVO_TRY_ASSIGN(auto envelope,
                     records::seal_text_message(symmetric, sender, "chat", sender_key,
                                                own.public_key, "bench-" + std::to_string(i),
                                                records::kDirectMessageEnvelopeType, std::nullopt,
                                                std::nullopt));
    const std::string json = records::message_envelope_to_json(envelope);
    const storage::InboundSender from{"sender", sender_peer, "", {}};
    // Sealing and the JSON are done by now, so they stay out of the sample. Opening the store is
    // inside it, although db is still open, and closing it is not, since opened is destroyed after
    // the sample is taken.
    const auto start = std::chrono::steady_clock::now();
    HALVO_TRY_ASSIGN(auto opened, storage::open_db(dir));
    HALVO_TRY_ASSIGN(auto applied,
                     storage::apply_inbound_message(opened, dir, key, own.signing_key, from,
                                                    own.public_key, envelope, json, true));
    (void)applied;
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return samples;
}

}  // namespace halvo::test
