/*
 * Tests the media scheme without a profile store, from its parsing helpers up to the hand-off to a
 * thread pool. Range and origin headers are checked in tables, and a fixture with a ten-byte
 * attachment checks the status, body and headers of whole responses. The remaining tests cover the
 * bounded request totals, the attachment tag and the promise that each request is answered, even
 * when the pool has stopped.
 */
#include "app/media_scheme.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <optional>

namespace halvo::app {
namespace {

using Kind = MediaByteRange::Kind;

TEST(MediaRangeTest, OneByteRangePerRequestEverythingElseMalformed) {
  struct Row {
    std::optional<std::string_view> header;
    MediaByteRange expected;
  };
  // The values are kind, first, last and length, so "bytes=-500" is {Suffix, 0, 0, 500}. No header
  // at all means None, but an empty one is malformed. 18446744073709551615 is the largest 64-bit
  // number; one more has to be refused, not wrapped to 0. The file's size plays no part here, so a
  // range past the end still parses.
  const Row rows[] = {
      {std::nullopt, {Kind::None}},
      {"bytes=0-", {Kind::From, 0}},
      {"bytes=10-19", {Kind::Closed, 10, 19}},
      {" BYTES = 5 - 5 ", {Kind::Closed, 5, 5}},
      {"bytes=-500", {Kind::Suffix, 0, 0, 500}},
      {"bytes=18446744073709551615-", {Kind::From, 18446744073709551615ull}},
      {"", {Kind::Malformed}},
      {"bytes", {Kind::Malformed}},
      {"items=0-1", {Kind::Malformed}},
      {"bytes=0-1,5-6", {Kind::Malformed}},
      {"bytes=5", {Kind::Malformed}},
      {"bytes=-", {Kind::Malformed}},
      {"bytes=9-3", {Kind::Malformed}},
      {"bytes=a-3", {Kind::Malformed}},
      {"bytes=+1-3", {Kind::Malformed}},
      {"bytes=18446744073709551616-", {Kind::Malformed}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_media_range(row.header), row.expected) << row.header.value_or("(none)");
  }
}

TEST(MediaOriginTest, LabelsOwnDevelopmentAbsentAndOther) {
  std::vector<std::string> app = {"halvo://localhost"};
  struct Row {
    std::optional<std::string_view> origin;
    OriginLabel label;
  };
  // Surrounding blanks are ignored and a blank header counts as absent. Development needs plain
  // http, a local host and a port: without the port, or with https, the label is Other. The text
  // "null", which browsers send for an opaque origin, is also Other and not Absent.
  const Row rows[] = {
      {std::nullopt, OriginLabel::Absent},
      {"", OriginLabel::Absent},
      {" \t", OriginLabel::Absent},
      {"halvo://localhost", OriginLabel::App},
      {" halvo://localhost ", OriginLabel::App},
      {"http://localhost:1420", OriginLabel::Development},
      {"http://127.0.0.1:5173", OriginLabel::Development},
      {"http://localhost", OriginLabel::Other},
      {"http://localhost:", OriginLabel::Other},
      {"https://localhost:1420", OriginLabel::Other},
      {"https://evil.example", OriginLabel::Other},
      {"null", OriginLabel::Other},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(classify_origin(row.origin, app), row.label) << row.origin.value_or("(none)");
  }
}

// A store of one 10-byte attachment "a1" that serves the span the range asks for.
class MediaSchemeTest : public ::testing::Test {
 protected:
  MediaSchemeTest() {
    context_.app_origins = {"halvo://localhost"};
    context_.unlocked = [this] { return unlocked_; };
    // Takes the place of the profile store: it picks the bytes for a parsed range or returns the
    // error that the handler has to turn into a status.
    context_.media_file_for_playback =
        [this](const std::string& id, const MediaByteRange& range) -> core::Result<MediaPlayback> {
      // Recorded before any check, so a test can see the id as the handler decoded it.
      seen_id_ = id;
      if (id == "broken") {
        // A failure other than a missing attachment; the table expects 500 for it and 404 for
        // MessageNotFound.
        return core::fail(core::AppError(core::AppErrorKind::MessageDecryptionFailed));
      }
      if (id != "a1" && id != "id with space") {
        return core::fail(core::AppError(core::AppErrorKind::MessageNotFound));
      }
      const std::string data = "0123456789";
      std::uint64_t first = 0;
      std::uint64_t end = data.size();
      switch (range.kind) {
        case Kind::None:
          break;
        case Kind::From:
          first = range.first;
          break;
        case Kind::Closed:
          first = range.first;
          // Turns the inclusive last byte into an exclusive end and cuts it at the file's size:
          // 2-4 gives 2 to 5, so "234", and 8-50 would give 8 to 10.
          end = std::min<std::uint64_t>(range.last + 1, data.size());
          break;
        case Kind::Suffix:
          // A suffix longer than the file means all of it: length 3 starts at 7, length 500 at 0.
          first = data.size() - std::min<std::uint64_t>(range.length, data.size());
          break;
        case Kind::Malformed:
          return MediaPlayback(MediaUnsatisfiable{data.size()});
      }
      // Covers a start past the end, such as 50, and a suffix of length 0, which would start at
      // 10.
      if (first >= data.size()) {
        return MediaPlayback(MediaUnsatisfiable{data.size()});
      }
      return MediaPlayback(
          MediaSpan{data.substr(first, end - first), "video/mp4", data.size(), first});
    };
  }

