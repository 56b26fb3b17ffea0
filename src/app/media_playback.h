// The media scheme's playback read: a byte window of an available attachment of the active
// profile, decrypted with the unlocked session's storage key.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/media_scheme.h"

namespace halvo::app {

using MediaPlaybackReader =
    std::function<core::Result<MediaPlayback>(const std::string&, const MediaByteRange&)>;

// Opens the active profile's store for each request (each runs on its own thread) and reads the
// window the range asks for. Errors: message_not_found when no available attachment has that
// id; internal when the profile is locked by then, or the store or the file fails.
[[nodiscard]] MediaPlaybackReader store_media_playback(std::shared_ptr<const AppState> state);

}  // namespace halvo::app
