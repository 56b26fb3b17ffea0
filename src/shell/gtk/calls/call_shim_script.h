// The script that the GTK window injects into its own page (top frame, the app origin only,
// before any page script runs): the page's RTCPeerConnection, getUserMedia for audio and
// getStats, carried over the window's message channel to the native call engine as
// "callmedia:<operation>" messages. The engine's events come back as calls of
// window.__halvoCallMediaEvent.
#pragma once

#include <string_view>

namespace halvo::shell {

inline constexpr std::string_view kCallMediaPrefix = "callmedia:";
inline constexpr std::string_view kCallMediaEventFunction = "__halvoCallMediaEvent";

[[nodiscard]] std::string_view call_shim_script();

}  // namespace halvo::shell
