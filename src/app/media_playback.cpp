/*
 * Builds the function the media scheme calls to read an attachment: it turns the scheme's range
 * into the store's own request type and the store's answer back into the scheme's. Each call takes
 * the session and the active profile's location afresh, so a lock between two requests takes
 * effect at the next one. The first step that fails ends the call with its error.
 */
#include "app/media_playback.h"

#include "core/bytes.h"
#include "storage/attachment_export.h"
#include "storage/db.h"

namespace halvo::app {

namespace {

storage::ByteRangeRequest store_range(const MediaByteRange& range) {
  using Kind = MediaByteRange::Kind;
  switch (range.kind) {
    case Kind::None:
      return storage::ByteRangeRequest::full();
    case Kind::Closed:
      return storage::ByteRangeRequest::from_to(range.first, range.last);
    case Kind::From:
      return storage::ByteRangeRequest::from(range.first);
    case Kind::Suffix:
      return storage::ByteRangeRequest::suffix(range.length);
    case Kind::Malformed:
      break;
  }
  // The store answers an unreadable range as unsatisfiable.
  return storage::ByteRangeRequest::invalid();
}

}  // namespace

MediaPlaybackReader store_media_playback(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](const std::string& attachment_id,
                                    const MediaByteRange& range) -> core::Result<MediaPlayback> {
    // The scheme checked the lock already; a lock since then ends the read here.
    auto session = state->session();
    if (!session)
      return core::fail(core::AppError::internal("the profile was locked"));
    const auto location = state->active_profile_location();
    HALVO_TRY_ASSIGN(auto storage, storage::open_db(location));
    // The key is passed as a view into the session, so the session has to stay in scope until this
    // read returns.
    HALVO_TRY_ASSIGN(auto answer, storage::media_file_for_playback(
                                      storage, location, session->storage_key.view(), attachment_id,
                                      store_range(range)));
    if (const auto* slice = std::get_if<storage::PlaybackSlice>(&answer)) {
      return MediaSpan{std::string(core::as_text(slice->bytes)), slice->mime_type, slice->total,
                       slice->start};
    }
    return MediaUnsatisfiable{std::get<storage::NotSatisfiable>(answer).total};
  };
}

}  // namespace halvo::app