  // The origin defaults to the app's own; passing {} instead stands for a request with no origin
  // header.
  shell::SchemeResponse get(std::string_view uri, std::optional<std::string_view> range = {},
                            std::optional<std::string_view> origin = "halvo://localhost") {
    return media_scheme_handler(context_, totals_, uri, range, origin);
  }

  static std::string header(const shell::SchemeResponse& r, std::string_view name) {
    for (const auto& [key, value] : r.headers) {
      if (key == name) {
        return value;
      }
    }
    return "(absent)";
  }

  MediaContext context_;
  MediaRequestTotals totals_;
  bool unlocked_ = true;
  std::string seen_id_;
};

TEST_F(MediaSchemeTest, StatusTable) {
  struct Row {
    std::string name;
    std::string uri;
    std::optional<std::string_view> range;
    std::optional<std::string_view> origin;
    bool unlocked;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  // An absent origin is served, while a foreign one gets the same 403 as a locked profile.
  // Content-Range is expected with 206 and 416 alone. A malformed range on an existing attachment
  // gives 416, not a reply with the whole file. Paths other than /attachment/ with a single valid
  // id give 404.
  const std::vector<Row> rows = {
      {"whole file",
       "halvo-media://localhost/attachment/a1",
       {},
       "halvo://localhost",
       true,
       200,
       "0123456789",
       "(absent)"},
      {"pseudo-host form",
       "http://halvo-media.localhost/attachment/a1",
       {},
       {},
       true,
       200,
       "0123456789",
       "(absent)"},
      {"open range",
       "halvo-media://localhost/attachment/a1",
       "bytes=0-",
       {},
       true,
       206,
       "0123456789",
       "bytes 0-9/10"},
      {"closed range",
       "halvo-media://localhost/attachment/a1",
       "bytes=2-4",
       {},
       true,
       206,
       "234",
       "bytes 2-4/10"},
      {"suffix range",
       "halvo-media://localhost/attachment/a1",
       "bytes=-3",
       {},
       true,
       206,
       "789",
       "bytes 7-9/10"},
      {"encoded id",
       "halvo-media://localhost/attachment/id%20with%20space",
       {},
       {},
       true,
       200,
       "0123456789",
       "(absent)"},
      {"beyond the end",
       "halvo-media://localhost/attachment/a1",
       "bytes=50-",
       {},
       true,
       416,
       "",
       "bytes */10"},
      {"two ranges",
       "halvo-media://localhost/attachment/a1",
       "bytes=0-1,4-5",
       {},
       true,
       416,
       "",
       "bytes */10"},
      {"empty range header",
       "halvo-media://localhost/attachment/a1",
       "",
       {},
       true,
       416,
       "",
       "bytes */10"},
      {"locked", "halvo-media://localhost/attachment/a1", {}, {}, false, 403, "", "(absent)"},
      {"foreign origin",
       "halvo-media://localhost/attachment/a1",
       {},
       "https://evil.example",
       true,
       403,
       "",
       "(absent)"},
      {"unknown attachment",
       "halvo-media://localhost/attachment/zz",
       {},
       {},
       true,
       404,
       "",
       "(absent)"},
      {"decryption failure",
       "halvo-media://localhost/attachment/broken",
       {},
       {},
       true,
       500,
       "",
       "(absent)"},
      {"third segment",
       "halvo-media://localhost/attachment/a1/x",
       {},
       {},
       true,
       404,
       "",
       "(absent)"},
      {"other first segment",
       "halvo-media://localhost/avatar/a1",
       {},
       {},
       true,
       404,
       "",
       "(absent)"},
      {"invalid UTF-8 id",
       "halvo-media://localhost/attachment/%ff",
       {},
       {},
       true,
       404,
       "",
       "(absent)"},
  };
  for (const Row& row : rows) {
    // All rows share one fixture, so the lock is set for each row and the locked one does not
    // affect those after it.
    unlocked_ = row.unlocked;
    shell::SchemeResponse r = get(row.uri, row.range, row.origin);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
    EXPECT_EQ(header(r, "Content-Range"), row.content_range) << row.name;
    EXPECT_EQ(header(r, "Cache-Control"), "no-store") << row.name;
    // Errors carry a length too, "0" for their empty body.
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(row.body.size())) << row.name;
  }
}

TEST_F(MediaSchemeTest, SuccessHeadersInOrderAndIdDecoded) {
  shell::SchemeResponse r =
      get("halvo-media://localhost/attachment/id%20with%20space?PURPOSE=POSTER", "bytes=1-2");
  // Fatal, since the header list below only makes sense for a partial answer.
  ASSERT_EQ(r.status, 206u);
  // The id arrives percent-decoded and without the query string.
  EXPECT_EQ(seen_id_, "id with space");
  // Compared as a list, so the order of the headers counts as well as their values.
  shell::HeaderList expected = {{"Content-Type", "video/mp4"},
                                {"Accept-Ranges", "bytes"},
                                {"Content-Length", "2"},
                                {"Cache-Control", "no-store"},
                                {"Content-Range", "bytes 1-2/10"}};
  EXPECT_EQ(r.headers, expected);
}

TEST(MediaTotalsTest, BoundedTo256TagsAndSaturating) {
  MediaRequestTotals totals;
  // Fills the totals to their limit of 256 tags, each with one request.
  for (int i = 0; i < 256; ++i) {
    totals.add("tag" + std::to_string(i), 1, 1);
  }
  EXPECT_EQ(totals.size(), 256u);
  // One request from the loop and this one make 2, even though the totals are full.
  EXPECT_EQ(totals.add("tag0", 5, 0).requests, 2u);  // a known tag never resets
  EXPECT_EQ(totals.size(), 256u);
  // An unknown tag on full totals clears them all, so just this one is left.
  totals.add("new", 1, 1);  // the 257th tag starts afresh
  EXPECT_EQ(totals.size(), 1u);
  // The tag already holds 1 byte and 1 ms, so a plain addition would wrap to 0; the sums stay at
  // the maximum instead.
  auto big = totals.add("new", UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(big.bytes, UINT64_MAX);
  EXPECT_EQ(big.decrypt_millis, UINT64_MAX);
  EXPECT_EQ(big.requests, 2u);
}

// Four bytes give eight lower-case hex digits.
TEST(MediaTagTest, FirstFourBytesOfTheDigestInHex) {
  // SHA-256("abc") = ba7816bf...
  EXPECT_EQ(attachment_tag("abc"), "ba7816bf");
}

TEST(MediaHandOffTest, HeadersWithControlBytesCountAsAbsentAndEachRequestIsAnswered) {
  shell::HeaderList headers = {{"range", "bytes=0-1\xff"}, {"origin", "halvo://localhost\t"}};
  // One byte outside printable ASCII drops the whole value and not just that byte; a tab is let
  // through, but a line feed is not.
  EXPECT_EQ(printable_header(headers, "range"), std::nullopt);
  EXPECT_EQ(printable_header(headers, "origin"), "halvo://localhost\t");
  shell::HeaderList lf = {{"origin", "a\nb"}};
  EXPECT_EQ(printable_header(lf, "origin"), std::nullopt);

  auto context = std::make_shared<MediaContext>();
  // Only this callback is set. The locked answer has to come before media_file_for_playback is
  // needed, as calling an empty std::function throws.
  context->unlocked = [] { return false; };
  boost::asio::thread_pool pool(2);
  auto handler = media_scheme_hand_off(context, std::make_shared<MediaRequestTotals>(), pool);
  struct Answer {
    unsigned status;
    bool on_pool;
  };
  std::vector<std::future<Answer>> answers;
  // Eight requests for two threads, so some may have to wait in the queue.
  for (int i = 0; i < 8; ++i) {
    // A promise can't be copied; the shared pointer lets the callback be copied and keeps the
    // promise alive until the answer comes on another thread.
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    handler(
        shell::SchemeRequest{"GET", "halvo-media://localhost/attachment/x", {}},
        shell::SchemeResponder([promise, executor = pool.get_executor()](shell::SchemeResponse r) {
          // running_in_this_thread is true only on a thread of this pool, so the flag shows where
          // the answer was made.
          promise->set_value({r.status, executor.running_in_this_thread()});
        }));
  }
  for (auto& answer : answers) {
    // Blocks until this request is answered, so a request that never gets an answer would hang the
    // test here.
    Answer got = answer.get();
    EXPECT_EQ(got.status, 403u);
    EXPECT_TRUE(got.on_pool) << "answered on a thread of its own";
  }
}

TEST(MediaHandOffTest, ARequestStillQueuedWhenThePoolGoesIsAnswered500) {
  auto context = std::make_shared<MediaContext>();
  context->unlocked = [] { return true; };
  // Declared outside the block because the responder writes to it, possibly as late as the pool's
  // destruction. It stays empty if no answer comes.
  std::optional<unsigned> status;
  {
    boost::asio::thread_pool pool(1);
    pool.stop();  // nothing queued from here on runs
    auto handler = media_scheme_hand_off(context, std::make_shared<MediaRequestTotals>(), pool);
    handler(shell::SchemeRequest{"GET", "halvo-media://localhost/attachment/x", {}},
            shell::SchemeResponder([&status](shell::SchemeResponse r) { status = r.status; }));
    // Joining a stopped pool does not run what is queued; that work is discarded at the latest
    // when the pool is destroyed at the end of the block.
    pool.join();
  }
  // Checked after the block, so an answer given while the pool is being destroyed counts too.
  EXPECT_EQ(status, 500u);
}

}  // namespace
}  // namespace halvo::app
