// Measuring what a call carried: the loudness of received audio and how closely its loudness
// over time follows the speech that was sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvo::shell::testing {

// Signed 16-bit mono samples at 8 kHz, converted by sox from any file sox reads (`input_args`
// are sox's format options placed before the input, e.g. "-t raw -r 48000 -e signed -b 16 -c 1").
[[nodiscard]] std::optional<std::vector<std::int16_t>> sox_to_8k(const std::filesystem::path& in,
                                                                 const std::string& input_args,
                                                                 const std::filesystem::path& tmp);

// Root mean square, 1.0 being full scale.
[[nodiscard]] double rms(const std::vector<std::int16_t>& samples);

// The best normalised correlation of the two loudness envelopes (20 ms frames) over shifts of
// up to `max_shift_frames` either way (a recording may start before or after the sent file's
// first sample reached the wire), on the frames both cover.
[[nodiscard]] double envelope_correlation(const std::vector<std::int16_t>& sent,
                                          const std::vector<std::int16_t>& received,
                                          std::size_t max_shift_frames = 150);

// Writes speech by espeak-ng to a WAV file, padded with `lead_seconds` of silence before it.
[[nodiscard]] bool make_speech_wav(const std::string& text, const std::filesystem::path& out,
                                   double lead_seconds, const std::filesystem::path& tmp);

// Writes `in` `times` times over, one after the other, to `out` (a microphone that keeps
// talking however long the call takes to be answered).
[[nodiscard]] bool repeat_wav(const std::filesystem::path& in, const std::filesystem::path& out,
                              int times);

}  // namespace halvo::shell::testing
