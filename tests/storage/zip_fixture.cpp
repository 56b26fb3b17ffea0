/*
 * Reads a finished archive out of a libzip buffer source into plain bytes, and rewrites the size
 * fields in such bytes directly, so that no zip library gets to correct them.
 */
#include "zip_fixture.h"

namespace halvo::storage::testing {

core::Bytes take_zip_buffer(zip_source_t* buffer) {
  zip_stat_t st;
  zip_source_stat(buffer, &st);
  core::Bytes out(st.size);
  zip_source_open(buffer);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

core::Bytes with_declared_size(core::Bytes zip, std::uint32_t size) {
  auto patch = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) {
      // Zip fields are little-endian, lowest byte first: a size of 0x01020304 is stored as 04 03
      // 02 01.
      zip[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    }
  };
  for (std::size_t i = 0; i + 4 <= zip.size(); ++i) {
    if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 3 && zip[i + 3] == 4) {
      patch(i + 22);
    } else if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 1 && zip[i + 3] == 2) {
      patch(i + 24);
    }
  }
  return zip;
}

}  // namespace halvo::storage::testing
