/*
 * Answers a webview request for an attachment with a 200, 206 or 416 response, or an empty 403,
 * 404 or 500. The hand-off copies the two headers it needs and posts the work to the pool, where
 * media_scheme_handler checks path, origin and lock in that order before it reads through the
 * context's reader. A request without a range gets its first window plus a reader for the rest.
 * Requests on different threads share the running totals, which do their own locking.
 */
#include "app/media_scheme.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <limits>

#include "app/data_dir.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "crypto/sha256.h"

namespace halvo::app {

namespace {

const core::Logger kLog{"halvo::app::media"};

// The result is a view into the argument's characters, so it must not outlive them. Text of
// whitespace alone gives an empty view.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Folds only ASCII A to Z, whatever the locale, which is enough for header names and range units.
// Other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Takes decimal digits alone: a sign, a space or empty text gives nullopt. So does a value too
// large for 64 bits, which from_chars reports as out of range: 18446744073709551615 is accepted,
// 18446744073709551616 is not.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Percent-decoding; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end is copied as it stands. For
    // "%41", hi is 4 and lo is 1, which gives 65, the letter A; i then skips the two digits.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Compares with max - b, which cannot wrap, before adding. With a at max - 1 and b at 5 the result
// is max, where a plain sum would wrap to 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string_view label_text(OriginLabel label) {
  switch (label) {
    case OriginLabel::Absent:
      return "absent";
    case OriginLabel::App:
      return "app";
    case OriginLabel::Development:
      return "dev_server";
    case OriginLabel::Other:
      return "other";
  }
  return "other";
}

}  // namespace

// "bytes=0-499" becomes Closed 0 to 499 with both ends included, "bytes=500-" becomes From 500,
// and "bytes=-500" becomes Suffix 500, the last 500 bytes. No header is None, which must stay
// distinct from Malformed: the handler answers None with the whole file and passes Malformed on to
// the reader.
MediaByteRange parse_media_range(std::optional<std::string_view> header) {
  using Kind = MediaByteRange::Kind;
  if (!header) {
    return {};
  }
  MediaByteRange malformed{Kind::Malformed};
  std::string_view value = trim(*header);
  std::size_t eq = value.find('=');
  if (eq == std::string_view::npos || !iequals(trim(value.substr(0, eq)), "bytes")) {
    return malformed;
  }
  std::string_view spec = value.substr(eq + 1);
  // Several ranges would need a multipart answer, which the handler does not build, so one comma
  // makes the whole header malformed.
  if (spec.find(',') != std::string_view::npos) {
    return malformed;
  }
  spec = trim(spec);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) {
    return malformed;
  }
  std::string_view first_text = trim(spec.substr(0, dash));
  std::string_view last_text = trim(spec.substr(dash + 1));
  if (!first_text.empty() && !last_text.empty()) {
    auto first = parse_u64(first_text);
    auto last = parse_u64(last_text);
    // Equal ends are valid and mean one byte: "0-0" is the first byte. The file's size is not
    // known here, so an end beyond it is left for the store to judge.
    if (!first || !last || *last < *first) {
      return malformed;
    }
    return {Kind::Closed, *first, *last, 0};
  }
  if (!first_text.empty()) {
    auto first = parse_u64(first_text);
    return first ? MediaByteRange{Kind::From, *first, 0, 0} : malformed;
  }
  // Without a first position the number is a count from the end of the file. "-0" passes as Suffix
  // 0; a lone "-" has neither number and falls through to malformed.
  if (!last_text.empty()) {
    auto length = parse_u64(last_text);
    return length ? MediaByteRange{Kind::Suffix, 0, 0, *length} : malformed;
  }
  return malformed;
}

OriginLabel classify_origin(std::optional<std::string_view> origin,
                            const std::vector<std::string>& app_origins) {
  if (!origin || trim(*origin).empty()) {
    return OriginLabel::Absent;
  }
  std::string_view value = trim(*origin);
  for (const std::string& app : app_origins) {
    if (value == app) {
      return OriginLabel::App;
    }
  }
  for (std::string_view host : {"http://localhost", "http://127.0.0.1"}) {
    if (value.starts_with(host) && value.size() > host.size() + 1 && value[host.size()] == ':') {
      return OriginLabel::Development;
    }
  }
  return OriginLabel::Other;
}

