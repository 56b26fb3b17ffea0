/*
 * Decodes a request, requires a session, gathers one chat's figures and file page from the profile
 * database, and writes them as JSON. The handler hands over to statistics_body, which supplies the
 * storage key and the database to chat_statistics. The totals come straight from SQL, while the
 * search runs in memory over names decrypted row by row. The file totals and the file list share
 * one FROM clause, so they apply the same rule about deleted messages.
 */
#include "api/commands/chat_statistics.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "api/commands/body_frame.h"
#include "core/text.h"
#include "crypto/storage_crypto.h"

namespace halvo::api {

namespace {

// The attachments of the chat's messages that are not deleted.
constexpr std::string_view kFilesFrom =
    " FROM message_attachments JOIN messages ON messages.message_id = "
    "message_attachments.message_id WHERE messages.chat_id = ?1 AND messages.deleted_at IS NULL";

// The request spells its keys in camel case, while the answer written below uses snake case. The
// page numbers are kept here as sent; chat_statistics brings them into range.
struct StatisticsArgs {
  std::string chat_id;
  std::optional<std::string> file_search;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  static const codec::RecordTable<StatisticsArgs>& codec_table() {
    // Built once, at the first call, and alive until the program ends, so returning a reference to
    // it is valid.
    static const codec::RecordTable<StatisticsArgs> table{
        "StatisticsArgs",
        {codec::field<&StatisticsArgs::chat_id>("chatId"),
         codec::field<&StatisticsArgs::file_search>("fileSearch"),
         codec::field<&StatisticsArgs::page>("page"),
         codec::field<&StatisticsArgs::page_size>("pageSize")}};
    return table;
  }
};

// Unicode lower case (ICU's root rules), so that "отчёт" finds "ОТЧЁТ.pdf"; text that is not
// valid UTF-8 is compared as it stands.
std::string unicode_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes: "é" is 2 bytes and 1 unit, an emoji of 4
  // bytes is 2 units. The extra unit leaves room for the terminating zero.
  std::vector<UChar> wide(text.size() + 1);
  int32_t wide_length = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  // Lower-casing can lengthen a text (a capital I with a dot above becomes two units).
  std::vector<UChar> lower(static_cast<std::size_t>(wide_length) * 3 + 1);
  const int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                            wide.data(), wide_length, "", &status);
  // ICU calls do nothing when entered with a failed status, so the status is tested before
  // lower_length is used for sizing.
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  // One UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two
  // units, so this size always suffices.
  std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  // Cuts the unused tail. For "pdf" the buffer has 3 * 3 + 1 = 10 bytes and 3 are filled; without
  // the cut the needle would carry 7 zero bytes and match no ordinary name.
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// The needle must already be in lower case, since only the file's side is converted here. A needle
// "image" finds a file through its type "image/png" even when its name says nothing of the kind.
bool matches(const AttachmentRecordView& file, const std::string& needle) {
  return unicode_lower(file.file_name).find(needle) != std::string::npos ||
         unicode_lower(file.mime_type).find(needle) != std::string::npos ||
         unicode_lower(file.media_kind).find(needle) != std::string::npos;
}

// For aggregate queries without GROUP BY, which yield exactly one row even when nothing matches.
// That is why the row flag of step() is not looked at before column 0 is read. The SQL must take
// the chat id as its one parameter.
core::Result<std::int64_t> single_int(storage::Storage& db, std::string sql,
                                      std::string_view chat_id) {
  HALVO_TRY_ASSIGN(auto statement, db.prepare_cached(sql));
  HALVO_TRY(statement.bind_all({std::string(chat_id)}));
  HALVO_TRY(statement.step());
  return statement.column_int(0);
}

core::Result<std::vector<AttachmentRecordView>> read_files(storage::Storage& db, core::ByteView key,
                                                           std::string_view chat_id) {
  // The column numbers read below follow the order of this select list, so both must change
  // together. The id breaks ties between equal times; otherwise files of the same moment could
  // swap places between two calls and show up on two pages or on none.
  HALVO_TRY_ASSIGN(
      auto statement,
      db.prepare_cached(
          "SELECT message_attachments.id, message_attachments.message_id, file_name_encrypted, "
          "mime_type, media_kind, size_bytes, CASE WHEN message_attachments.status = 'available' "
          "THEN size_bytes ELSE bytes_transferred END, message_attachments.status, "
          "message_attachments.direction, message_attachments.created_at" +
          std::string(kFilesFrom) +
          " ORDER BY message_attachments.created_at DESC, message_attachments.id DESC"));
  HALVO_TRY(statement.bind_all({std::string(chat_id)}));
  std::vector<AttachmentRecordView> files;
  while (true) {
    HALVO_TRY_ASSIGN(bool row, statement.step());
    if (!row) {
      break;
    }
    AttachmentRecordView file;
    HALVO_TRY_ASSIGN(file.attachment_id, statement.column_text(0));
    HALVO_TRY_ASSIGN(file.message_id, statement.column_text(1));
    HALVO_TRY_ASSIGN(auto sealed_name, statement.column_text(2));
    // A name that does not decrypt costs the file its name but not its place in the list, so one
    // damaged row does not fail the whole answer. A search then sees the replacement word.
    auto name = crypto::decrypt_field(key, sealed_name);
    file.file_name = name ? std::move(*name) : std::string("attachment");
    HALVO_TRY_ASSIGN(file.mime_type, statement.column_text(3));
    HALVO_TRY_ASSIGN(file.media_kind, statement.column_text(4));
    HALVO_TRY_ASSIGN(file.size_bytes, statement.column_int(5));
    // The CASE column: a file of 1000 bytes gives 1000 once its status is 'available', and 400
    // while 400 bytes have been transferred. The storage_bytes sum uses the same expression.
    HALVO_TRY_ASSIGN(file.local_bytes, statement.column_int(6));
    HALVO_TRY_ASSIGN(file.status, statement.column_text(7));
    HALVO_TRY_ASSIGN(file.direction, statement.column_text(8));
    HALVO_TRY_ASSIGN(file.created_at, statement.column_text(9));
    files.push_back(std::move(file));
  }
  return files;
}

core::Result<ChatStorageStats> statistics_body(CommandContext& context,
                                               const StatisticsArgs& args) {
  // The session stays in this scope until chat_statistics returns, because the key is passed on as
  // a view.
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return chat_statistics(db, session.storage_key.view(), args.chat_id, args.file_search, args.page,
                         args.page_size);
}

}  // namespace

