// ServerFrame: a helper node's reply to each client frame of the Noise-protected HTTP exchange
// ("halvo-c-http/1"). The program only reads it.
//
// One JSON text per frame, tagged by "kind" ("ack", "chunk", "done", "error") anywhere in the
// object, or first in an array whose other elements are the members in order. Every member is
// required; unknown members are ignored; only whitespace may follow the value. Errors found while
// scanning the text carry " at line L column C"; errors of the buffered members carry none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "codec/tagged.h"
#include "core/bytes.h"

namespace halvo::records {

struct ServerFrameAck {
  std::string transfer_id;
  std::uint16_t index = 0;
  std::uint16_t response_chunks = 0;
  std::uint32_t response_len = 0;
  static const codec::RecordTable<ServerFrameAck>& codec_table();
  friend bool operator==(const ServerFrameAck&, const ServerFrameAck&) = default;
};

struct ServerFrameChunk {
  std::string transfer_id;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint32_t total_len = 0;
  std::string chunk;  // padded standard base64 of this piece of the response
  static const codec::RecordTable<ServerFrameChunk>& codec_table();
  friend bool operator==(const ServerFrameChunk&, const ServerFrameChunk&) = default;
};

struct ServerFrameDone {
  static const codec::RecordTable<ServerFrameDone>& codec_table();
  friend bool operator==(const ServerFrameDone&, const ServerFrameDone&) = default;
};

struct ServerFrameError {
  std::string code;
  static const codec::RecordTable<ServerFrameError>& codec_table();
  friend bool operator==(const ServerFrameError&, const ServerFrameError&) = default;
};

using ServerFrame =
    std::variant<ServerFrameAck, ServerFrameChunk, ServerFrameDone, ServerFrameError>;

// Reads one decrypted frame.
[[nodiscard]] codec::CodecResult<ServerFrame> read_server_frame(core::ByteView plaintext);

}  // namespace halvo::records

template <>
struct halvo::codec::SumTraits<halvo::records::ServerFrame> {
  static constexpr std::string_view type_name = "ServerFrame";
  static constexpr std::array<std::string_view, 4> names{"ack", "chunk", "done", "error"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};
