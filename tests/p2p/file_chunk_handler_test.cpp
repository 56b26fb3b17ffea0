// The receiving side of attachment chunks over a real profile store: the order of the checks
// (protocol, lock, sender, decision, pause, gap), the stored chunk and its message view, and the
// assembled file once the last chunk is in.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "crypto/encrypted_blob.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "p2p/handler_fixture.h"
#include "p2p/handlers/file_chunk.h"
#include "p2p/handlers/file_chunk_order.h"
#include "p2p/node_fixture.h"
#include "storage/attachment_chunks.h"
#include "storage/db.h"

namespace halvo::p2p::testing {
namespace {

constexpr std::int64_t kChunk = 1000;

core::Bytes pattern(std::size_t size) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
  }
  return out;
}

std::string b64_sha(core::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return core::base64_encode(core::ByteView(digest.data(), digest.size()));
}

// Rows of an inbound message 'm' in chat 'chat' from 'pk-sender' carrying one attachment 'att'
// (transfer 'tid', "clip.mp4", chunks of kChunk bytes) of `content` under `file_key`, with the
// receiver's `decision`; `exec` runs a statement on the profile's database.
template <class Exec>
void seed_inbound_attachment(Exec&& exec, core::ByteView storage_key, core::ByteView file_key,
                             const core::Bytes& content, std::string_view decision) {
  auto name = crypto::encrypt_field(storage_key, "clip.mp4");
  auto key = crypto::encrypt_field(storage_key, core::base64_encode(file_key));
  auto body = crypto::encrypt_field(storage_key, "a clip");
  const std::string size = std::to_string(content.size());
  const std::string count =
      std::to_string((static_cast<std::int64_t>(content.size()) + kChunk - 1) / kChunk);
  exec(
      "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
      "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
      "created_at) VALUES ('m', 'm', 'chat', 'pk-sender', 'inbound', '" +
      *body + "', 'received', 'p', 2, 'c', '2026-03-01T10:00:00+00:00')");
  exec(
      "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
      "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, created_at, "
      "updated_at, receiver_decision) VALUES ('att', 'm', 'tid', 'inbound', '" +
      *name + "', 'video/mp4', 'video', " + size + ", '" + b64_sha(content) + "', '" + *key +
      "', " + std::to_string(kChunk) + ", " + count + ", 'pending', " + size + ", 't', 't', '" +
      std::string(decision) + "')");
}

class FileChunkHandler : public ProfileStore {
 protected:
  FileChunkHandler()
      : storage_key_(crypto::random_bytes(32)),
        file_key_(crypto::random_bytes(32)),
        content_(pattern(4500)),
        session_{"Me",
                 "pid",
                 "own-key",
                 "fp",
                 crypto::Ed25519KeyPair::generate(),
                 crypto::SecretBytes(storage_key_)} {
    add_contact("sender", sender_peer_);
    seed_inbound_attachment([this](const std::string& sql) { exec(sql); }, storage_key_, file_key_,
                            content_, "awaiting");
  }

  records::FileChunkRequest chunk(std::int64_t index) const {
    const auto begin = static_cast<std::size_t>(index * kChunk);
    const auto end = std::min(content_.size(), begin + static_cast<std::size_t>(kChunk));
    const core::ByteView plain(content_.data() + begin, end - begin);
    auto parts = crypto::encrypt_field_parts(file_key_, plain);
    records::FileChunkRequest request;
    request.protocol_version = "halvo-p2pmsg/1.3";
    request.message_id = "m";
    request.transfer_id = "tid";
    request.chunk_index = index;
    request.chunk_count = 5;
    request.total_size = 4500;
    request.nonce_b64 = parts->nonce;
    request.ciphertext_b64 = parts->ciphertext;
    request.chunk_sha256_b64 = b64_sha(plain);
    request.created_at = "2026-03-01T10:00:00+00:00";
    return request;
  }

  FileChunkEvaluation offer(const records::FileChunkRequest& request, bool locked = false,
                            std::optional<PeerId> from = std::nullopt) {
    return evaluate_file_chunk_request(dir_, locked ? nullptr : &session_,
                                       from.value_or(sender_peer_).to_string(), request, clock_);
  }

  // "status/reason" of the answer.
  static std::string said(const FileChunkEvaluation& evaluation) {
    return evaluation.response.status + "/" + evaluation.response.reason.value_or("");
  }

  PeerId sender_peer_ = test_peer(7);
  core::Bytes storage_key_;
  core::Bytes file_key_;
  core::Bytes content_;
  storage::UnlockedSession session_;
};

