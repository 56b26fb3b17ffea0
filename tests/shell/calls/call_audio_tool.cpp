// The call audio checks for the end-to-end scripts, on the command line:
//   call_audio_tool speak <out.wav> <lead seconds> <times> <text>
//       espeak-ng speech at 48 kHz mono after a lead of silence, said <times> times over
//   call_audio_tool measure <said.wav> <other.wav> <heard> <raw48|wav>
//       prints {"rms": r, "correlation": c, "control": k}: the loudness of what was heard, the
//       best envelope correlation with what the far end said, and the same with the sentence it
//       did not say (the control)
// Exit status 0, or 1 when sox or espeak-ng failed, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "call_audio_check.h"

namespace {

using namespace halvo::shell::testing;

int speak(const std::filesystem::path& out, double lead, int times, const std::string& text) {
  std::filesystem::path tmp = out.parent_path();
  std::filesystem::path once = tmp / (out.stem().string() + ".once.wav");
  if (!make_speech_wav(text, once, lead, tmp) || !repeat_wav(once, out, times)) {
    std::fputs("call_audio_tool: espeak-ng or sox failed\n", stderr);
    return 1;
  }
  return 0;
}

int measure(const std::filesystem::path& said, const std::filesystem::path& other,
            const std::filesystem::path& heard, const std::string& format) {
  std::filesystem::path tmp = heard.parent_path();
  auto sent = sox_to_8k(said, "", tmp);
  auto control = sox_to_8k(other, "", tmp);
  auto got = sox_to_8k(heard, format == "raw48" ? "-t raw -r 48000 -e signed -b 16 -c 1" : "", tmp);
  if (!sent || !control || !got) {
    std::fputs("call_audio_tool: sox could not read the audio\n", stderr);
    return 1;
  }
  // The heard recording may start anywhere in a repeated sentence: shifts cover all of it.
  std::size_t shift = got->size() / 160 + 1;
  std::printf("{\"rms\": %.5f, \"correlation\": %.4f, \"control\": %.4f}\n", rms(*got),
              envelope_correlation(*sent, *got, shift),
              envelope_correlation(*control, *got, shift));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "speak" && argc == 6) {
    return speak(argv[2], std::atof(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  if (what == "measure" && argc == 6) {
    return measure(argv[2], argv[3], argv[4], argv[5]);
  }
  std::fputs(
      "usage: call_audio_tool speak <out.wav> <lead> <times> <text>\n"
      "       call_audio_tool measure <said.wav> <other.wav> <heard> <raw48|wav>\n",
      stderr);
  return 2;
}
