// multistream-select 1.0 ("/multistream/1.0.0"): agreeing on one protocol over a fresh byte
// stream. Messages are a uvarint length, the text and "\n"; "na" declines a proposal.
//
// Neither side reads past the end of the negotiation, so the stream carries the chosen
// protocol's bytes straight afterwards. A message longer than kMaxMultistreamMessage is a
// protocol error. The callers bound the whole exchange with a deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::size_t kMaxMultistreamMessage = 1024;  // bytes, including the "\n"
// An inbound side declines at most this many proposals before giving up.
inline constexpr std::size_t kMaxMultistreamProposals = 32;

// Dialer side: proposes `protocols` in order and returns the first one the listener accepts;
// NotAvailable when it declines all of them.
Task<Expected<std::string>> multistream_select_outbound(ByteStream& stream,
                                                        std::span<const std::string> protocols);

// Listener side: answers proposals until one is in `supported` and returns it. An "ls" request
// is answered with "na" like any unknown proposal.
Task<Expected<std::string>> multistream_select_inbound(ByteStream& stream,
                                                       std::span<const std::string> supported);

// Listener side in place, for a stream that holds the dialer's first bytes whole: when `held`
// starts with the header and a first proposal that is in `supported`, both whole and well formed,
// the index of that protocol and how many bytes of `held` the two messages take; nullopt for
// anything else (then multistream_select_inbound negotiates, and reports what is wrong). The
// listener's answer is then the header and the protocol (inbound_selection_answer).
struct HeldSelection {
  std::size_t protocol = 0;  // index into `supported`
  std::size_t taken = 0;     // bytes of the two messages
};
[[nodiscard]] std::optional<HeldSelection> select_inbound_from_held(
    core::ByteView held, std::span<const std::string> supported);
// The header and the chosen protocol, as multistream_select_inbound answers them.
[[nodiscard]] core::Bytes inbound_selection_answer(std::string_view protocol);
// Appends that answer to `out`.
void append_inbound_selection_answer(core::Bytes& out, std::string_view protocol);

// Reads one message and returns its text without the "\n"; reads nothing after it. Protocol
// errors for a length of 0, over kMaxMultistreamMessage or malformed, and a missing "\n"; an end
// of the stream inside the message is ConnectionClosed.
Task<Expected<std::string>> read_multistream_text(ByteStream& stream);

// One message read as read_multistream_text does, for a caller that takes it without a coroutine
// of its own where the stream already holds it (ByteStream::read_now): take_held() first, and
// read_rest() only when it is not whole.
class MultistreamMessageReader {
 public:
  // Takes what the stream holds of the message, never past its end; true once it is whole.
  [[nodiscard]] Expected<bool> take_held(ByteStream& stream);
  // Reads the rest of the message through the stream's reads, taking what it holds between them.
  Task<Expected<void>> read_rest(ByteStream& stream);
  // The whole message's text without the "\n".
  [[nodiscard]] std::string take_text();

 private:
  // Where the next bytes of the message go: the next byte of the length, or the rest of the text.
  [[nodiscard]] std::span<std::uint8_t> room() noexcept;
  // Counts `n` bytes put into room(); true once the message is whole.
  Expected<bool> added(std::size_t n);

  std::uint8_t prefix_[2] = {};
  std::size_t prefix_size_ = 0;
  bool in_text_ = false;  // the length is read, the text is being read
  std::string text_;
  std::size_t text_size_ = 0;
};

// The wire form of one message ("<uvarint len><text>\n"), shared by writer and tests.
[[nodiscard]] core::Bytes multistream_message(std::string_view text);
// Appends that form to `out` (which the caller may have reserved for all it lays out).
void append_multistream_message(core::Bytes& out, std::string_view text);
// The size of that form.
[[nodiscard]] std::size_t multistream_message_size(std::string_view text) noexcept;

}  // namespace halvo::libp2p
