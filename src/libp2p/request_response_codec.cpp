#include "libp2p/request_response_codec.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/try.h"
#include "libp2p/multistream.h"

namespace halvo::libp2p {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

void CborItemExtent::open(std::uint64_t items, bool open_ended) {
  if (open_.size() >= kRequestResponseNestingBudget) {
    broken_ = true;
    return;
  }
  open_.push_back(Open{items, open_ended});
}

void CborItemExtent::item_done() {
  while (!open_.empty()) {
    Open& innermost = open_.back();
    if (innermost.open_ended || --innermost.left > 0)
      return;
    open_.pop_back();  // the container is finished: one item of the one around it
  }
  complete_ = true;
}

void CborItemExtent::feed(core::ByteView prefix) {
  while (!complete_ && !broken_ && next_ < prefix.size()) {
    const auto at = static_cast<std::size_t>(next_);
    const std::uint8_t initial = prefix[at];
    const int major = initial >> 5;
    const int info = initial & 0x1f;
    std::size_t extra = 0;
    if (info == 24)
      extra = 1;
    else if (info == 25)
      extra = 2;
    else if (info == 26)
      extra = 4;
    else if (info == 27)
      extra = 8;
    else if (info >= 28 && info <= 30) {
      broken_ = true;
      return;
    }
    if (prefix.size() - at < 1 + extra)
      return;  // the rest of the head is still to come
    std::uint64_t argument = info < 24 ? static_cast<std::uint64_t>(info) : 0;
    for (std::size_t i = 0; i < extra; ++i)
      argument = (argument << 8) | prefix[at + 1 + i];
    next_ += 1 + extra;
    const bool indefinite = info == 31;
    switch (major) {
      case 0:
      case 1:
        if (indefinite) {
          broken_ = true;
          return;
        }
        item_done();
        break;
      case 2:
      case 3:
        if (indefinite) {
          open(0, true);
        } else {
          next_ = saturating_add(next_, argument);  // the string's bytes, skipped
          item_done();
        }
        break;
      case 4:
      case 5:
        if (indefinite)
          open(0, true);
        else if (argument == 0)
          item_done();
        else if (major == 4)
          open(argument, false);
        else
          open(argument > std::numeric_limits<std::uint64_t>::max() / 2
                   ? std::numeric_limits<std::uint64_t>::max()
                   : 2 * argument,
               false);
        break;
      case 6:
        if (indefinite) {
          broken_ = true;
          return;
        }
        break;  // the tagged item follows
      default:  // 7: simple values and floats, or the break of an indefinite item
        if (!indefinite) {
          item_done();
        } else if (!open_.empty() && open_.back().open_ended) {
          open_.pop_back();
          item_done();
        } else {
          broken_ = true;
          return;
        }
        break;
    }
  }
}

std::uint64_t CborItemExtent::lower_bound() const noexcept {
  if (complete_)
    return next_;
  if (open_.empty())
    return saturating_add(next_, 1);
  // A byte at least for each item still to come: an open container's items, less the one
  // that is itself open inside it (counted by its own entry), or its break byte.
  std::uint64_t bound = next_;
  for (std::size_t i = 0; i < open_.size(); ++i) {
    const bool inner_open = i + 1 < open_.size();
    bound = saturating_add(bound, open_[i].open_ended ? 1 : open_[i].left - (inner_open ? 1 : 0));
  }
  return bound;
}

namespace {

// The first read's buffer; a request that fits in it gets a buffer of exactly its size.
constexpr std::size_t kFirstRead = 16384;
// Room beyond the announced bound while the item's last heads are still to come (a chunk's
// hash and time stamp after its text), so that those few bytes do not move the buffer.
constexpr std::size_t kTailRoom = 4096;
// An announced length is believed up to this many times the bytes received, and at least
// kBelievedAtLeast.
constexpr std::uint64_t kBelievedPerByteReceived = 8;
constexpr std::uint64_t kBelievedAtLeast = 65536;

// The capacity the buffer grows to when `held` bytes fill it and `more` are to be kept, within
// `bound`: doubled, or sized from the item itself, never beyond what the bytes received make
// believable. Only the item's exact length (its last head read) may grow it by less than
// doubling: a bound that is still rising (an array of many items, each counted as one byte)
// would otherwise move the whole buffer again for every few kilobytes.
std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t held, std::uint64_t more,
                             std::uint64_t bound, const CborItemExtent& extent) {
  const std::uint64_t needed = held + more;
  const std::uint64_t doubled = std::max<std::uint64_t>(2 * capacity, needed);
  std::uint64_t target = doubled;
  if (extent.usable() && extent.lower_bound() > held) {
    const std::uint64_t believed = std::max(kBelievedAtLeast, kBelievedPerByteReceived * needed);
    if (extent.complete()) {
      target = std::max(needed, std::min(extent.lower_bound(), std::max(believed, doubled)));
    } else {
      const std::uint64_t announced = saturating_add(extent.lower_bound(), kTailRoom);
      target = std::max(doubled, std::min(announced, believed));
    }
  }
  return std::min(target, bound);
}

// Lays the item's first `first` bytes out in `out`, its capacity sized from them (see
// grown_capacity), taken from `buffers` where one is kept for it, and asked of `reserve`;
// `zeroed` makes the rest of the capacity its size, room to read into (a kept buffer is only
// taken without: zeroing it would cost the pass over its memory it is kept to spare).
Expected<void> start_buffer(core::ByteView first, std::uint64_t bound, CborItemExtent& extent,
                            const ReserveBytes& reserve, bool zeroed, RequestBufferCache* buffers,
                            core::Bytes& out) {
  extent.feed(first);
  const auto initial = static_cast<std::size_t>(grown_capacity(0, 0, first.size(), bound, extent));
  // Never past the bound: the budget counts the capacity, and the reads fill it.
  if (buffers != nullptr && !zeroed && initial >= kRequestBufferCacheMinimum)
    out =
        buffers->take(initial, static_cast<std::size_t>(std::min<std::uint64_t>(bound, SIZE_MAX)));
  const std::size_t capacity = std::max(initial, out.capacity());
  if (reserve) {
    if (auto reserved = reserve(capacity); !reserved) {
      if (buffers != nullptr)
        buffers->give_back(std::move(out));
      return reserved;
    }
  }
  out.reserve(capacity);
  out.assign(first.begin(), first.end());
  if (zeroed)
    out.resize(initial);
  return {};
}

// The first bytes from what the stream holds, through a buffer on this thread's stack: in the
// reading coroutine's frame it would make every frame 16 KiB larger, past what Asio's frame
// cache keeps, so every read would allocate its frame anew. 0 when the stream holds nothing.
// `lead`, when given, is a first byte read already, which goes before what the stream holds.
Expected<std::size_t> start_from_held(ByteStream& stream, std::size_t want, std::uint64_t bound,
                                      CborItemExtent& extent, const ReserveBytes& reserve,
                                      bool zeroed, RequestBufferCache* buffers, core::Bytes& out,
                                      std::optional<std::uint8_t> lead = std::nullopt) {
  std::uint8_t first[kFirstRead];
  std::size_t n = 0;
  if (lead)
    first[n++] = *lead;
  n += stream.read_now(std::span<std::uint8_t>(first + n, want - n));
  if (n > 0)
    HALVO_TRY(start_buffer(core::ByteView(first, n), bound, extent, reserve, zeroed, buffers, out));
  return n;
}

}  // namespace