TEST_F(FileChunkHandler, ChecksComeInTheirOrder) {
  auto wrong_version = chunk(0);
  wrong_version.protocol_version = "halvo-p2pmsg/1.2";
  auto unknown_message = chunk(0);
  unknown_message.message_id = "nope";
  struct Case {
    const char* name;
    std::string setup;  // SQL run first
    records::FileChunkRequest request;
    bool locked;
    std::optional<PeerId> from;
    std::string answer;
  };
  const Case cases[] = {
      {"wrong protocol", "", wrong_version, false, {}, "rejected/unsupported_protocol_version"},
      {"locked", "", chunk(0), true, {}, "retry_later/profile_locked"},
      {"no message yet", "", unknown_message, false, {}, "retry_later/manifest_not_ready"},
      {"a stranger's chunk", "", chunk(0), false, test_peer(8),
       "rejected/message permission denied"},
      {"awaiting the user", "", chunk(0), false, {}, "retry_later/awaiting_accept"},
      {"eight letters, not accepted",
       "UPDATE message_attachments SET receiver_decision = 'accepted' || ''; "
       "UPDATE message_attachments SET receiver_decision = 'acceptee'",
       chunk(0),
       false,
       {},
       "retry_later/awaiting_accept"},
      {"declined even while paused",
       "UPDATE message_attachments SET receiver_decision = 'declined', receiver_paused = 1",
       chunk(0),
       false,
       {},
       "rejected/declined"},
      {"paused by the sender",
       "UPDATE message_attachments SET receiver_decision = 'accepted', receiver_paused = 0, "
       "sender_paused = 1",
       chunk(0),
       false,
       {},
       "retry_later/paused"},
      {"a gap before the chunk",
       "UPDATE message_attachments SET sender_paused = 0",
       chunk(3),
       false,
       {},
       "retry_later/resume_from:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) {
      exec(c.setup);
    }
    const auto evaluation = offer(c.request, c.locked, c.from);
    EXPECT_EQ(said(evaluation), c.answer);
    EXPECT_FALSE(evaluation.stored.has_value());
  }
}

// A chunk the store cannot keep is refused with the kind of failure only: the store's detail
// names the profile's folders, which are no business of the sender's.
TEST_F(FileChunkHandler, AStoreFailureReachesThePeerWithoutItsDetail) {
  exec("UPDATE message_attachments SET receiver_decision = 'accepted'");
  // A file where the transfer's folder would be: creating its chunk folder fails.
  std::filesystem::create_directories(dir_ / "attachments");
  std::ofstream(dir_ / "attachments" / "tid") << "in the way";
  const auto evaluation = offer(chunk(0));
  EXPECT_EQ(evaluation.response.status, "rejected");
  const std::string reason = evaluation.response.reason.value_or("");
  EXPECT_TRUE(reason.starts_with("internal")) << reason;
  EXPECT_EQ(reason.find('/'), std::string::npos) << reason;
  EXPECT_EQ(reason.find(dir_.string()), std::string::npos) << reason;
  EXPECT_FALSE(evaluation.stored.has_value());
}

// A chunk that arrives while the master password changes waits for the change, then opens the
// file key under the new key and stores the chunk sealed under it.
TEST_F(FileChunkHandler, AChunkArrivingDuringAKeyChangeIsStoredUnderTheNewKey) {
  exec("UPDATE message_attachments SET receiver_decision = 'accepted'");
  auto profile = std::make_shared<SessionProfile>(crypto::Ed25519KeyPair::generate(), storage_key_);
  const core::Bytes new_key = crypto::random_bytes(32);
  FileChunkEvaluation evaluation{};
  {
    KeyChangeThread change(profile->key_gate(), [&] {
      // The change's commit moves the sealed columns to the new key, then installs it.
      auto sealed = crypto::encrypt_field(new_key, core::base64_encode(file_key_));
      ASSERT_TRUE(sealed.has_value());
      exec("UPDATE message_attachments SET file_key_b64_encrypted = '" + *sealed + "'");
      profile->set_storage_key(new_key);
    });
    evaluation = evaluate_file_chunk_request(dir_, profile.get(), sender_peer_.to_string(),
                                             chunk(0), clock_);
    change.join();
    EXPECT_TRUE(change.saw_a_waiter());
  }
  EXPECT_EQ(said(evaluation), "received/");
  std::ifstream in(dir_ / "attachments" / "tid" / "chunks" / "0.chunk", std::ios::binary);
  const core::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto opened = crypto::decrypt_blob_bytes(new_key, file);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, core::Bytes(content_.begin(), content_.begin() + kChunk));
  EXPECT_FALSE(crypto::decrypt_blob_bytes(storage_key_, file).has_value());
}

