// Internal: the streaming readers of WebRtcMailboxResponse "signals" answers.
//
// The general reader buffers the whole answer before reading it, and a buffered value costs
// dozens of bytes per element, so an item blob of N bytes would take about 40 N bytes of memory.
// These readers take the same inputs with the same results and errors, but read in two passes
// over the input: the first finds the "kind" entry (skipping every other value), the second reads
// the members in place, a signal_blob straight into bytes and every unknown member skipped
// without being kept. Answers of other kinds go to the general reader.
#pragma once

#include <optional>
#include <string_view>

#include "codec/cbor_reader.h"
#include "codec/error.h"
#include "records/mailbox_response.h"

namespace halvo::records::detail {

// Reads one answer at the reader's position; nullopt when the answer is not "signals" (the
// reader is then left untouched).
[[nodiscard]] std::optional<codec::CodecResult<WebRtcMailboxResponse>> read_signals_cbor(
    codec::CborReader& reader);
// The same for a whole JSON text (only whitespace after the value).
[[nodiscard]] std::optional<codec::CodecResult<WebRtcMailboxResponse>> read_signals_json(
    std::string_view text);

}  // namespace halvo::records::detail