Task<Expected<core::Bytes>> read_with_protocol_limit(ByteStream& stream, std::string_view label,
                                                     std::uint64_t limit,
                                                     const ReserveBytes& reserve,
                                                     RequestBufferCache* buffers) {
  // limit + 1 bytes tell "exactly the limit" from "too long"; the largest limit saturates.
  const std::uint64_t bound =
      limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  // A stream that appends what it holds fills the buffer's capacity in place; any other is read
  // into room the buffer is first resized to, which zeroes it (a chunk's 350 KB on the
  // connection's strand for every request).
  core::Bytes out;
  const bool appends = stream.append_now(out, 0).has_value();
  CborItemExtent extent;
  // The first read goes to a buffer of its own: a request that it holds whole is kept in a
  // buffer of exactly its size, and a larger one has announced its length by then.
  const auto first_want = static_cast<std::size_t>(std::min<std::uint64_t>(bound, kFirstRead));
  HALVO_CO_TRY_ASSIGN(std::size_t first_n, start_from_held(stream, first_want, bound, extent,
                                                           reserve, !appends, buffers, out));
  if (first_n == 0 && appends) {
    // Nothing has come yet: the wait holds one byte, not a first read's buffer. A peer may keep
    // hundreds of request streams open without sending on them, and 16 KiB each while they
    // waited was most of what such streams cost (8,000 held 130 MB). What came with the byte
    // is taken at once behind it.
    std::uint8_t lead = 0;
    HALVO_CO_TRY_ASSIGN(const std::size_t got,
                        co_await stream.read_some(std::span<std::uint8_t>(&lead, 1)));
    if (got > 0) {
      HALVO_CO_TRY_ASSIGN(first_n, start_from_held(stream, first_want, bound, extent, reserve,
                                                   false, buffers, out, lead));
    }
  } else if (first_n == 0) {
    const auto first = std::make_unique_for_overwrite<std::uint8_t[]>(first_want);
    HALVO_CO_TRY_ASSIGN(
        first_n, co_await stream.read_some(std::span<std::uint8_t>(first.get(), first_want)));
    if (first_n > 0) {
      HALVO_CO_TRY(start_buffer(core::ByteView(first.get(), first_n), bound, extent, reserve,
                                !appends, buffers, out));
    }
  }
  std::size_t held = 0;  // bytes read; the room to read into ends at `room_end`
  const auto room_end = [&] { return appends ? out.capacity() : out.size(); };
  if (first_n > 0) {
    held = first_n;
    // Later bytes are read straight into the buffer, which grows only when they fill it.
    while (held < bound) {
      if (held == room_end()) {
        // Full. With the whole item in it, the next read should find the end: it goes to one
        // byte on the frame, and the buffer grows only for bytes after the item (which the
        // item check refuses).
        std::uint8_t probe = 0;
        std::size_t probed = 0;
        if (extent.usable() && extent.complete() && held >= extent.lower_bound()) {
          HALVO_CO_TRY_ASSIGN(probed,
                              co_await stream.read_some(std::span<std::uint8_t>(&probe, 1)));
          if (probed == 0)
            break;
        }
        const auto capacity =
            static_cast<std::size_t>(grown_capacity(out.capacity(), held, 1, bound, extent));
        if (reserve)
          HALVO_CO_TRY(reserve(capacity - out.capacity()));
        out.reserve(capacity);
        if (!appends)
          out.resize(capacity);
        if (probed > 0) {
          if (appends)
            out.push_back(probe);
          else
            out[held] = probe;
          ++held;
          continue;
        }
      }
      std::size_t n = 0;
      if (appends) {
        n = stream.append_now(out, out.capacity() - held).value_or(0);
        if (n == 0) {
          // Nothing held: a one-byte read waits for the next frame, and what came with it is
          // appended in place.
          std::uint8_t next = 0;
          HALVO_CO_TRY_ASSIGN(n, co_await stream.read_some(std::span<std::uint8_t>(&next, 1)));
          if (n > 0) {
            out.push_back(next);
            n += stream.append_now(out, out.capacity() - held - 1).value_or(0);
          }
        }
      } else {
        const std::span<std::uint8_t> room(out.data() + held, out.size() - held);
        n = stream.read_now(room);
        if (n == 0) {
          HALVO_CO_TRY_ASSIGN(n, co_await stream.read_some(room));
        }
      }
      if (n == 0)
        break;
      held += n;
      extent.feed(core::ByteView(out.data(), held));
    }
    out.resize(held);
  }
  if (out.size() > limit) {
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("{} exceeds the {}-byte protocol limit", label, limit));
  }
  co_return out;
}

