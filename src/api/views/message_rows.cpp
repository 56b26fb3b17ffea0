/*
 * Keeps the written texts of message rows, keyed by their stored form, within a row limit and a
 * byte limit. A reader calls begin_read for a number, then text_of for its rows; that number marks
 * the rows in use, so make_room can evict the others.
 */
#include "api/views/message_rows.h"

#include <utility>
#include <vector>

#include "crypto/secret.h"

namespace halvo::api {

namespace {

// A kept text is wiped when its last holder lets it go: a read may still be writing it into
// its answer when the cache drops it.
MessageRowTexts::Text wiped_when_dropped(std::string text) {
  // The const_cast is sound because the string is created non-const here.
  return MessageRowTexts::Text(new std::string(std::move(text)), [](const std::string* gone) {
    auto* owned = const_cast<std::string*>(gone);
    crypto::secure_wipe(*owned);
    delete owned;
  });
}

std::size_t kept_bytes(std::string_view stored, const std::string& text) {
  return stored.size() + text.size();
}

}  // namespace

MessageRowTexts::~MessageRowTexts() {
  drop_all();
}

std::uint64_t MessageRowTexts::begin_read(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  if (chat_id != chat_id_) {
    drop_all();
    chat_id_ = chat_id;
  }
  return ++reads_;
}

core::Result<MessageRowTexts::Text> MessageRowTexts::text_of(std::uint64_t read,
                                                             std::string_view stored,
                                                             const Write& write) {
  {
    // The lock is released before write() runs, so a slow write blocks no other reader; two
    // threads may then write the same row.
    std::lock_guard lock(mutex_);
    if (auto found = kept_.find(stored); found != kept_.end()) {
      found->second.last_read = read;
      return found->second.text;
    }
  }
  HALVO_TRY_ASSIGN(std::string written, write());
  Text text = wiped_when_dropped(std::move(written));
  std::lock_guard lock(mutex_);
  ++writes_;
  const std::size_t bytes = kept_bytes(stored, *text);
  if (bytes > kMaxBytes) {
    return text;
  }
  if ((kept_.size() >= kMaxRows || bytes_ + bytes > kMaxBytes) && !make_room(read, bytes)) {
    return text;
  }
  // If another thread kept the row meanwhile, its entry stays and its bytes are not counted twice.
  auto [slot, added] = kept_.try_emplace(std::string(stored), Kept{text, read});
  if (added) {
    bytes_ += bytes;
  } else {
    slot->second.last_read = read;
  }
  return text;
}

bool MessageRowTexts::make_room(std::uint64_t read, std::size_t bytes) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->second.last_read != read) {
      // Has to subtract the same sum text_of added, and before the erase, or bytes_ drifts.
      bytes_ -= kept_bytes(it->first, *it->second.text);
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  return kept_.size() < kMaxRows && bytes_ + bytes <= kMaxBytes;
}

// Takes no lock itself: begin_read calls it holding mutex_.
void MessageRowTexts::drop_all() {
  kept_.clear();
  bytes_ = 0;
}

std::size_t MessageRowTexts::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::uint64_t MessageRowTexts::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace halvo::api
