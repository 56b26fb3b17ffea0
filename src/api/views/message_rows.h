// The chat page's rows as answer texts, kept for the rows that are read again unchanged.
//
// The page is read again after every change of its chat (each message that arrives, each state
// that moves), and all but a row or two of it are what the read before found. The answer text
// of a row (write_message_view of its decoded view) is made only from the row's stored cells and
// the storage key, so a text is kept under the row's stored bytes (Statement::append_row_cells):
// a row whose bytes are not those of a kept text (an edit, a deletion, a state, a delivery
// diagnostic, an attachment's progress: any change of any cell it is made of) is decoded and
// written anew. Nothing needs to tell this cache that something changed.
//
// What is kept holds decrypted text, as the page itself does: the texts of one chat at a time
// (a read of another chat drops the others), at most kMaxRows texts and kMaxBytes bytes (the
// rows the read in progress did not use go first), wiped when dropped. The owner keeps it under
// the session (a StoreReadCache slot, dropped at each lock and each new session).
//
// Thread-safe: page reads run on the page threads and the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/app_error.h"

namespace halvo::api {

class MessageRowTexts {
 public:
  static constexpr std::size_t kMaxRows = 400;
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

  using Text = std::shared_ptr<const std::string>;
  using Write = std::function<core::Result<std::string>()>;

  MessageRowTexts() = default;
  MessageRowTexts(const MessageRowTexts&) = delete;
  MessageRowTexts& operator=(const MessageRowTexts&) = delete;
  ~MessageRowTexts();

  // Starts one read of `chat_id`'s rows: the number its look-ups pass. A chat other than the
  // last one read drops every kept text.
  [[nodiscard]] std::uint64_t begin_read(std::string_view chat_id);

  // The text of the row stored as `stored`: the kept one, or `write()`'s, kept when it
  // succeeded and there is room. A failure is handed back and keeps nothing.
  [[nodiscard]] core::Result<Text> text_of(std::uint64_t read, std::string_view stored,
                                           const Write& write);

  // For tests: how many texts are kept, how many were written.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::uint64_t writes() const;

 private:
  // Looks the stored bytes up without making a string of them. Only their start is hashed: it
  // holds the row's own id (the first column of a page row), which sets rows apart, while
  // hashing every byte took as long as the rest of a kept row's look-up; equal keys are still
  // told by all their bytes.
  static constexpr std::size_t kHashedBytes = 64;
  struct StoredHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view stored) const noexcept {
      return std::hash<std::string_view>{}(stored.substr(0, kHashedBytes));
    }
  };
  struct Kept {
    Text text;
    std::uint64_t last_read = 0;
  };
  void drop_all();
  // Makes room for `bytes` more: drops the texts `read` did not use. False when there is none.
  bool make_room(std::uint64_t read, std::size_t bytes);

  mutable std::mutex mutex_;  // guards the members below
  std::string chat_id_;
  std::unordered_map<std::string, Kept, StoredHash, std::equal_to<>> kept_;
  std::size_t bytes_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t writes_ = 0;
};

}  // namespace halvo::api