// A large request is written from where it lies, right behind the header: copied into the
// header's buffer it cost a fresh buffer of its size (a file chunk's 350 KB) on the connection's
// strand.
constexpr std::size_t kCopiedRequest = 16 * 1024;

Task<Expected<core::Bytes>> request_optimistically(ByteStream& stream, std::string_view protocol,
                                                   core::ByteView request,
                                                   std::uint64_t response_limit) {
  OptimisticRequest exchange;
  co_return co_await exchange.rest(stream, protocol, request, response_limit);
}

namespace {

// The header, the proposal and the request (when it is copied) in `first`, emptied first.
void lay_out_first_request(core::Bytes& first, std::string_view protocol, core::ByteView request,
                           bool copied) {
  first.clear();
  first.reserve(multistream_message_size(kMultistreamProtocol) +
                multistream_message_size(protocol) + (copied ? request.size() : 0));
  append_multistream_message(first, kMultistreamProtocol);
  append_multistream_message(first, protocol);
  if (copied)
    first.insert(first.end(), request.begin(), request.end());
}

// Buffers this thread keeps for what is laid out only to be copied at once (into a stream that
// takes it, or compared): none to allocate per exchange.
core::Bytes& scratch_bytes() {
  thread_local core::Bytes scratch;
  return scratch;
}

// Takes the listener's two answers (the header, then `protocol` confirmed) where the stream holds
// them whole at its front, as the listener writes them, compared where they lie: true when it
// took them. Anything else is left for the readers, which report what is wrong.
bool take_held_confirmation(ByteStream& stream, std::string_view protocol) {
  const auto held = stream.peek_now();
  const std::size_t n =
      multistream_message_size(kMultistreamProtocol) + multistream_message_size(protocol);
  std::uint8_t taken[2 * (2 + kMaxMultistreamMessage)];
  if (held.bytes.size() < n || n > sizeof taken)
    return false;
  core::Bytes& expected = scratch_bytes();
  expected.clear();
  append_multistream_message(expected, kMultistreamProtocol);
  append_multistream_message(expected, protocol);
  if (!std::equal(expected.begin(), expected.end(), held.bytes.begin()))
    return false;
  (void)stream.read_now(std::span(taken, n));
  return true;
}

}  // namespace