TEST_F(FileChunkHandler, AcceptedChunksAreStoredInOrderAndTheFileAssembles) {
  EXPECT_EQ(said(offer(chunk(0))), "retry_later/awaiting_accept");
  exec("UPDATE message_attachments SET receiver_decision = 'accepted'");
  // The same chunk is taken once the user accepted.
  auto first = offer(chunk(0));
  EXPECT_EQ(said(first), "received/");
  ASSERT_TRUE(first.stored.has_value());
  ASSERT_TRUE(first.stored->attachment.has_value());
  EXPECT_EQ(first.stored->attachment->bytes_transferred, kChunk);
  for (std::int64_t i = 1; i < 3; ++i) {
    EXPECT_EQ(said(offer(chunk(i))), "received/");
  }
  // Chunks 0 to 2 stored: an offer of 4 rewinds the sender to 3, and a repeat is received again.
  EXPECT_EQ(said(offer(chunk(4))), "retry_later/resume_from:3");
  EXPECT_EQ(said(offer(chunk(1))), "received/");
  // A pause on this side answers even a chunk already stored with "paused".
  exec("UPDATE message_attachments SET receiver_paused = 1");
  EXPECT_EQ(said(offer(chunk(1))), "retry_later/paused");
  exec("UPDATE message_attachments SET receiver_paused = 0");
  // A chunk whose content was changed on the way is refused for good, and nothing is stored.
  auto forged = chunk(3);
  forged.chunk_sha256_b64 = b64_sha(core::Bytes(10, 1));
  EXPECT_EQ(offer(forged).response.status, "rejected");
  EXPECT_EQ(said(offer(chunk(4))), "retry_later/resume_from:3");
  EXPECT_EQ(said(offer(chunk(3))), "received/");
  auto last = offer(chunk(4));
  EXPECT_EQ(said(last), "received/");
  ASSERT_TRUE(last.stored && last.stored->attachment);
  EXPECT_EQ(last.stored->attachment->status, "available");
  EXPECT_EQ(last.stored->attachment->sha256_b64, b64_sha(content_));
  // No chunk file stays once the file is whole.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "attachments" / "tid" / "chunks"));
}

// The whole way of inbound chunks through the node: each request event is opened on the pool and
// stored on the ordered line, side by side with the chunks behind it. What reaches the store, and
// in which order, shows in the progress events the stored chunks raise.
class FileChunkEvents : public HandlerFixture {
 protected:
  static constexpr std::int64_t kCount = 8;

  FileChunkEvents() : file_key_(crypto::random_bytes(32)), content_(pattern(kCount * kChunk)) {
    add_contact("sender", sender_peer_);
    seed_inbound_attachment([this](const std::string& sql) { exec(sql); }, profile_->storage_key(),
                            file_key_, content_, "accepted");
  }

  core::Bytes chunk_bytes(std::int64_t index, bool damaged = false) const {
    const auto begin = static_cast<std::size_t>(index * kChunk);
    const core::ByteView plain(content_.data() + begin, static_cast<std::size_t>(kChunk));
    auto parts = crypto::encrypt_field_parts(file_key_, plain);
    records::FileChunkRequest request;
    request.protocol_version = "halvo-p2pmsg/1.3";
    request.message_id = "m";
    request.transfer_id = "tid";
    request.chunk_index = index;
    request.chunk_count = kCount;
    request.total_size = static_cast<std::int64_t>(content_.size());
    request.nonce_b64 = parts->nonce;
    request.ciphertext_b64 = parts->ciphertext;
    // A damaged chunk carries the hash of other bytes: it opens, but is not the chunk.
    request.chunk_sha256_b64 = damaged ? b64_sha(core::Bytes(kChunk, 1)) : b64_sha(plain);
    request.created_at = "2026-03-01T10:00:00+00:00";
    core::Bytes out;
    request.serialize_cbor(out);
    return out;
  }

  // Hands the node one request event, as the swarm does, and returns once the handler has.
  void arrive(core::Bytes bytes) {
    ++next_request_;
    libp2p::RequestResponseEvent event{
        0, "file_transfer", sender_peer_, std::nullopt,
        libp2p::RequestResponseEvent::Request{next_request_, "/halvo/file-transfer/1.0.0",
                                              std::move(bytes),
                                              libp2p::ResponseChannel{0, next_request_}}};
    (void)run<int>([this, event = std::move(event)]() mutable -> Task<int> {
      auto handling = handle_file_chunk_event(*ctx_, std::move(event));
      co_await std::move(handling);
      co_return 0;
    });
  }

