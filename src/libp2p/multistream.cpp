#include "libp2p/multistream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "address/varint.h"
#include "core/try.h"

namespace halvo::libp2p {
namespace {

constexpr std::string_view kNotAvailable = "na";

// Hands one message over in place when the stream takes it at once; false when it must go
// through write (which needs a coroutine of its own, so only then).
bool try_write_message(ByteStream& stream, std::string_view text) {
  if (text.size() + 1 > kMaxMultistreamMessage)
    return stream.try_write(multistream_message(text));
  // Laid out on the stack (the stream copies what it takes): no allocation per answer.
  std::uint8_t out[2 + kMaxMultistreamMessage];
  std::size_t at = 0;
  for (std::uint64_t v = text.size() + 1;; v >>= 7) {
    out[at++] = static_cast<std::uint8_t>(v < 0x80 ? v : (v & 0x7f) | 0x80);
    if (v < 0x80)
      break;
  }
  std::memcpy(out + at, text.data(), text.size());
  at += text.size();
  out[at++] = '\n';
  return stream.try_write(core::ByteView(out, at));
}

Task<Expected<void>> write_message(ByteStream& stream, std::string_view text) {
  const core::Bytes message = multistream_message(text);
  co_return co_await stream.write(message);
}

Expected<void> check_header(const std::string& header) {
  if (header != kMultistreamProtocol) {
    return fail(ErrorKind::Protocol, fmt::format("unsupported multistream version \"{}\"", header));
  }
  return {};
}

}  // namespace

// ---- one message ----

// The length is read byte by byte, then the text: nothing after the message is consumed.
std::span<std::uint8_t> MultistreamMessageReader::room() noexcept {
  if (!in_text_)
    return {prefix_ + prefix_size_, 1};
  return {reinterpret_cast<std::uint8_t*>(text_.data()) + text_size_, text_.size() - text_size_};
}

Expected<bool> MultistreamMessageReader::added(std::size_t n) {
  if (!in_text_) {
    if ((prefix_[prefix_size_++] & 0x80) != 0) {
      // Two varint bytes already reach 16383, far past the limit.
      if (prefix_size_ == sizeof prefix_)
        return fail(ErrorKind::Protocol, "multistream message length too large");
      return false;
    }
    auto length = address::read_uvarint(core::ByteView(prefix_, prefix_size_));
    if (!length)
      return fail(ErrorKind::Protocol, "multistream message length is malformed");
    if (length->value == 0 || length->value > kMaxMultistreamMessage) {
      return fail(ErrorKind::Protocol,
                  fmt::format("multistream message of {} bytes", length->value));
    }
    text_.assign(static_cast<std::size_t>(length->value), '\0');
    in_text_ = true;
    return false;
  }
  text_size_ += n;
  if (text_size_ < text_.size())
    return false;
  if (text_.back() != '\n')
    return fail(ErrorKind::Protocol, "multistream message does not end with a newline");
  return true;
}

Expected<bool> MultistreamMessageReader::take_held(ByteStream& stream) {
  while (true) {
    const std::size_t n = stream.read_now(room());
    if (n == 0)
      return false;
    HALVO_TRY_ASSIGN(const bool whole, added(n));
    if (whole)
      return true;
  }
}

Task<Expected<void>> MultistreamMessageReader::read_rest(ByteStream& stream) {
  HALVO_CO_TRY_ASSIGN(bool whole, take_held(stream));
  while (!whole) {
    // Straight from the stream (no read_exact and its coroutine per wait); a stream that brings
    // a frame at a time then holds what follows, which take_held takes without waiting.
    HALVO_CO_TRY_ASSIGN(const std::size_t n, co_await stream.read_some(room()));
    if (n == 0)
      co_return fail(ErrorKind::ConnectionClosed, "stream ended inside a multistream message");
    HALVO_CO_TRY_ASSIGN(whole, added(n));
    if (!whole) {
      HALVO_CO_TRY_ASSIGN(whole, take_held(stream));
    }
  }
  co_return Expected<void>{};
}

std::string MultistreamMessageReader::take_text() {
  text_.pop_back();
  return std::move(text_);
}

Task<Expected<std::string>> read_multistream_text(ByteStream& stream) {
  MultistreamMessageReader message;
  HALVO_CO_TRY(co_await message.read_rest(stream));
  co_return message.take_text();
}

std::size_t multistream_message_size(std::string_view text) noexcept {
  std::size_t length = 1;
  for (std::uint64_t v = text.size() + 1; v >= 0x80; v >>= 7)
    ++length;
  return length + text.size() + 1;
}

void append_multistream_message(core::Bytes& out, std::string_view text) {
  address::append_uvarint(out, text.size() + 1);
  // As bytes: inserted from chars, the text would be copied one element at a time.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
  out.push_back('\n');
}

core::Bytes multistream_message(std::string_view text) {
  core::Bytes out;
  out.reserve(multistream_message_size(text));
  append_multistream_message(out, text);
  return out;
}

Task<Expected<std::string>> multistream_select_outbound(ByteStream& stream,
                                                        std::span<const std::string> protocols) {
  if (protocols.empty())
    co_return fail(ErrorKind::InvalidInput, "no protocol to propose");
  for (const auto& p : protocols) {
    if (p.empty() || p.size() + 1 > kMaxMultistreamMessage || p.find('\n') != std::string::npos) {
      co_return fail(ErrorKind::InvalidInput, fmt::format("bad protocol id \"{}\"", p));
    }
  }
  // The header and the first proposal go out together to save a round trip.
  core::Bytes first = multistream_message(kMultistreamProtocol);
  const core::Bytes proposal = multistream_message(protocols.front());
  first.insert(first.end(), proposal.begin(), proposal.end());
  HALVO_CO_TRY(co_await stream.write(first));
  HALVO_CO_TRY_ASSIGN(const std::string header, co_await read_multistream_text(stream));
  HALVO_CO_TRY(check_header(header));
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0 && !try_write_message(stream, protocols[i]))
      HALVO_CO_TRY(co_await write_message(stream, protocols[i]));
    HALVO_CO_TRY_ASSIGN(const std::string answer, co_await read_multistream_text(stream));
    if (answer == protocols[i])
      co_return protocols[i];
    if (answer != kNotAvailable) {
      co_return fail(
          ErrorKind::Protocol,
          fmt::format("multistream answer \"{}\" to proposal \"{}\"", answer, protocols[i]));
    }
  }
  co_return fail(ErrorKind::NotAvailable,
                 fmt::format("remote supports none of: {}", fmt::join(protocols, ", ")));
}