Expected<void> OptimisticRequest::answer_read(std::string_view protocol) {
  const std::string text = answer_.take_text();
  answer_ = MultistreamMessageReader{};
  if (answers_++ == 0) {
    if (text != kMultistreamProtocol)
      return fail(ErrorKind::Protocol, "unsupported multistream version");
  } else if (text != protocol) {
    return fail(ErrorKind::NotAvailable, fmt::format("remote supports none of: {}", protocol));
  }
  return {};
}

OptimisticRequest::Step OptimisticRequest::advance_now(ByteStream& stream,
                                                       std::string_view protocol,
                                                       core::ByteView request,
                                                       std::uint64_t response_limit) {
  if (!sent_) {
    // A large request is written from where it lies, through the writes that wait.
    if (request.size() > kCopiedRequest)
      return Step::Continue;
    core::Bytes& first = scratch_bytes();
    lay_out_first_request(first, protocol, request, true);
    if (!stream.try_write(first))
      return Step::Continue;
    sent_ = true;
  }
  if (!closed_) {
    if (!stream.try_close_write())
      return Step::Continue;
    closed_ = true;
  }
  if (answers_ == 0 && take_held_confirmation(stream, protocol))
    answers_ = 2;
  while (answers_ < 2) {
    auto whole = answer_.take_held(stream);
    if (!whole) {
      result_ = std::unexpected(whole.error());
      return Step::Done;
    }
    if (!*whole)
      return Step::WaitReadable;
    if (auto checked = answer_read(protocol); !checked) {
      result_ = std::unexpected(checked.error());
      return Step::Done;
    }
  }
  // The response whole, with the end of the stream, in what the stream holds; anything else
  // (nothing yet, a response still coming or over the limit) is read the usual way.
  const auto held = stream.peek_now();
  if (held.bytes.empty() && !held.to_end)
    return Step::WaitReadable;
  if (!held.to_end || held.bytes.empty() || held.bytes.size() > response_limit)
    return Step::Continue;
  core::Bytes response(held.bytes.size());
  (void)stream.read_now(response);
  if (auto item = check_cbor_item(response); !item)
    result_ = std::unexpected(item.error());
  else
    result_ = std::move(response);
  return Step::Done;
}

Task<Expected<core::Bytes>> OptimisticRequest::rest(ByteStream& stream, std::string_view protocol,
                                                    core::ByteView request,
                                                    std::uint64_t response_limit) {
  if (!sent_) {
    const bool copied = request.size() <= kCopiedRequest;
    core::Bytes first;
    lay_out_first_request(first, protocol, request, copied);
    // Handed over in place where the stream takes them at once (a fresh stream's window holds a
    // small request), else through the writes that wait.
    if (!stream.try_write(first))
      HALVO_CO_TRY(co_await stream.write(first));
    if (!copied)
      HALVO_CO_TRY(co_await stream.write(request));
    sent_ = true;
  }
  if (!closed_) {
    if (!stream.try_close_write())
      HALVO_CO_TRY(co_await stream.close_write());
    closed_ = true;
  }
  // The listener's header and confirmation, taken from what the stream holds once their frame
  // has arrived (no read coroutine for the second one).
  while (answers_ < 2) {
    HALVO_CO_TRY_ASSIGN(const bool whole, answer_.take_held(stream));
    if (!whole)
      HALVO_CO_TRY(co_await answer_.read_rest(stream));
    HALVO_CO_TRY(answer_read(protocol));
  }
  HALVO_CO_TRY_ASSIGN(core::Bytes response,
                      co_await read_with_protocol_limit(stream, "response", response_limit));
  HALVO_CO_TRY(check_cbor_item(response));
  co_return response;
}

Task<Expected<void>> write_message(ByteStream& stream, core::ByteView message) {
  co_return co_await stream.write(message);
}

Error cbor_decode_error(const codec::CodecError& error) {
  return Error(ErrorKind::InvalidInput, "cbor decode failed: " + error.text());
}

Error cbor_encode_error(std::string_view what) {
  return Error(ErrorKind::Io, fmt::format("cbor encode failed: {}", what));
}

Error cbor_trailing_data_error(std::size_t offset) {
  return Error(ErrorKind::InvalidInput,
               fmt::format("cbor decode failed: trailing data at offset {}", offset));
}

Expected<void> check_cbor_item(core::ByteView message) {
  codec::CborReader reader(message, kRequestResponseNestingBudget);
  HALVO_TRY_MAP(reader.skip(), cbor_decode_error);
  if (!reader.at_end())
    return std::unexpected(cbor_trailing_data_error(reader.offset()));
  return {};
}

}  // namespace halvo::libp2p
