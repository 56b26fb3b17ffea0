// The "halvo-media" scheme: serves decrypted attachment bytes to the webview with HTTP range
// semantics and "no-store". The store chooses and decrypts only the span it serves; this file
// parses the request, checks the session and the origin, and shapes the response.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.h"
#include "shell/shell.h"

namespace halvo::app {

// The parsed Range header.
struct MediaByteRange {
  enum class Kind { None, Closed, From, Suffix, Malformed };
  Kind kind = Kind::None;
  std::uint64_t first = 0;   // Closed, From
  std::uint64_t last = 0;    // Closed
  std::uint64_t length = 0;  // Suffix
  friend bool operator==(const MediaByteRange&, const MediaByteRange&) = default;
};

[[nodiscard]] MediaByteRange parse_media_range(std::optional<std::string_view> header);

// The span the store decrypted: bytes [first_byte, first_byte + bytes.size()) of `total_len`.
struct MediaSpan {
  std::string bytes;
  std::string mime;
  std::uint64_t total_len = 0;
  std::uint64_t first_byte = 0;
};
// The range lies outside the data (or was malformed).
struct MediaUnsatisfiable {
  std::uint64_t total_len = 0;
};
using MediaPlayback = std::variant<MediaSpan, MediaUnsatisfiable>;

// What the handler needs from the rest of the program. Every member may be called from any
// thread (requests run on the blocking pool, several at once).
struct MediaContext {
  // True while a profile is unlocked.
  std::function<bool()> unlocked;
  // The store's playback read of an attachment: message_not_found when there is no available
  // attachment with that id; any other error for store or decryption failures.
  std::function<core::Result<MediaPlayback>(const std::string& attachment_id,
                                            const MediaByteRange& range)>
      media_file_for_playback;
  // The origins the page is served from ("halvo://localhost").
  std::vector<std::string> app_origins;
};

enum class OriginLabel { Absent, App, Development, Other };
[[nodiscard]] OriginLabel classify_origin(std::optional<std::string_view> origin,
                                          const std::vector<std::string>& app_origins);

// Running totals per attachment tag, bounded to 256 tags.
class MediaRequestTotals {
 public:
  struct Totals {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
    std::uint64_t decrypt_millis = 0;
  };
  Totals add(const std::string& tag, std::uint64_t bytes, std::uint64_t decrypt_millis);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // guards totals_
  std::map<std::string, Totals> totals_;
};

// The first 4 bytes of SHA-256 of the id, as 8 lowercase hex digits (the id is never logged).
[[nodiscard]] std::string attachment_tag(std::string_view attachment_id);

[[nodiscard]] shell::SchemeResponse empty_media_response(unsigned status);

// One response for one request; never fails.
[[nodiscard]] shell::SchemeResponse media_scheme_handler(const MediaContext& context,
                                                         MediaRequestTotals& totals,
                                                         std::string_view uri,
                                                         std::optional<std::string_view> range,
                                                         std::optional<std::string_view> origin);

// The header value as text when every byte is a tab or visible ASCII (0x20 to 0x7E).
[[nodiscard]] std::optional<std::string> printable_header(const shell::HeaderList& headers,
                                                          std::string_view name);

// The scheme handler to register with the shell: answers every request on the blocking pool
// (reading and decrypting a span blocks). The pool must outlive every call of the handler; a
// request still queued when the pool goes is answered 500 by its responder.
[[nodiscard]] shell::SchemeHandler media_scheme_hand_off(
    std::shared_ptr<const MediaContext> context, std::shared_ptr<MediaRequestTotals> totals,
    boost::asio::thread_pool& blocking_pool);

}  // namespace halvo::app
