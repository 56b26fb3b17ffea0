// The sender's attachment stream over a real profile store and a scripted node: which chunks go
// out, with which lease, how many are in flight at once, how each kind of answer ends it (and
// what it leaves as the resume point), and the row's state afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/cbor_reader.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "p2p/delivery/attachment_stream.h"
#include "p2p/delivery/attachment_stream_tasks.h"
#include "p2p/node_fixture.h"
#include "records/envelope_json.h"
#include "storage/attachment_files.h"
#include "storage/db.h"
#include "storage/message_insert.h"

namespace halvo::p2p::testing {
namespace {

using Answer = core::Result<FileChunkSent>;

core::Bytes pattern(std::size_t size) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(i * 13 + 5);
  }
  return out;
}

std::string envelope_text() {
  records::MessageEnvelope envelope;
  envelope.message_id = "msg-1";
  envelope.chat_id = "chat-1";
  envelope.sender_public_key = "own";
  envelope.recipient_public_key = "peer";
  envelope.ciphertext = "Y2lwaGVy";
  envelope.nonce = "bm9uY2U=";
  envelope.signature = "c2ln";
  envelope.created_at = "2026-03-01T10:00:00+00:00";
  envelope.ephemeral_public_key = "ZXBo";
  return records::message_envelope_to_json(envelope);
}

FileChunkRouteLease lease_of(std::uint64_t epoch, std::uint8_t route = kChunkRouteLiveP2p) {
  return FileChunkRouteLease{epoch, route, std::nullopt};
}

Answer answer(const SendFileChunkRequest& sent, std::string status,
              std::optional<std::string> reason = std::nullopt,
              FileChunkRouteLease lease = lease_of(3)) {
  records::FileChunkResponse response{sent.request.message_id, sent.request.transfer_id,
                                      sent.request.chunk_index, std::move(status),
                                      std::move(reason)};
  return FileChunkSent{std::move(response), lease};
}

using ChunkScript = std::function<std::optional<Answer>(const SendFileChunkRequest&)>;

// A receiver that takes chunks only in order, and that once looks at chunk 5 while chunk 4 is
// still being stored; what it stored goes into `stored`.
ChunkScript racing_in_order_receiver(std::set<std::int64_t>& stored) {
  return [&stored, raced = false](const SendFileChunkRequest& s) mutable -> std::optional<Answer> {
    const std::int64_t index = s.request.chunk_index;
    const bool gap = index > 0 && !stored.contains(index - 1);
    if ((index == 5 && !raced) || gap) {
      raced = raced || index == 5;
      return answer(s, "retry_later", "resume_from:" + std::to_string(index - 1));
    }
    stored.insert(index);
    return answer(s, "received");
  };
}