MediaRequestTotals::Totals MediaRequestTotals::add(const std::string& tag, std::uint64_t bytes,
                                                   std::uint64_t decrypt_millis) {
  std::lock_guard lock(mutex_);
  // A known tag is still updated when the map is full; a new tag arriving at 256 entries empties
  // it first. The 257th tag therefore starts from zero and the earlier sums are lost, which bounds
  // the memory without tracking the age of entries.
  if (totals_.size() > 255 && !totals_.contains(tag)) {
    totals_.clear();
  }
  Totals& t = totals_[tag];
  t.requests = saturating_add(t.requests, 1);
  t.bytes = saturating_add(t.bytes, bytes);
  t.decrypt_millis = saturating_add(t.decrypt_millis, decrypt_millis);
  // Returned as a copy made under the lock, so the caller can log it while other threads go on
  // changing the entry.
  return t;
}

std::size_t MediaRequestTotals::size() const {
  std::lock_guard lock(mutex_);
  return totals_.size();
}

// Two ids whose digests begin with the same four bytes share a tag, and so an entry in the totals.
// That is acceptable for log lines, but the tag cannot serve as a key to the attachment itself.
std::string attachment_tag(std::string_view attachment_id) {
  crypto::Sha256Digest digest = crypto::sha256(core::as_bytes(attachment_id));
  return core::hex_encode(core::ByteView(digest.data(), 4));
}

namespace {

// The bytes [offset, end) of an attachment, read in windows of the store while they are sent.
std::shared_ptr<const shell::SchemeBodyRest> whole_file_rest(const MediaContext& context,
                                                             const std::string& id,
                                                             std::uint64_t offset,
                                                             std::uint64_t end) {
  auto rest = std::make_shared<shell::SchemeBodyRest>();
  rest->offset = offset;
  rest->end = end;
  // Holds its own copies of the reader and the id, because it runs while the response is being
  // sent, after media_scheme_handler has returned and its references may be gone.
  rest->read = [read = context.media_file_for_playback, id, end](
                   std::uint64_t at, std::size_t max) -> core::Result<std::string> {
    // A zero max has to stop here, since at + max - 1 below would name the byte before the window,
    // or wrap when at is 0.
    if (max == 0 || at >= end) {
      return core::fail(core::AppError::internal("media read outside the file"));
    }
    // A closed range includes its last byte: at 1048576 with a max of 65536 asks for 1048576 to
    // 1114111. Near the end the window may reach past the file, so a shorter answer is accepted
    // below, but an empty one is not, as it would move the sending no further.
    const MediaByteRange window{MediaByteRange::Kind::Closed, at, at + max - 1, 0};
    HALVO_TRY_ASSIGN(MediaPlayback media, read(id, window));
    auto* span = std::get_if<MediaSpan>(&media);
    // The file must still be the one the response began with.
    if (span == nullptr || span->first_byte != at || span->total_len != end ||
        span->bytes.empty() || span->bytes.size() > max) {
      return core::fail(core::AppError::internal("the attachment changed while it was sent"));
    }
    return std::move(span->bytes);
  };
  return rest;
}

}  // namespace

shell::SchemeResponse empty_media_response(unsigned status) {
  return {status, {{"Cache-Control", "no-store"}, {"Content-Length", "0"}}, {}};
}

