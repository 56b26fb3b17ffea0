#include "codec/cbor_writer.h"

namespace halvo::codec {

void CborWriter::write_byte_array(core::ByteView bytes) {
  head(cbor::kArray, bytes.size());
  // Each element takes one byte (values 0-23) or two (0x18 and the value): size once, then
  // fill through a raw pointer instead of growing per element.
  std::size_t extra = 0;
  for (std::uint8_t b : bytes) {
    extra += b >= 24 ? 2 : 1;
  }
  std::size_t at = out_->size();
  out_->resize(at + extra);
  std::uint8_t* p = out_->data() + at;
  for (std::uint8_t b : bytes) {
    if (b >= 24) {
      *p++ = 0x18;
    }
    *p++ = b;
  }
}

}  // namespace halvo::codec
