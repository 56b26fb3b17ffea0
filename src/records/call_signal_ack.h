// CallSignalAck: the response to a call-signal request, a CBOR map {"call_id": 16-byte UUID,
// "accepted": bool}. Unknown text keys are skipped; a repeated key or a missing member fails.
#pragma once

#include "codec/tagged.h"
#include "core/bytes.h"
#include "core/uuid.h"

namespace halvo::records {

struct CallSignalAck {
  core::Uuid call_id;
  bool accepted = false;

  static const codec::RecordTable<CallSignalAck>& codec_table();

  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<CallSignalAck> from_cbor(core::ByteView bytes);

  friend bool operator==(const CallSignalAck&, const CallSignalAck&) = default;
};

}  // namespace halvo::records