shell::SchemeResponse media_scheme_handler(const MediaContext& context, MediaRequestTotals& totals,
                                           std::string_view uri,
                                           std::optional<std::string_view> range,
                                           std::optional<std::string_view> origin) {
  try {
    // scheme://host/path?query
    std::string_view rest = uri;
    std::string_view host;
    if (std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
      rest.remove_prefix(scheme_end + 3);
      std::size_t slash = rest.find_first_of("/?");
      host = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    std::string_view query;
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path. Splitting
    // comes after decoding, so "%2F" does separate segments: "/attachment/a%2Fb" yields three and
    // ends in 404.
    std::string path = percent_decode(rest.empty() ? std::string_view("/") : rest);
    std::vector<std::string> segments;
    if (!host.empty()) {
      segments.emplace_back(host);
    }
    bool decodable = core::is_valid_utf8(path);
    std::size_t pos = 0;
    while (decodable && pos <= path.size()) {
      std::size_t end = path.find('/', pos);
      if (end == std::string::npos) {
        end = path.size();
      }
      // Empty pieces are skipped, so a leading, doubled or trailing slash does not change the
      // number of segments.
      if (end > pos) {
        segments.push_back(path.substr(pos, end - pos));
      }
      pos = end + 1;
    }
    if (!segments.empty() &&
        (segments.front() == "localhost" || segments.front().ends_with(".localhost"))) {
      segments.erase(segments.begin());
    }
    if (!decodable || segments.size() != 2 || segments[0] != "attachment") {
      log_debug(kLog, "halvo-media: unrecognized path");
      return empty_media_response(404);
    }
    const std::string& id = segments[1];
    std::string tag = attachment_tag(id);

    // The purpose only labels log lines; it has no effect on what is read or returned.
    std::string_view purpose = "playback";
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      if (iequals(query.substr(0, amp), "purpose=poster")) {
        purpose = "poster";
      }
      if (amp == std::string_view::npos) {
        break;
      }
      query.remove_prefix(amp + 1);
    }
    OriginLabel label = classify_origin(origin, context.app_origins);
    std::string_view origin_text = label_text(label);
    if (label == OriginLabel::Other) {
      // Only our own page may read media; a foreign page that reaches the scheme gets nothing.
      log_warn(kLog, "halvo-media: refused a foreign origin",
               {{"attachment", tag}, {"purpose", purpose}});
      return empty_media_response(403);
    }
    // A malformed range is logged but not answered here. It goes on to the reader, whose store
    // reports it as unsatisfiable, and the client gets a 416.
    MediaByteRange parsed = parse_media_range(range);
    if (parsed.kind == MediaByteRange::Kind::Malformed) {
      log_warn(kLog, "halvo-media: malformed or multi-range request",
               {{"attachment", tag}, {"purpose", purpose}, {"origin", origin_text}});
    }
    // A missing function counts as locked. If the profile is locked between this test and the
    // read, the reader fails with an internal error and the answer is 500 instead of 403.
    if (!context.unlocked || !context.unlocked()) {
      return empty_media_response(403);
    }
    // The time covers only the read below, which for a whole file is the first window; the later
    // windows are not added to the totals.
    auto started = std::chrono::steady_clock::now();
    // A request without a range gets the whole file, but it is never read at once: the first
    // window comes now (the store caps an open range at 1 MiB), and the rest piece by piece
    // while the response is sent.
    const bool whole = parsed.kind == MediaByteRange::Kind::None;
    core::Result<MediaPlayback> media = context.media_file_for_playback(
        id, whole ? MediaByteRange{MediaByteRange::Kind::From, 0, 0, 0} : parsed);
    if (!media) {
      return empty_media_response(
          media.error().kind() == core::AppErrorKind::MessageNotFound ? 404 : 500);
    }
    auto decrypt_millis =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    std::string range_text(range.value_or(""));
    if (auto* unsatisfiable = std::get_if<MediaUnsatisfiable>(&*media)) {
      log_debug(kLog, "halvo-media request",
                {{"attachment", tag},
                 {"purpose", purpose},
                 {"origin", origin_text},
                 {"range", range_text},
                 {"status", 416},
                 {"total_len", unsatisfiable->total_len},
                 {"decrypt_millis", decrypt_millis},
                 {"outcome", "response_ready"}});
      return {416,
              {{"Accept-Ranges", "bytes"},
               {"Content-Range", fmt::format("bytes */{}", unsatisfiable->total_len)},
               {"Content-Length", "0"},
               {"Cache-Control", "no-store"}},
              {}};
    }
    MediaSpan& span = std::get<MediaSpan>(*media);
    std::shared_ptr<const shell::SchemeBodyRest> tail;
    // For a 3 MiB file whose first window holds 1 MiB, the tail covers 1048576 up to 3145728, and
    // returned is the full 3145728. A file that fits in the first window needs no tail. A ranged
    // request gets none either: its headers describe exactly the bytes the store gave, even if
    // they are fewer than asked for.
    if (whole && span.first_byte == 0 && span.bytes.size() < span.total_len) {
      tail = whole_file_rest(context, id, span.bytes.size(), span.total_len);
    }
    std::uint64_t returned = tail ? span.total_len : span.bytes.size();
    // Counts the bytes promised to the client, tail included, before they are sent; a transfer
    // that breaks off later is not subtracted.
    MediaRequestTotals::Totals after = totals.add(tag, returned, decrypt_millis);
    bool ranged = range.has_value();
    std::uint64_t end_exclusive = span.first_byte + returned;
    shell::SchemeResponse response{ranged ? 206u : 200u,
                                   {{"Content-Type", span.mime},
                                    {"Accept-Ranges", "bytes"},
                                    {"Content-Length", fmt::format("{}", returned)},
                                    {"Cache-Control", "no-store"}},
                                   {}};
    // With first_byte 100, 50 bytes returned and a total of 1000, end_exclusive is 150 and the
    // header reads "bytes 100-149/1000". The test for 0 keeps an empty span at the start from
    // wrapping to the largest 64-bit number.
    if (ranged) {
      response.headers.emplace_back(
          "Content-Range", fmt::format("bytes {}-{}/{}", span.first_byte,
                                       end_exclusive == 0 ? 0 : end_exclusive - 1, span.total_len));
    }
    log_debug(kLog, "halvo-media request",
              {{"attachment", tag},
               {"purpose", purpose},
               {"origin", origin_text},
               {"range", range_text},
               {"status", response.status},
               {"span_start", span.first_byte},
               {"span_end_exclusive", end_exclusive},
               {"total_len", span.total_len},
               {"returned_bytes", returned},
               {"decrypt_millis", decrypt_millis},
               {"aggregate_requests", after.requests},
               {"aggregate_bytes", after.bytes},
               {"aggregate_decrypt_millis", after.decrypt_millis},
               {"outcome", "response_ready"}});
    // The bytes are moved out last, because the length, the headers and the log fields above are
    // taken from the span.
    response.body = std::move(span.bytes);
    response.rest = std::move(tail);
    return response;
  } catch (...) {
    // Called from the pool's work item, an exception that escaped here would skip the respond
    // call; turning it into a 500 keeps one response for each request.
    return empty_media_response(500);
  }
}

