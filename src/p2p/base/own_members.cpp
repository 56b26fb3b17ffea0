/*
 * Finds a member name by linear search and returns the ready-made variant value at the same index.
 */
#include "p2p/base/own_members.h"

#include <utility>

namespace halvo::p2p {
namespace {

template <std::size_t... I>
constexpr std::array<OwnMember, sizeof...(I)> every_member(std::index_sequence<I...>) {
  return {OwnMember{std::in_place_index<I>}...};
}

constexpr auto kMembers = every_member(std::make_index_sequence<std::variant_size_v<OwnMember>>{});

}  // namespace

std::optional<OwnMember> own_member(std::string_view name) {
  for (std::size_t i = 0; i < kOwnMemberNames.size(); ++i) {
    if (kOwnMemberNames[i] == name) {
      return kMembers[i];
    }
  }
  return std::nullopt;
}

}  // namespace halvo::p2p
