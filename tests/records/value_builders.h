// Test helpers of the records suite: codec values and their CBOR bytes built in place, and the
// random byte edits with which the differential reader tests turn valid inputs into broken ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <utility>

#include "codec/cbor_writer.h"
#include "codec/value.h"
#include "core/bytes.h"

namespace halvo::records::testing {

inline core::Bytes cbor_of(const codec::Value& v) {
  core::Bytes out;
  codec::CborWriter w(out);
  codec::write_cbor(v, w);
  return out;
}

inline codec::Value map_of(std::initializer_list<std::pair<codec::Value, codec::Value>> entries) {
  codec::Value m = codec::Value::map();
  for (const auto& [k, v] : entries) {
    m.insert(k, v);
  }
  return m;
}

inline codec::Value seq_of(std::initializer_list<codec::Value> elements) {
  codec::Value s = codec::Value::sequence();
  for (const auto& e : elements) {
    s.push(e);
  }
  return s;
}

// A sequence of integers, as the records carry byte strings in their JSON-shaped form.
inline codec::Value int_seq(std::initializer_list<int> values) {
  codec::Value s = codec::Value::sequence();
  for (int i : values) {
    s.push(codec::Value(i));
  }
  return s;
}

// One to three random edits of `b`: a byte overwritten, removed or inserted. The draws from
// `rng` are always made in the same order, so a seed names one sequence of inputs.
inline void mutate_bytes(std::mt19937& rng, core::Bytes& b) {
  int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    std::size_t at = rng() % b.size();
    switch (rng() % 3) {
      case 0:
        b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
    }
  }
}

}  // namespace halvo::records::testing