// The first header whose name matches, in any case, decides the result. A byte outside the
// permitted set gives nullopt, the same as a header that is not there.
std::optional<std::string> printable_header(const shell::HeaderList& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
          return std::nullopt;
        }
      }
      return value;
    }
  }
  return std::nullopt;
}

shell::SchemeHandler media_scheme_hand_off(std::shared_ptr<const MediaContext> context,
                                           std::shared_ptr<MediaRequestTotals> totals,
                                           boost::asio::thread_pool& blocking_pool) {
  return [context, totals, pool = blocking_pool.get_executor()](shell::SchemeRequest request,
                                                                shell::SchemeResponder responder) {
    std::optional<std::string> range = printable_header(request.headers, "range");
    std::optional<std::string> origin = printable_header(request.headers, "origin");
    // The work owns its strings, because the request is gone by the time a pool thread runs it;
    // the handler only gets views of them. The shared pointers keep the context and the totals
    // alive as long as work is queued.
    auto work = [context, totals, uri = std::move(request.uri), range = std::move(range),
                 origin = std::move(origin), responder = std::move(responder)]() mutable {
      responder.respond(media_scheme_handler(*context, *totals, uri, range, origin));
      log_trace(kLog, "halvo-media response", {{"outcome", "handed_to_webview"}});
    };
    // post does not run the work inside this call, so the calling thread is not held up by reading
    // and decrypting.
    boost::asio::post(pool, std::move(work));
  };
}

}  // namespace halvo::app