class AttachmentStream : public ProfileStore {
 protected:
  // A stored outbound attachment of `size` bytes in chunks of `chunk_size`, accepted by the
  // receiver, with its pending outbox row.
  void store_attachment(std::size_t size, std::int64_t chunk_size) {
    exec(
        "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES "
        "('chat-1', 'direct', 't0', 't0')");
    const core::Bytes content = pattern(size);
    auto manifest = storage::attachment_manifest_from_bytes(
        "clip.mp4", "video/mp4", content, core::base64_encode(crypto::random_bytes(32)),
        chunk_size);
    ASSERT_TRUE(manifest.has_value());
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db.has_value());
    auto view = storage::insert_outbound_attachment_message(
        *db, dir_, key_, "chat-1", "own", std::string("peer"), "caption", envelope_text(),
        std::nullopt, *manifest, storage::AttachmentBytes{content}, clock_);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    exec("UPDATE message_attachments SET receiver_decision = 'accepted'");
    job_.message_id = view->message_id;
    job_.chat_id = "chat-1";
    job_.recipient_peer = test_peer(5);
    job_.created_at = "2026-03-01T10:00:00+00:00";
    job_.row_id = scalar("SELECT id FROM outbox");
  }

  std::string scalar(const std::string& sql) {
    auto db = storage::open_db(dir_);
    auto statement = db->prepare("SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(statement.has_value());
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    auto text = statement->column_optional_text(0);
    return text && *text ? **text : "<null>";
  }

  // Runs the stream to its end; `script` answers each posted chunk (none: no answer comes).
  StreamEnd run(ChunkScript script, bool closed = false) {
    ChunkStreamInputs in;
    in.profile_dir = dir_;
    in.clock = &clock_;
    in.blocking_pool = pool_;
    in.ui_events = [this](std::string_view event, std::string payload) {
      events_.emplace_back(event, std::move(payload));
    };
    in.links.post = [&, closed](SendFileChunkRequest command) {
      if (closed) {
        return false;
      }
      sent_.push_back(command.request.chunk_index);
      leases_.push_back(command.lease);
      if (deferred_) {
        held_.push_back(std::move(command));
        most_in_flight_ = std::max(most_in_flight_, held_.size());
        return true;
      }
      if (auto reply = script(command)) {
        (void)command.reply.send(std::move(*reply));
      }
      return true;
    };
    in.links.wait.clock = &clock_;
    boost::asio::io_context io;
    std::optional<StreamEnd> end;
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto streaming = stream_attachment_chunks(in, job_, key_);
          end = co_await std::move(streaming);
          finish_attachment_stream(in, job_, *end);
        },
        boost::asio::detached);
    if (deferred_) {
      // The receiver answers the oldest chunk in flight once a millisecond; the stream posts what
      // its window allows in between.
      boost::asio::co_spawn(
          io,
          [&]() -> Task<void> {
            boost::asio::steady_timer tick(io);
            while (!end) {
              if (!held_.empty()) {
                SendFileChunkRequest command = std::move(held_.front());
                held_.pop_front();
                sent_before_answer_.push_back(sent_.size());
                if (auto reply = script(command)) {
                  (void)command.reply.send(std::move(*reply));
                }
              }
              tick.expires_after(std::chrono::milliseconds(1));
              co_await tick.async_wait(boost::asio::use_awaitable);
            }
          },
          boost::asio::detached);
    }
    io.run();
    EXPECT_TRUE(end.has_value());
    return end.value_or(StreamEnd::PausedTransport);
  }

  core::Bytes key_ = crypto::random_bytes(32);
  OutboxJob job_{.recipient_peer = test_peer(5)};
  std::vector<std::int64_t> sent_;
  std::vector<std::optional<FileChunkRouteLease>> leases_;
  std::vector<std::pair<std::string, std::string>> events_;
  // Deferred answers: the chunks posted and not answered yet, the most of them at once, and the
  // number of chunks posted when each answer was given.
  bool deferred_ = false;
  boost::asio::thread_pool* pool_ = nullptr;  // none: store and file work runs inline
  std::deque<SendFileChunkRequest> held_;
  std::size_t most_in_flight_ = 0;
  std::vector<std::size_t> sent_before_answer_;
};

std::vector<std::int64_t> up_to(std::int64_t count) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < count; ++i) {
    out.push_back(i);
  }
  return out;
}

TEST_F(AttachmentStream, KeepsABoundedFlightOfChunksAfterTheFirst) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int64_t chunk_size;
    std::size_t most;
  };
  const Case cases[] = {
      {"small chunks: the count bounds the flight", 40 * 1000, 1000, kChunksInFlight},
      // Each chunk is about 1.4 MB on the wire: the sixth fills the volume.
      {"large chunks: the volume bounds the flight", 12 * 1048576, 1048576, 6},
  };
  deferred_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "DELETE FROM outbox; DELETE FROM message_attachments; DELETE FROM messages; "
        "DELETE FROM chats");
    store_attachment(c.size, c.chunk_size);
    sent_.clear();
    most_in_flight_ = 0;
    sent_before_answer_.clear();
    const auto count = static_cast<std::int64_t>(c.size / static_cast<std::size_t>(c.chunk_size));
    EXPECT_EQ(run([](const auto& s) { return answer(s, "received"); }), StreamEnd::Finished);
    EXPECT_EQ(sent_, up_to(count));
    EXPECT_EQ(most_in_flight_, c.most);
    // The first chunk was alone when it was answered: the others need its lease.
    ASSERT_FALSE(sent_before_answer_.empty());
    EXPECT_EQ(sent_before_answer_.front(), 1u);
    EXPECT_EQ(scalar("SELECT chunks_acked FROM message_attachments"), std::to_string(count));
    EXPECT_EQ(scalar("SELECT status FROM outbox"), "delivered");
  }
}