core::Result<ChatStorageStats> chat_statistics(storage::Storage& db, core::ByteView storage_key,
                                               std::string_view chat_id,
                                               const std::optional<std::string>& file_search,
                                               std::int64_t page, std::int64_t page_size) {
  ChatStorageStats stats;
  stats.chat_id = std::string(chat_id);
  {
    // Tested before counting, since the aggregates below would answer 0 for an unknown chat and
    // make it look like an empty one.
    HALVO_TRY_ASSIGN(auto statement,
                     db.prepare_cached("SELECT created_at FROM chats WHERE id = ?1"));
    HALVO_TRY(statement.bind_all({std::string(chat_id)}));
    HALVO_TRY_ASSIGN(bool found, statement.step());
    if (!found) {
      return core::fail(core::AppErrorKind::ChatNotFound);
    }
    HALVO_TRY_ASSIGN(stats.created_at, statement.column_text(0));
  }
  HALVO_TRY_ASSIGN(stats.message_count,
                   single_int(db,
                              "SELECT COUNT(*) FROM messages WHERE chat_id = ?1 AND deleted_at "
                              "IS NULL",
                              chat_id));
  // Counted in SQL, so it is independent of the search; files_total further down is the filtered
  // number.
  HALVO_TRY_ASSIGN(stats.file_count,
                   single_int(db, "SELECT COUNT(*)" + std::string(kFilesFrom), chat_id));
  // SUM over no rows is NULL in SQL; COALESCE turns that into 0 for a chat without files.
  HALVO_TRY_ASSIGN(stats.storage_bytes,
                   single_int(db,
                              "SELECT COALESCE(SUM(CASE WHEN message_attachments.status = "
                              "'available' THEN size_bytes ELSE bytes_transferred END), 0)" +
                                  std::string(kFilesFrom),
                              chat_id));
  HALVO_TRY_ASSIGN(auto files, read_files(db, storage_key, chat_id));
  std::string needle;
  if (file_search) {
    // Trimmed first, so a search of blanks alone ends up empty and filters nothing, just like an
    // absent one.
    needle = unicode_lower(core::trim_unicode(*file_search));
  }
  if (!needle.empty()) {
    std::erase_if(files, [&](const AttachmentRecordView& file) { return !matches(file, needle); });
  }
  // Taken after the filter and before paging, so a caller can work out the pages: 45 matches at 20
  // per page make 3.
  stats.files_total = static_cast<std::int64_t>(files.size());
  // Never below 1, which also keeps the division below defined: 0 or -5 becomes 1, and 250 becomes
  // 100. A negative page becomes page 0.
  stats.page_size = page_size < 2 ? 1 : std::min(page_size, kMaxStatisticsPageSize);
  stats.page = page < 1 ? 0 : page;
  // The page is compared before it is multiplied, so a page far past the end cannot wrap the
  // offset around into the list.
  auto page_index = static_cast<std::uint64_t>(stats.page);
  auto size = static_cast<std::uint64_t>(stats.page_size);
  // With 45 files and size 20, page 2 passes (2 <= 2, 40 < 45) and holds the last 5. With 40 files
  // it passes the first test but not the second (40 < 40), so the list stays empty; a page past
  // the end is no error.
  if (page_index <= files.size() / size && page_index * size < files.size()) {
    std::uint64_t skip = page_index * size;
    auto first = files.begin() + static_cast<std::ptrdiff_t>(skip);
    auto last = first + std::min<std::ptrdiff_t>(stats.page_size, files.end() - first);
    stats.files.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  return stats;
}

// Writes the clamped page and page size, so the caller sees the values that were really applied.
void write_chat_storage_stats(codec::JsonWriter& writer, const ChatStorageStats& stats) {
  writer.begin_object();
  writer.key("chat_id");
  writer.write_string(stats.chat_id);
  writer.key("created_at");
  writer.write_string(stats.created_at);
  writer.key("message_count");
  writer.write_int(stats.message_count);
  writer.key("file_count");
  writer.write_int(stats.file_count);
  writer.key("storage_bytes");
  writer.write_int(stats.storage_bytes);
  writer.key("files_total");
  writer.write_int(stats.files_total);
  writer.key("page");
  writer.write_int(stats.page);
  writer.key("page_size");
  writer.write_int(stats.page_size);
  writer.key("files");
  writer.begin_array();
  for (const auto& file : stats.files) {
    writer.begin_object();
    writer.key("attachment_id");
    writer.write_string(file.attachment_id);
    writer.key("message_id");
    writer.write_string(file.message_id);
    writer.key("file_name");
    writer.write_string(file.file_name);
    writer.key("mime_type");
    writer.write_string(file.mime_type);
    writer.key("media_kind");
    writer.write_string(file.media_kind);
    writer.key("size_bytes");
    writer.write_int(file.size_bytes);
    writer.key("local_bytes");
    writer.write_int(file.local_bytes);
    writer.key("status");
    writer.write_string(file.status);
    writer.key("direction");
    writer.write_string(file.direction);
    writer.key("created_at");
    writer.write_string(file.created_at);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

void get_chat_statistics(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder) {
  auto start = std::chrono::steady_clock::now();
  auto args = args_or_reject<StatisticsArgs>(request, responder);
  if (!args) {
    return;
  }
  auto stats = statistics_body(context, *args);
  // A locked profile is left out of the timing log; other failures are logged as unsuccessful.
  if (stats || stats.error().kind() != core::AppErrorKind::ProfileLocked) {
    log_timing("get_chat_statistics", start, stats.has_value());
  }
  answer_value(responder, stats, write_chat_storage_stats);
}

}  // namespace halvo::api
