// Test signals for the SILK encoder: a speech-like voiced/unvoiced sequence with gliding pitch.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace silk::test {

// Syllables of 200 ms: voiced harmonics with a gliding pitch, a noisy consonant and short pauses.
inline std::vector<int16_t> speech_like(int rate, double seconds, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const int n = static_cast<int>(rate * seconds);
  std::vector<int16_t> out(static_cast<size_t>(n));
  double phase = 0;
  double lp = 0;
  for (int i = 0; i < n; i++) {
    const double t = static_cast<double>(i) / rate;
    const double syl = std::fmod(t, 0.2) / 0.2;  // position inside the syllable
    const int which = static_cast<int>(t / 0.2);
    const double f0 = 110.0 + 60.0 * std::sin(2 * M_PI * 0.7 * t) + 20.0 * (which % 3);
    phase += 2 * M_PI * f0 / rate;
    double v = 0;
    if (syl < 0.65) {
      const double env = std::sin(M_PI * syl / 0.65);
      for (int h = 1; h <= 12; h++) {
        const double f = h * f0;
        if (f > rate * 0.45) break;
        v += env * 2500.0 / h * std::sin(h * phase + 0.3 * h);
      }
    } else if (syl < 0.85) {
      lp = 0.5 * lp + noise(rng);
      v = (which % 2 ? 900.0 : 300.0) * (noise(rng) - lp * 0.5);
    }
    v += 20.0 * noise(rng);
    out[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  return out;
}

}  // namespace silk::test

namespace silk::test {

// Continuous voiced speech: harmonics of a gliding pitch shaped by formants that move between two
// vowels every 150 ms, so the voice activity detector never takes it for stationary noise.
inline std::vector<int16_t> vowel(int rate, double seconds, double f0 = 140.0) {
  const int n = static_cast<int>(rate * seconds);
  std::vector<int16_t> out(static_cast<size_t>(n));
  double phase = 0;
  auto formant = [](double f, double centre, double width) {
    const double d = (f - centre) / width;
    return 1.0 / (1.0 + d * d);
  };
  for (int i = 0; i < n; i++) {
    const double t = static_cast<double>(i) / rate;
    const double pitch = f0 * (1.0 + 0.15 * std::sin(2 * M_PI * 0.8 * t));
    phase += 2 * M_PI * pitch / rate;
    const double mix = 0.5 + 0.5 * std::sin(2 * M_PI * t / 0.3);  // 0 = "a", 1 = "i"
    double v = 0;
    for (int h = 1; h <= 30 && h * pitch < rate * 0.45; h++) {
      const double f = h * pitch;
      const double a = formant(f, 700, 150) + 0.6 * formant(f, 1200, 200);
      const double e =
          formant(f, 300, 100) + 0.5 * formant(f, 2300, 300) + 0.3 * formant(f, 3000, 400);
      v += 9000.0 * ((1 - mix) * a + mix * e) * std::sin(h * phase + 0.5 * h);
    }
    out[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::lround(std::fmax(-32000.0, std::fmin(32000.0, v))));
  }
  return out;
}

}  // namespace silk::test