TEST_F(AttachmentStream, APausePostsNothingMore) {
  store_attachment(30 * 1000, 1000);
  deferred_ = true;
  std::size_t sent_at_pause = 0;
  const auto end = run([&](const SendFileChunkRequest& s) {
    if (s.request.chunk_index == 10) {
      sent_at_pause = sent_.size();
      return answer(s, "retry_later", "paused");
    }
    return answer(s, "received");
  });
  EXPECT_EQ(end, StreamEnd::PausedTransport);
  EXPECT_EQ(sent_.size(), sent_at_pause);
  EXPECT_LT(sent_.back(), 10 + static_cast<std::int64_t>(kChunksInFlight));
  // The resume point covers the chunks before the pause, not those still in flight.
  EXPECT_EQ(scalar("SELECT chunks_acked FROM message_attachments"), "10");
}

TEST_F(AttachmentStream, AChunkSeenBeforeItsPredecessorWasStoredGoesAgain) {
  store_attachment(12 * 1000, 1000);
  deferred_ = true;
  std::set<std::int64_t> stored;
  const auto end = run(racing_in_order_receiver(stored));
  EXPECT_EQ(end, StreamEnd::Finished);
  EXPECT_EQ(stored.size(), 12u);
  EXPECT_EQ(std::count(sent_.begin(), sent_.end(), 5), 2);
  EXPECT_EQ(scalar("SELECT chunks_acked FROM message_attachments"), "12");
  EXPECT_EQ(scalar("SELECT status FROM outbox"), "delivered");
}

// With a pool the next chunks are read ahead side by side; a flight that starts again from an
// earlier chunk drops them. Every chunk posted must still carry its own index's content.
TEST_F(AttachmentStream, ChunksReadAheadOnThePoolEachCarryTheirOwnContent) {
  // More chunks than a flight holds, so that reads ahead are under way when it starts again.
  constexpr std::int64_t kCount = 40;
  constexpr std::size_t kSize = kCount * 1000;
  store_attachment(kSize, 1000);
  const core::Bytes content = pattern(kSize);
  boost::asio::thread_pool pool(2);
  pool_ = &pool;
  deferred_ = true;
  std::set<std::int64_t> stored;
  auto receive = racing_in_order_receiver(stored);
  std::vector<std::string> wrong;
  const auto end = run([&](const SendFileChunkRequest& s) {
    const std::int64_t index = s.request.chunk_index;
    const auto digest = crypto::sha256(
        core::ByteView(content.data() + static_cast<std::size_t>(index) * 1000, 1000));
    if (s.request.chunk_sha256_b64 != core::base64_encode(core::ByteView(digest.data(), 32))) {
      wrong.push_back(std::to_string(index));
    }
    // What goes on the wire is the encoding made beside the request: it must be that request.
    codec::CborReader reader(s.encoded);
    auto sent = records::FileChunkRequest::deserialize_cbor(reader);
    if (!sent || sent->chunk_index != index || sent->ciphertext_b64 != s.request.ciphertext_b64 ||
        sent->nonce_b64 != s.request.nonce_b64 ||
        sent->chunk_sha256_b64 != s.request.chunk_sha256_b64) {
      wrong.push_back("encoding of " + std::to_string(index));
    }
    return receive(s);
  });
  pool.join();
  EXPECT_EQ(end, StreamEnd::Finished);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kCount));
  EXPECT_TRUE(wrong.empty()) << "chunks with another index's content: " << wrong.size() << ", "
                             << (wrong.empty() ? "" : wrong.front());
  EXPECT_EQ(std::count(sent_.begin(), sent_.end(), 5), 2);
  // Only the flight dropped at chunk 5 goes twice: a chunk read ahead for another index and
  // posted in the place of the one the flight needs would be refused and sent again.
  EXPECT_LE(sent_.size(), static_cast<std::size_t>(kCount) + kChunksInFlight);
  EXPECT_TRUE(std::is_sorted(sent_.end() - (kCount - 5), sent_.end()));
  EXPECT_EQ(scalar("SELECT chunks_acked FROM message_attachments"), std::to_string(kCount));
}

