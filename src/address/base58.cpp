#include "address/base58.h"

#include <array>
#include <cstdint>
#include <vector>

namespace halvo::address {
namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

constexpr std::array<int, 256> make_index(std::string_view alphabet) {
  std::array<int, 256> index{};
  for (auto& v : index)
    v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    index[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return index;
}

constexpr auto kBase58Index = make_index(kBase58Alphabet);
constexpr std::uint64_t kBase58Power5 = 58ull * 58 * 58 * 58 * 58;
constexpr auto kBase32Index = make_index(kBase32Alphabet);

}  // namespace

// Both directions work on 32-bit limbs, five base-58 digits at a time (58^5 < 2^32), instead of
// one byte and one digit at a time: a peer id (38 bytes, 52 digits) is converted in about a
// hundred limb steps instead of two thousand byte steps. Peer ids are parsed and written on
// every message's way (its wake, its collection, its dispatch).

std::string base58btc_encode(core::ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0)
    ++zeros;
  // The number as limbs, most significant first.
  const core::ByteView rest = bytes.subspan(zeros);
  std::vector<std::uint32_t> limbs((rest.size() + 3) / 4, 0);
  const std::size_t lead = (4 - rest.size() % 4) % 4;  // the first limb's missing high bytes
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::size_t at = i + lead;
    limbs[at / 4] |= static_cast<std::uint32_t>(rest[i]) << (8 * (3 - at % 4));
  }
  // Repeated division by 58^5; each remainder gives five digits, least significant first.
  std::string reversed;
  reversed.reserve(rest.size() * 138 / 100 + 5);
  std::size_t first = 0;  // the first non-zero limb
  while (first < limbs.size()) {
    std::uint64_t remainder = 0;
    for (std::size_t i = first; i < limbs.size(); ++i) {
      const std::uint64_t value = (remainder << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(value / kBase58Power5);
      remainder = value % kBase58Power5;
    }
    while (first < limbs.size() && limbs[first] == 0)
      ++first;
    for (int d = 0; d < 5; ++d) {
      reversed.push_back(kBase58Alphabet[remainder % 58]);
      remainder /= 58;
    }
  }
  // The last group's high digits are zeros, not part of the number.
  while (!reversed.empty() && reversed.back() == kBase58Alphabet[0])
    reversed.pop_back();
  std::string out(zeros, kBase58Alphabet[0]);
  out.append(reversed.rbegin(), reversed.rend());
  return out;
}

std::optional<core::Bytes> base58btc_decode(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1')
    ++ones;
  // The number as limbs, least significant first; each group of up to five digits multiplies
  // it by 58^(group length) and adds the group's value.
  std::vector<std::uint32_t> limbs;
  limbs.reserve((text.size() - ones) * 733 / 4000 + 2);
  for (std::size_t i = ones; i < text.size();) {
    std::uint32_t group = 0;
    std::uint32_t scale = 1;
    for (int d = 0; d < 5 && i < text.size(); ++d, ++i) {
      const int digit = kBase58Index[static_cast<unsigned char>(text[i])];
      if (digit < 0)
        return std::nullopt;
      group = group * 58 + static_cast<std::uint32_t>(digit);
      scale *= 58;
    }
    std::uint64_t carry = group;
    for (auto& limb : limbs) {
      const std::uint64_t value = static_cast<std::uint64_t>(limb) * scale + carry;
      limb = static_cast<std::uint32_t>(value);
      carry = value >> 32;
    }
    if (carry != 0)
      limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  core::Bytes out(ones, 0);
  bool leading = true;  // the number's bytes start at its first non-zero one
  for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto byte = static_cast<std::uint8_t>(*it >> shift);
      if (leading && byte == 0)
        continue;
      leading = false;
      out.push_back(byte);
    }
  }
  return out;
}

std::string base32_lower_encode(core::ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0)
    out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<core::Bytes> base32_lower_decode(std::string_view text) {
  // Lengths 1, 3 and 6 modulo 8 cannot come from whole bytes.
  const std::size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6)
    return std::nullopt;
  core::Bytes out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kBase32Index[static_cast<unsigned char>(c)];
    if (v < 0)
      return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  if ((buffer & ((1u << bits) - 1)) != 0)
    return std::nullopt;
  return out;
}

}  // namespace halvo::address