namespace {

// One whole message at the front of `in`: its text without the "\n" and its size on the wire;
// nullopt when it is cut short or malformed.
std::optional<std::pair<std::string_view, std::size_t>> held_message(core::ByteView in) {
  const auto length = address::read_uvarint(in);
  if (!length || length->value == 0 || length->value > kMaxMultistreamMessage ||
      in.size() - length->size < length->value)
    return std::nullopt;
  const auto size = static_cast<std::size_t>(length->value);
  const auto* text = reinterpret_cast<const char*>(in.data() + length->size);
  if (text[size - 1] != '\n')
    return std::nullopt;
  return std::pair{std::string_view(text, size - 1), length->size + size};
}

}  // namespace

std::optional<HeldSelection> select_inbound_from_held(core::ByteView held,
                                                      std::span<const std::string> supported) {
  const auto header = held_message(held);
  if (!header || header->first != kMultistreamProtocol)
    return std::nullopt;
  const auto proposal = held_message(held.subspan(header->second));
  if (!proposal)
    return std::nullopt;
  const auto it = std::ranges::find(supported, proposal->first);
  if (it == supported.end())
    return std::nullopt;
  return HeldSelection{static_cast<std::size_t>(it - supported.begin()),
                       header->second + proposal->second};
}

core::Bytes inbound_selection_answer(std::string_view protocol) {
  core::Bytes out;
  append_inbound_selection_answer(out, protocol);
  return out;
}

void append_inbound_selection_answer(core::Bytes& out, std::string_view protocol) {
  out.reserve(out.size() + multistream_message_size(kMultistreamProtocol) +
              multistream_message_size(protocol));
  append_multistream_message(out, kMultistreamProtocol);
  append_multistream_message(out, protocol);
}

// The messages are taken from what the stream holds where it holds them and the answers handed
// over in place where the stream takes them, with no coroutine per message: an inbound stream's
// first frame usually brings the header and the proposal together.
Task<Expected<std::string>> multistream_select_inbound(ByteStream& stream,
                                                       std::span<const std::string> supported) {
  {
    MultistreamMessageReader header;
    HALVO_CO_TRY_ASSIGN(const bool whole, header.take_held(stream));
    if (!whole)
      HALVO_CO_TRY(co_await header.read_rest(stream));
    HALVO_CO_TRY(check_header(header.take_text()));
  }
  if (!try_write_message(stream, kMultistreamProtocol))
    HALVO_CO_TRY(co_await write_message(stream, kMultistreamProtocol));
  for (std::size_t declined = 0; declined < kMaxMultistreamProposals; ++declined) {
    MultistreamMessageReader message;
    HALVO_CO_TRY_ASSIGN(const bool whole, message.take_held(stream));
    if (!whole)
      HALVO_CO_TRY(co_await message.read_rest(stream));
    std::string proposal = message.take_text();
    const bool chosen = std::ranges::find(supported, proposal) != supported.end();
    const std::string_view answer = chosen ? std::string_view(proposal) : kNotAvailable;
    if (!try_write_message(stream, answer))
      HALVO_CO_TRY(co_await write_message(stream, answer));
    if (chosen)
      co_return proposal;
  }
  co_return fail(ErrorKind::NotAvailable, "too many declined multistream proposals");
}

}  // namespace halvo::libp2p