TEST_F(AttachmentStream, ResumesFromTheAcknowledgedChunkOnTheFirstLease) {
  store_attachment(10 * 1000 + 1, 1000);  // 11 chunks
  exec("UPDATE message_attachments SET chunks_acked = 1");
  const auto end = run([](const SendFileChunkRequest& sent) { return answer(sent, "received"); });
  EXPECT_EQ(end, StreamEnd::Finished);
  EXPECT_EQ(sent_, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The first chunk has no lease; every later one carries the lease of the first answer.
  EXPECT_FALSE(leases_.front().has_value());
  for (std::size_t i = 1; i < leases_.size(); ++i) {
    EXPECT_EQ(leases_[i], lease_of(3));
  }
  EXPECT_EQ(scalar("SELECT chunks_acked FROM message_attachments"), "11");
  // Progress at every eighth index and the last, then the row is delivered.
  std::size_t progress = 0;
  for (const auto& [event, payload] : events_) {
    progress += event == "attachment-transfer-changed";
  }
  EXPECT_EQ(progress, 2u);  // indices 8 and 10
  EXPECT_EQ(scalar("SELECT status FROM outbox"), "delivered");
  EXPECT_EQ(scalar("SELECT status FROM messages"), "delivered");
}

TEST_F(AttachmentStream, EachAnswerEndsTheStreamItsWay) {
  struct Case {
    const char* name;
    std::function<std::optional<Answer>(const SendFileChunkRequest&)> reply;
    StreamEnd end;
    std::string acked;       // chunks_acked afterwards
    std::string row_status;  // the outbox row afterwards
  };
  // A transport pause counts an attempt on the retry ladder; a network change makes the row
  // due at once without counting one.
  const auto retries_after = [](StreamEnd end) {
    return end == StreamEnd::PausedTransport ? "1" : "0";
  };
  const auto at_chunk_2 = [](auto then) {
    return [then](const SendFileChunkRequest& sent) -> std::optional<Answer> {
      if (sent.request.chunk_index < 2) {
        return answer(sent, "received");
      }
      return then(sent);
    };
  };
  const Case cases[] = {
      {"rewind to a named chunk",
       at_chunk_2([](const auto& s) { return answer(s, "retry_later", "resume_from:1"); }),
       StreamEnd::PausedTransport, "1", "pending"},
      {"rewind without a number starts over",
       at_chunk_2([](const auto& s) { return answer(s, "retry_later", "resume_from:"); }),
       StreamEnd::PausedTransport, "0", "pending"},
      {"rewind to a negative chunk starts over",
       at_chunk_2([](const auto& s) { return answer(s, "retry_later", "resume_from:-4"); }),
       StreamEnd::PausedTransport, "0", "pending"},
      {"paused by the receiver",
       at_chunk_2([](const auto& s) { return answer(s, "retry_later", "paused"); }),
       StreamEnd::PausedTransport, "2", "pending"},
      {"declined mid-stream",
       at_chunk_2([](const auto& s) { return answer(s, "rejected", "declined"); }),
       StreamEnd::Declined, "2", "delivered"},
      {"another route inside the lease", at_chunk_2([](const auto& s) {
         return answer(s, "received", std::nullopt, lease_of(3, kChunkRouteRealtimeBridge));
       }),
       StreamEnd::PausedTransport, "2", "pending"},
      {"network changed", at_chunk_2([](const auto&) -> std::optional<Answer> {
         return std::unexpected(core::AppError(core::AppErrorKind::NetworkEpochChanged));
       }),
       StreamEnd::PausedEpoch, "2", "pending"},
      {"send failed", at_chunk_2([](const auto&) -> std::optional<Answer> {
         return std::unexpected(core::AppError(core::AppErrorKind::PeerNotReachable));
       }),
       StreamEnd::PausedTransport, "2", "pending"},
      {"no answer", at_chunk_2([](const auto&) -> std::optional<Answer> { return std::nullopt; }),
       StreamEnd::PausedTransport, "2", "pending"},
  };
  store_attachment(5000, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "UPDATE message_attachments SET chunks_acked = 0, receiver_decision = 'accepted', "
        "terminal_reason = NULL; UPDATE outbox SET status = 'pending', retry_count = 0, "
        "next_retry_at = NULL; UPDATE messages SET status = 'sent'");
    sent_.clear();
    EXPECT_EQ(run(c.reply), c.end);
    EXPECT_EQ(sent_.back(), 2);
    EXPECT_EQ(scalar("SELECT chunks_acked FROM message_attachments"), c.acked);
    EXPECT_EQ(scalar("SELECT status FROM outbox"), c.row_status);
    EXPECT_EQ(scalar("SELECT retry_count FROM outbox"), retries_after(c.end));
    // The envelope was accepted: the message reads delivered whatever became of the chunks.
    EXPECT_EQ(scalar("SELECT status FROM messages"), "delivered");
  }
}