  // Runs the node until every chunk handed over so far has had its turn on the line, `waiting`
  // of them wait there for their predecessors (none by default), and every answer has been given
  // on the node's strand. The line is asked on its own strand, where it lives; a chunk's events
  // are raised and its answer posted to the node before the chunk's task leaves that strand.
  void settle(std::size_t waiting = 0) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      std::atomic<bool> asked{false};
      std::atomic<bool> idle{false};
      boost::asio::post(*state_->file_chunks.store_order, [&] {
        const auto& arrivals = *state_->file_chunks.arrivals;
        idle =
            arrivals.serving() == next_request_ && arrivals.waiting_for_predecessors() == waiting;
        asked = true;
      });
      while (!asked) {
        if (io_.stopped())
          io_.restart();
        io_.run_for(std::chrono::microseconds(200));
      }
      if (idle) {
        io_.restart();
        io_.poll();
        return;
      }
    }
    ADD_FAILURE() << "the chunks did not all have their turn";
  }

  std::int64_t stored() {
    return std::stoll(scalar_text("SELECT COUNT(*) FROM attachment_chunks"));
  }
  std::string status() { return scalar_text("SELECT status FROM message_attachments"); }
  std::string scalar_text(const std::string& sql) {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto statement = db->prepare("SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(statement.has_value());
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql;
    auto text = statement->column_optional_text(0);
    return text && *text ? **text : "<null>";
  }

  // The bytes transferred that each progress event told, in the order they were raised.
  std::vector<std::int64_t> progress() const {
    std::vector<std::int64_t> out;
    for (const auto& [name, payload] : ui_) {
      const auto at = payload.find("\"bytesTransferred\":");
      if (name == "attachment-transfer-changed" && at != std::string::npos) {
        out.push_back(std::stoll(payload.substr(at + 19)));
      }
    }
    return out;
  }

  PeerId sender_peer_ = test_peer(7);
  core::Bytes file_key_;
  core::Bytes content_;
  std::uint64_t next_request_ = 0;
};

TEST_F(FileChunkEvents, ChunksAreStoredInIndexOrderWhateverTheyMeetOnTheWay) {
  struct Step {
    std::int64_t index;
    bool damaged = false;
    bool lock_before = false;    // the profile locks (its running assemblies dropped) first
    bool unlock_before = false;  // and unlocks again
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto in_order = [](std::int64_t from, std::int64_t to) {
    std::vector<Step> out;
    for (std::int64_t i = from; i < to; ++i) {
      out.push_back(Step{i});
    }
    return out;
  };
  const auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"in order", in_order(0, kCount)},
      {"neighbours swapped on the way", {{0}, {2}, {1}, {3}, {5}, {4}, {7}, {6}}},
      {"a damaged chunk is refused and its good copy taken",
       join(join(in_order(0, 3), {{3, true}}), in_order(3, kCount))},
      {"a repeat of a stored chunk changes nothing",
       join(in_order(0, 4), join({{2}, {1}}, in_order(4, kCount)))},
      {"a lock mid-transfer refuses chunks until the unlock",
       join(join(in_order(0, 3), {{3, false, true}, {4}}),
            join({{3, false, false, true}}, in_order(4, kCount)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM attachment_chunks");
    exec(
        "UPDATE message_attachments SET status = 'pending', bytes_transferred = 0, "
        "local_rel_path = NULL");
    std::filesystem::remove_all(dir_ / "attachments");
    ui_.clear();
    profile_->locked_ = false;
    // A node of its own for each case: the line remembers where the transfer stood.
    make_context(profile_);
    next_request_ = 0;
    for (const Step& step : c.steps) {
      if (step.lock_before || step.unlock_before) {
        settle();
        profile_->locked_ = step.lock_before;
        if (step.lock_before) {
          storage::drop_running_assemblies();
        }
      }
      arrive(chunk_bytes(step.index, step.damaged));
    }
    settle();
    EXPECT_EQ(status(), "available");
    EXPECT_EQ(scalar_text("SELECT bytes_transferred FROM message_attachments"),
              std::to_string(kCount * kChunk));
    // An event for each store step (one chunk, or a run of chunks that waited on the line side
    // by side), each telling more bytes than the one before, the last all of them: the chunks
    // went into the store one after another in index order, and none twice.
    std::vector<std::int64_t> told = progress();
    // A repeat of a stored chunk raises the view as it stands again.
    told.erase(std::unique(told.begin(), told.end()), told.end());
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(told.back(), kCount * kChunk);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "attachments" / "tid" / "chunks"));
  }
}

// Chunks that came before their predecessor wait for it; the step that stores the predecessor
// takes them along in its run (one transaction, one event) instead of each storing itself alone
// once woken, one step after another: a flight's chunks often finish arriving out of order.
TEST_F(FileChunkEvents, ChunksWaitingForTheirPredecessorJoinItsRun) {
  make_context(profile_);
  arrive(chunk_bytes(0));
  settle();
  ui_.clear();
  for (std::int64_t i = 2; i < kCount; ++i) {
    arrive(chunk_bytes(i));
  }
  settle(kCount - 2);
  EXPECT_TRUE(progress().empty());  // nothing stored past the gap
  arrive(chunk_bytes(1));
  settle();
  EXPECT_EQ(status(), "available");
  EXPECT_EQ(progress(), std::vector<std::int64_t>{kCount * kChunk});
}

}  // namespace
}  // namespace halvo::p2p::testing
