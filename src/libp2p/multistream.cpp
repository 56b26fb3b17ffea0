#include "libp2p/multistream.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "address/varint.h"
#include "core/try.h"

namespace halvo::libp2p {
namespace {

constexpr std::string_view kNotAvailable = "na";

// Writes one message in place when the stream takes it at once, else through write.
Task<Expected<void>> write_message(ByteStream& stream, std::string_view text) {
  const core::Bytes message = multistream_message(text);
  if (!stream.try_write(message))
    HALVO_CO_TRY(co_await stream.write(message));
  co_return Expected<void>{};
}

Task<Expected<void>> expect_header(ByteStream& stream) {
  HALVO_CO_TRY_ASSIGN(const std::string header, co_await read_multistream_text(stream));
  if (header != kMultistreamProtocol) {
    co_return fail(ErrorKind::Protocol,
                   fmt::format("unsupported multistream version \"{}\"", header));
  }
  co_return Expected<void>{};
}

}  // namespace

// One message, read up to its length so nothing after it is consumed: the length byte by byte,
// then the text; each from what the stream already holds where it holds it (without a read of
// its own), else through a read.
Task<Expected<std::string>> read_multistream_text(ByteStream& stream) {
  std::uint8_t prefix[2] = {};
  std::size_t prefix_size = 0;
  while (true) {
    if (prefix_size == sizeof prefix) {
      // Two varint bytes already reach 16383, far past the limit.
      co_return fail(ErrorKind::Protocol, "multistream message length too large");
    }
    const std::span<std::uint8_t> byte(prefix + prefix_size, 1);
    if (stream.read_now(byte) == 0)
      HALVO_CO_TRY(co_await read_exact(stream, byte));
    if ((prefix[prefix_size++] & 0x80) == 0)
      break;
  }
  auto length = address::read_uvarint(core::ByteView(prefix, prefix_size));
  if (!length)
    co_return fail(ErrorKind::Protocol, "multistream message length is malformed");
  if (length->value == 0 || length->value > kMaxMultistreamMessage) {
    co_return fail(ErrorKind::Protocol,
                   fmt::format("multistream message of {} bytes", length->value));
  }
  std::string text(static_cast<std::size_t>(length->value), '\0');
  const std::span<std::uint8_t> body(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  const std::size_t held = stream.read_now(body);
  if (held < body.size())
    HALVO_CO_TRY(co_await read_exact(stream, body.subspan(held)));
  if (text.back() != '\n') {
    co_return fail(ErrorKind::Protocol, "multistream message does not end with a newline");
  }
  text.pop_back();
  co_return text;
}

core::Bytes multistream_message(std::string_view text) {
  core::Bytes out;
  address::append_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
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
  HALVO_CO_TRY(co_await expect_header(stream));
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0)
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

Task<Expected<std::string>> multistream_select_inbound(ByteStream& stream,
                                                       std::span<const std::string> supported) {
  HALVO_CO_TRY(co_await expect_header(stream));
  HALVO_CO_TRY(co_await write_message(stream, kMultistreamProtocol));
  for (std::size_t declined = 0; declined < kMaxMultistreamProposals; ++declined) {
    HALVO_CO_TRY_ASSIGN(std::string proposal, co_await read_multistream_text(stream));
    if (std::ranges::find(supported, proposal) != supported.end()) {
      HALVO_CO_TRY(co_await write_message(stream, proposal));
      co_return proposal;
    }
    HALVO_CO_TRY(co_await write_message(stream, kNotAvailable));
  }
  co_return fail(ErrorKind::NotAvailable, "too many declined multistream proposals");
}

}  // namespace halvo::libp2p
