#include "libp2p/multistream.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "address/varint.h"
#include "core/try.h"

namespace halvo::libp2p {
namespace {

constexpr std::string_view kNotAvailable = "na";

// Reads one message byte by byte up to its length so nothing after it is consumed.
Task<Expected<std::string>> read_message(ByteStream& stream) {
  core::Bytes prefix;
  std::uint8_t byte = 0;
  while (true) {
    HALVO_CO_TRY(co_await read_exact(stream, std::span(&byte, 1)));
    prefix.push_back(byte);
    if ((byte & 0x80) == 0)
      break;
    if (prefix.size() >= 2) {
      // Two varint bytes already reach 16383, far past the limit.
      co_return fail(ErrorKind::Protocol, "multistream message length too large");
    }
  }
  auto length = address::read_uvarint(prefix);
  if (!length)
    co_return fail(ErrorKind::Protocol, "multistream message length is malformed");
  if (length->value == 0 || length->value > kMaxMultistreamMessage) {
    co_return fail(ErrorKind::Protocol,
                   fmt::format("multistream message of {} bytes", length->value));
  }
  std::string text(static_cast<std::size_t>(length->value), '\0');
  HALVO_CO_TRY(co_await read_exact(
      stream, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
  if (text.back() != '\n') {
    co_return fail(ErrorKind::Protocol, "multistream message does not end with a newline");
  }
  text.pop_back();
  co_return text;
}

Task<Expected<void>> expect_header(ByteStream& stream) {
  HALVO_CO_TRY_ASSIGN(const std::string header, co_await read_message(stream));
  if (header != kMultistreamProtocol) {
    co_return fail(ErrorKind::Protocol,
                   fmt::format("unsupported multistream version \"{}\"", header));
  }
  co_return Expected<void>{};
}

}  // namespace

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
      HALVO_CO_TRY(co_await stream.write(multistream_message(protocols[i])));
    HALVO_CO_TRY_ASSIGN(const std::string answer, co_await read_message(stream));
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
  HALVO_CO_TRY(co_await stream.write(multistream_message(kMultistreamProtocol)));
  for (std::size_t declined = 0; declined < kMaxMultistreamProposals; ++declined) {
    HALVO_CO_TRY_ASSIGN(std::string proposal, co_await read_message(stream));
    if (std::ranges::find(supported, proposal) != supported.end()) {
      HALVO_CO_TRY(co_await stream.write(multistream_message(proposal)));
      co_return proposal;
    }
    HALVO_CO_TRY(co_await stream.write(multistream_message(kNotAvailable)));
  }
  co_return fail(ErrorKind::NotAvailable, "too many declined multistream proposals");
}

}  // namespace halvo::libp2p
