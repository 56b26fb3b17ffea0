/*
 * Gives the codec the tables for the card and its nested fields and links, and turns a whole card
 * into JSON text and back through them. Because the card's digest is taken over that text, the
 * order and flags in these tables are part of what the digest depends on.
 */
#include "records/profile_extensions.h"

#include "codec/codec.h"

namespace halvo::records {

using codec::field;
using codec::kDefault;
using codec::RecordTable;

const RecordTable<ProfileField>& ProfileField::codec_table() {
  static const RecordTable<ProfileField> table{
      "ProfileField",
      {field<&ProfileField::value>("value", kDefault),
       field<&ProfileField::visibility>("visibility", kDefault)}};
  return table;
}

const RecordTable<ProfileLink>& ProfileLink::codec_table() {
  // No kOmit on label, so an absent one is still written. Adding the flag would change the text,
  // and so the digest, of every card that has an unlabelled link.
  static const RecordTable<ProfileLink> table{
      "ProfileLink",
      {field<&ProfileLink::type>("type", kDefault), field<&ProfileLink::label>("label", kDefault),
       field<&ProfileLink::url>("url", kDefault),
       field<&ProfileLink::visibility>("visibility", kDefault)}};
  return table;
}

const RecordTable<ProfileExtensions>& ProfileExtensions::codec_table() {
  using R = ProfileExtensions;
  static const RecordTable<R> table{
      "ProfileExtensions",
      {field<&R::about>("about", kDefault), field<&R::status>("status", kDefault),
       field<&R::mood>("mood", kDefault), field<&R::email>("email", kDefault),
       field<&R::phone>("phone", kDefault), field<&R::links>("links", kDefault)}};
  return table;
}

std::string profile_extensions_json(const ProfileExtensions& card) {
  return codec::to_json(card);
}

codec::CodecResult<ProfileExtensions> parse_profile_extensions_json(std::string_view text) {
  return codec::from_json<ProfileExtensions>(text);
}

}  // namespace halvo::records
