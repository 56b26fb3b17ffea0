#include "call_audio_check.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace halvo::shell::testing {

namespace {

std::string q(const std::filesystem::path& p) {
  // The paths are the test's own temporary files; quoted for the shell all the same.
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<double> envelope(const std::vector<std::int16_t>& s) {
  constexpr std::size_t kFrame = 160;  // 20 ms at 8 kHz
  std::vector<double> out;
  for (std::size_t i = 0; i + kFrame <= s.size(); i += kFrame) {
    double sum = 0;
    for (std::size_t j = i; j < i + kFrame; ++j) {
      sum += static_cast<double>(s[j]) * s[j];
    }
    out.push_back(std::sqrt(sum / kFrame));
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::int16_t>> sox_to_8k(const std::filesystem::path& in,
                                                   const std::string& input_args,
                                                   const std::filesystem::path& tmp) {
  std::filesystem::path raw = tmp / (in.filename().string() + ".8k.raw");
  std::string cmd = "sox " + input_args + " " + q(in) + " -t raw -r 8000 -e signed -b 16 -c 1 " +
                    q(raw) + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    return std::nullopt;
  }
  std::ifstream f(raw, std::ios::binary);
  std::vector<std::int16_t> samples;
  std::int16_t v = 0;
  while (f.read(reinterpret_cast<char*>(&v), sizeof v)) {
    samples.push_back(v);
  }
  return samples;
}

double rms(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) {
    return 0;
  }
  double sum = 0;
  for (std::int16_t s : samples) {
    double x = s / 32768.0;
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

double envelope_correlation(const std::vector<std::int16_t>& sent,
                            const std::vector<std::int16_t>& received,
                            std::size_t max_shift_frames) {
  std::vector<double> a = envelope(sent);
  std::vector<double> b = envelope(received);
  double best = -1;
  auto max_shift = static_cast<std::ptrdiff_t>(max_shift_frames);
  for (std::ptrdiff_t shift = -max_shift; shift <= max_shift; ++shift) {
    // received frame i + shift against sent frame i
    std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, -shift);
    std::ptrdiff_t last = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(a.size()),
                                                   static_cast<std::ptrdiff_t>(b.size()) - shift);
    if (last - first < 50) {
      continue;  // under a second in common says nothing
    }
    auto n = static_cast<double>(last - first);
    double ma = 0;
    double mb = 0;
    for (std::ptrdiff_t i = first; i < last; ++i) {
      ma += a[i];
      mb += b[i + shift];
    }
    ma /= n;
    mb /= n;
    double cov = 0;
    double va = 0;
    double vb = 0;
    for (std::ptrdiff_t i = first; i < last; ++i) {
      double x = a[i] - ma;
      double y = b[i + shift] - mb;
      cov += x * y;
      va += x * x;
      vb += y * y;
    }
    if (va > 0 && vb > 0) {
      best = std::max(best, cov / std::sqrt(va * vb));
    }
  }
  return best;
}

bool make_speech_wav(const std::string& text, const std::filesystem::path& out, double lead_seconds,
                     const std::filesystem::path& tmp) {
  std::filesystem::path bare = tmp / (out.filename().string() + ".bare.wav");
  std::filesystem::path text_file = tmp / (out.filename().string() + ".txt");
  std::ofstream(text_file) << text;
  std::string speak = "espeak-ng -f " + q(text_file) + " -w " + q(bare) + " 2>/dev/null";
  std::string pad = "sox " + q(bare) + " -r 48000 -c 1 " + q(out) + " pad " +
                    std::to_string(lead_seconds) + " 1 2>/dev/null";
  return std::system(speak.c_str()) == 0 && std::system(pad.c_str()) == 0;
}

bool repeat_wav(const std::filesystem::path& in, const std::filesystem::path& out, int times) {
  std::string cmd = "sox";
  for (int i = 0; i < times; ++i) {
    cmd += " " + q(in);
  }
  cmd += " " + q(out) + " 2>/dev/null";
  return times > 0 && std::system(cmd.c_str()) == 0;
}

}  // namespace halvo::shell::testing