// The resume point is not written for every chunk, but it follows the stream as it goes: a
// sender that ends between two writes sends again only the chunks since the last one, not the
// whole file (the stream's ends are checked above to leave it exact).
TEST_F(AttachmentStream, TheResumePointFollowsTheStreamWhileItRuns) {
  constexpr std::int64_t kCount = 120;
  store_attachment(kCount * 1000, 1000);
  boost::asio::thread_pool pool(2);
  pool_ = &pool;
  deferred_ = true;
  std::int64_t most_behind = 0;
  std::int64_t answered = 0;
  const auto end = run([&](const SendFileChunkRequest& s) {
    // Before this answer: every earlier chunk is answered, and all but the flight read.
    const std::int64_t in_store =
        std::stoll(scalar("SELECT chunks_acked FROM message_attachments"));
    most_behind = std::max(most_behind, answered - in_store);
    ++answered;
    return answer(s, "received");
  });
  pool.join();
  EXPECT_EQ(end, StreamEnd::Finished);
  EXPECT_EQ(sent_, up_to(kCount));
  // Behind by the answers not read yet (at most a flight) and by the acknowledged chunks not
  // yet written (fewer than kAckWriteEvery); a point written only at the end would lag by all.
  EXPECT_LE(most_behind, static_cast<std::int64_t>(kChunksInFlight) + kAckWriteEvery);
  EXPECT_EQ(scalar("SELECT chunks_acked FROM message_attachments"), std::to_string(kCount));
}

TEST_F(AttachmentStream, NothingIsSentForATransferThatNeedsNoChunks) {
  store_attachment(3000, 1000);
  for (const char* state : {"receiver_paused = 1", "sender_paused = 1",
                            "receiver_decision = 'declined'", "chunks_acked = 3"}) {
    SCOPED_TRACE(state);
    exec(std::string("UPDATE message_attachments SET receiver_paused = 0, sender_paused = 0, "
                     "receiver_decision = 'accepted', chunks_acked = 0; "
                     "UPDATE message_attachments SET ") +
         state);
    sent_.clear();
    EXPECT_EQ(run([](const auto& s) { return answer(s, "received"); }), StreamEnd::Finished);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(scalar("SELECT status FROM outbox"), "delivered");
  }
  // A node that takes no more commands pauses the stream.
  exec("UPDATE message_attachments SET receiver_decision = 'accepted', chunks_acked = 0");
  EXPECT_EQ(run([](const auto& s) { return answer(s, "received"); }, /*closed=*/true),
            StreamEnd::PausedTransport);
}

