// The profile card: five short text fields and a list of links, each with its own visibility.
// It is stored (the own card and each contact's received card) and exchanged as compact JSON;
// the readers accept the object form and the positional array form, every member defaulting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"

namespace halvo::records {

inline constexpr std::string_view kVisibilityContacts = "contacts";
inline constexpr std::string_view kVisibilityFavoritesOnly = "favorites_only";

struct ProfileField {
  std::string value;
  std::string visibility = std::string(kVisibilityContacts);

  bool operator==(const ProfileField&) const = default;
  static const codec::RecordTable<ProfileField>& codec_table();
};

struct ProfileLink {
  std::string type;
  std::optional<std::string> label;  // written as null when absent
  std::string url;
  std::string visibility = std::string(kVisibilityContacts);

  bool operator==(const ProfileLink&) const = default;
  static const codec::RecordTable<ProfileLink>& codec_table();
};

struct ProfileExtensions {
  ProfileField about;
  ProfileField status;
  ProfileField mood;
  ProfileField email;
  ProfileField phone;
  std::vector<ProfileLink> links;

  bool operator==(const ProfileExtensions&) const = default;
  static const codec::RecordTable<ProfileExtensions>& codec_table();
};

// The compact JSON text: members in declaration order, each field {"value","visibility"}, each
// link {"type","label","url","visibility"} with a null label when absent. The card's digest is
// the SHA-256 of this text.
[[nodiscard]] std::string profile_extensions_json(const ProfileExtensions& card);

// Reads a whole text (only white space may follow the value).
[[nodiscard]] codec::CodecResult<ProfileExtensions> parse_profile_extensions_json(
    std::string_view text);

}  // namespace halvo::records
