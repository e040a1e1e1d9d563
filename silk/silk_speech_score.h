// Frequency-weighted segmental SNR in critical bands (fwSNRseg, after Hu and Loizou, "Evaluation of
// objective quality measures for speech enhancement", IEEE TASLP 16(1), 2008), for 16 kHz speech:
// a decoded signal against its input, in dB, higher is better. Not PESQ: it models no loudness
// mapping, masking or asymmetry between added and missing sound, but it follows what a lost,
// concealed or rebuilt packet does to the short-time spectrum, which is what a listener of a lossy
// stream hears first. Magnitude spectra only, so a decoder's phase shifts cost nothing.
//
// 32 ms Hann windows every 8 ms; the magnitude spectrum summed into Zwicker's critical bands from
// 0 to 8 kHz (21 bands and the band above 7.7 kHz); in each band SNR = 10 log10(X^2 / (X - Y)^2)
// clamped to -10..35 dB, weighted by X^0.2; frames where the input is more than 40 dB below its
// loudest frame are skipped.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace silk {

// In-place radix-2 FFT; the size must be a power of two.
inline void fft_in_place(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (size_t k = 0; k < len / 2; k++, wk *= w) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

class SpeechScore {
 public:
  static constexpr int kRate = 16000, kFft = 512, kHop = 128, kBands = 22;

  SpeechScore() {
    static constexpr double kEdges[kBands + 1] = {0,    100,  200,  300,  400,  510,  630,  770,
                                                  920,  1080, 1270, 1480, 1720, 2000, 2320, 2700,
                                                  3150, 3700, 4400, 5300, 6400, 7700, 8001};
    for (int k = 0; k <= kFft / 2; k++) {
      const double f = static_cast<double>(k) * kRate / kFft;
      band_of_[k] = 0;
      for (int b = 0; b < kBands; b++)
        if (f >= kEdges[b] && f < kEdges[b + 1]) band_of_[k] = b;
    }
    for (int i = 0; i < kFft; i++) window_[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / kFft);
  }

  // `decoded` starts `delay` samples later than `ref`.
  double fwsnrseg(const std::vector<int16_t>& ref, const std::vector<int16_t>& decoded,
                  size_t delay) const {
    const auto r = bands(ref, 0);
    const auto d = bands(decoded, delay);
    const size_t n = std::min(r.size(), d.size());
    double loudest = 0;
    std::vector<double> energy(n, 0.0);
    for (size_t f = 0; f < n; f++) {
      for (double v : r[f]) energy[f] += v * v;
      loudest = std::max(loudest, energy[f]);
    }
    double sum = 0;
    size_t frames = 0;
    for (size_t f = 0; f < n; f++) {
      if (energy[f] <= 1e-4 * loudest || energy[f] <= 0) continue;
      double num = 0, den = 0;
      for (int b = 0; b < kBands; b++) {
        const double x = r[f][b], y = d[f][b];
        const double err = (x - y) * (x - y);
        double snr = err > 0 ? 10 * std::log10(x * x / err) : 35.0;
        snr = std::clamp(snr, -10.0, 35.0);
        const double w = std::pow(x, 0.2);
        num += w * snr;
        den += w;
      }
      if (den <= 0) continue;
      sum += num / den;
      frames++;
    }
    return frames ? sum / static_cast<double>(frames) : 0;
  }

  // The lag (0-80 ms) at which `decoded` matches `ref` best.
  static size_t delay_of(const std::vector<int16_t>& ref, const std::vector<int16_t>& decoded) {
    const size_t max_lag = kRate * 80 / 1000;
    if (decoded.size() <= max_lag) return 0;
    const size_t n = std::min(ref.size(), decoded.size() - max_lag);
    size_t best = 0;
    double best_c = -1e300;
    for (size_t lag = 0; lag < max_lag; lag++) {
      double c = 0;
      for (size_t i = 0; i < n; i += 2) c += double(ref[i]) * decoded[i + lag];
      if (c > best_c) {
        best_c = c;
        best = lag;
      }
    }
    return best;
  }

 private:
  std::vector<std::vector<double>> bands(const std::vector<int16_t>& x, size_t from) const {
    std::vector<std::vector<double>> out;
    std::vector<std::complex<double>> buf(kFft);
    for (size_t start = from; start + kFft <= x.size(); start += kHop) {
      for (int i = 0; i < kFft; i++) buf[i] = window_[i] * x[start + static_cast<size_t>(i)];
      fft_in_place(buf);
      std::vector<double> b(kBands, 0.0);
      for (int k = 0; k <= kFft / 2; k++) b[band_of_[k]] += std::abs(buf[k]);
      out.push_back(std::move(b));
    }
    return out;
  }

  int band_of_[kFft / 2 + 1];
  double window_[kFft];
};

}  // namespace silk