// The streams as the outbox worker runs them: a stream whose recipient reconnects while its
// chunks are in flight (the wake of that connection passes over the row, whose stream still runs)
// and that then loses its transport leaves the row due at once, without counting an attempt;
// any other transport pause waits on the retry ladder.
TEST_F(AttachmentStream, ARecipientThatCameBackMidStreamMakesAPausedRowDueAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> back;  // the peer reachable again while chunk 0 is in flight
    std::string retries;
    bool due_now;
  } cases[] = {{"the recipient came back", 5, "0", true},
               {"another peer came back", 6, "1", false},
               {"nobody came back", std::nullopt, "1", false}};
  store_attachment(3000, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "UPDATE message_attachments SET chunks_acked = 0; UPDATE outbox SET status = 'pending', "
        "retry_count = 0, next_retry_at = NULL; UPDATE messages SET status = 'sent'");
    boost::asio::io_context io;
    std::shared_ptr<AttachmentStreamTasks> tasks;
    ChunkStreamInputs in;
    in.profile_dir = dir_;
    in.clock = &clock_;
    in.links.wait.clock = &clock_;
    in.links.post = [&](SendFileChunkRequest command) {
      // The old connection dies with the chunk in flight; the peer's new one is noted first.
      if (c.back)
        tasks->note_peer_reachable(test_peer(*c.back));
      (void)command.reply.send(
          std::unexpected(core::AppError(core::AppErrorKind::PeerNotReachable)));
      return true;
    };
    tasks = std::make_shared<AttachmentStreamTasks>(
        io.get_executor(), std::move(in), [this]() -> std::optional<storage::UnlockedSession> {
          return storage::UnlockedSession{
              "", "", "", "", crypto::Ed25519KeyPair::generate(), crypto::SecretBytes(key_)};
        });
    ASSERT_TRUE(tasks->start(job_));
    io.run();
    EXPECT_FALSE(tasks->active(job_.message_id));
    EXPECT_EQ(scalar("SELECT status FROM outbox"), "pending");
    EXPECT_EQ(scalar("SELECT retry_count FROM outbox"), c.retries);
    EXPECT_EQ(scalar("SELECT next_retry_at <= '" + core::format_rfc3339(clock_.wall_now()) +
                     "' FROM outbox"),
              c.due_now ? "1" : "0");
  }
}

TEST(ChunkRequestSize, IsTheJsonLengthAndFraming) {
  records::FileChunkRequest request{
      "halvo-p2pmsg/1.3",         "msg-\"1\"", "t-1", 7, 9, 2000000, "bm9uY2U=", "", "c2hh",
      "2026-03-01T10:00:00+00:00"};
  // Base64 as the sealed chunk is, and texts JSON must escape, which are measured as written.
  for (const std::string& ciphertext :
       {std::string(), std::string(349528, 'A') + "+/==", std::string("a\"b\\c\n"),
        std::string("\x01\x7f") + std::string(1000, 'z'), std::string("\xc3\xa9t\xc3\xa9"),
        // One character to escape inside a word of eight, or in the tail after the last word.
        std::string(13, 'Q') + "\"" + std::string(10, 'Q'), std::string(16, 'Q') + "\\",
        std::string(7, 'Q') + "\x1f" + std::string(8, 'Q'), std::string(9, 'Q') + "\x7f"}) {
    SCOPED_TRACE(ciphertext.substr(0, 8));
    request.ciphertext_b64 = ciphertext;
    EXPECT_EQ(estimate_chunk_request_size(request), request.serialize_json().size() + 256);
  }
}

TEST(ResumeFrom, ReadsOnlyADecimalIndexThatIsNotNegative) {
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> rows = {
      {"resume_from:12", 12},
      {"resume_from:42", 42},
      {"resume_from:+42", 42},
      {"resume_from:-0", 0},
      {"resume_from:+0", 0},
      {"resume_from:9223372036854775807", 9223372036854775807},
      {"resume_from:-3", std::nullopt},
      {"resume_from:-1", std::nullopt},
      {"resume_from:4x", std::nullopt},
      {"resume_from:1x", std::nullopt},
      {"resume_from:", std::nullopt},
      {"resume_from:+", std::nullopt},
      {"resume_from:-", std::nullopt},
      {"resume_from:+-1", std::nullopt},
      {"resume_from: 1", std::nullopt},
      {"resume_from 42", std::nullopt},
      {"resume_from:9223372036854775808", std::nullopt},
      {"resume_fro", std::nullopt},
      {"paused", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(parse_resume_from(text), expected) << text;
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
