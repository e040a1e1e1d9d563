// SILK with in-band redundancy beside libopus in its SILK-only mode with in-band FEC
// (OPUS_SET_INBAND_FEC, OPUS_SET_PACKET_LOSS_PERC, lost packets decoded by libopus from the next
// packet's FEC), on real speech, in one run:
//   1. achieved / target rate at every loss setting (0, 5, 10, 20, 40 %), packet length (20-100
//      ms) and rate (8-40 kbit/s), on continuous speech and on speech with pauses;
//   2. the sound at equal achieved rate (libopus's target is moved until its stream is as large as
//      ours) without loss, under random loss at the loss setting and under bursts of two lost
//      packets at that rate, 20 ms packets, scored by a loudness error on 40 mel bands (%, lower
//      is better; see LoudnessError);
//   3. FEC on against FEC off at every rate and loss setting asked for (12-40 kbit/s, 0-30 % unless
//      --rates and --settings say otherwise), without loss and under random loss at the setting, on
//      the voices (voice_*.wav), beside libopus at the rate of our FEC-on stream, scored by fwSNRseg
//      (dB, higher is better; silk/silk_speech_score.h);
//   4. when BD_PESQ names a PESQ-WB binary (ITU-T P.862.2 reference model, built outside the
//      checkout), table 3 scored by PESQ-WB (MOS-LQO; the best of three frame positions, see
//      Pesq), also under bursts, with the worst voice's gain under random loss at the setting and
//      under bursts and its cost without loss, and the share of our packets that carry the
//      previous packet's copy; --voices prints every voice.
// Both codecs are scored the same way against the input, each aligned by its own decoder delay.
// Usage: bench_silk_fec FOLDER [--quick] [--sound | --fec | --pesq] [--rates R,R..] [--settings
// L,L..] [--voices]   (FOLDER made by make_speech.sh; --quick: rates at 20 and 100 ms only;
// --sound: tables 2 to 4 only; --fec: tables 3 and 4 only; --pesq: table 4 only)
#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "silk/silk_encoder.h"
#include "silk/silk_packet_file.h"
#include "silk/silk_span.h"
#include "silk/silk_speech_score.h"

namespace {

constexpr int kRate = 16000;
using Pcm = std::vector<int16_t>;
using Packets = std::vector<std::vector<uint8_t>>;

bool read_wav16k(const std::string& path, Pcm* pcm) {
  int rate = 0;
  return silk::read_wav_mono16(path, pcm, &rate) && rate == kRate;
}

struct Setting {
  int packet_ms;
  int bit_rate;
  int loss;  // the encoder's loss setting, percent
};

// --- The two codecs -------------------------------------------------------------------------

Packets ours_encode(const Pcm& pcm, const Setting& s, int fec = 1) {
  silk_enc_handle* h = nullptr;
  if (silk_enc_create(&h) != 0) std::exit(1);
  silk_enc_setup(h, s.bit_rate, kRate, kRate / 50);
  h->settings.packet_size = kRate / 1000 * s.packet_ms;  // setup keeps 20-80 ms only
  silk_enc_set_params(h, 0, s.loss, fec, s.bit_rate, 0);
  const int step = kRate / 50, per_packet = s.packet_ms / 20;
  Packets out;
  uint8_t buf[SILK_ENC_MAX_PACKET];
  for (size_t pos = 0, frame = 0; pos + step <= pcm.size(); pos += step, frame++) {
    const int32_t n = silk_enc_encode(h, &pcm[pos], static_cast<int16_t>(step), buf, sizeof(buf));
    if ((frame + 1) % per_packet == 0) out.emplace_back(buf, buf + std::max(n, 0));
  }
  silk_enc_destroy(h);
  return out;
}

// A lost packet comes back from the next packet's copy, else from the copy two packets on, else
// it is concealed: a receiver that waits two packets.
Pcm ours_decode(const Packets& packets, const std::vector<bool>& lost, int packet_ms) {
  silk_dec_handle* h = nullptr;
  if (silk_dec_create(&h) != 0) std::exit(1);
  silk_dec_reset_16k(h);
  Pcm pcm, buf(SILK_MAX_PACKET_SAMPLES_32K);
  for (size_t i = 0; i < packets.size(); i++) {
    int32_t got = silk::decode_or_recover(h, packets, lost, i, packet_ms / 20, buf);
    got = std::max(got, 0);
    pcm.insert(pcm.end(), buf.begin(), buf.begin() + got);
  }
  silk_dec_destroy(h);
  return pcm;
}

// libopus at 16 kHz for voice over IP, at most wideband: the SILK-only configurations are 0-11.
Packets opus_encode_fec(const Pcm& pcm, const Setting& s, long* not_silk, int fec = 1) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (!e) std::exit(1);
  opus_encoder_ctl(e, OPUS_SET_BITRATE(s.bit_rate));
  opus_encoder_ctl(e, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
  opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(fec));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(s.loss));
  const int step = kRate / 1000 * s.packet_ms;
  Packets out;
  unsigned char buf[1500];
  for (size_t pos = 0; pos + step <= pcm.size(); pos += step) {
    const int n = opus_encode(e, &pcm[pos], step, buf, sizeof(buf));
    out.emplace_back(buf, buf + std::max(n, 0));
    if (n > 0 && (buf[0] >> 3) > 11) ++*not_silk;
  }
  opus_encoder_destroy(e);
  return out;
}

Pcm opus_decode_fec(const Packets& packets, const std::vector<bool>& lost, int packet_ms) {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(kRate, 1, &err);
  if (!d) std::exit(1);
  const int frame = kRate / 1000 * packet_ms;
  Pcm pcm, buf(static_cast<size_t>(frame));
  const size_t n = packets.size();
  for (size_t i = 0; i < n; i++) {
    int got;
    if (!lost[i]) {
      got = opus_decode(d, packets[i].data(), static_cast<opus_int32>(packets[i].size()),
                        buf.data(), frame, 0);
    } else if (i + 1 < n && !lost[i + 1]) {
      got = opus_decode(d, packets[i + 1].data(), static_cast<opus_int32>(packets[i + 1].size()),
                        buf.data(), frame, 1);
    } else {
      got = opus_decode(d, nullptr, 0, buf.data(), frame, 0);
    }
    pcm.insert(pcm.end(), buf.begin(), buf.begin() + std::max(got, 0));
  }
  opus_decoder_destroy(d);
  return pcm;
}

double kbits(const std::vector<Packets>& streams, int packet_ms) {
  double bytes = 0, packets = 0;
  for (const Packets& s : streams) {
    packets += static_cast<double>(s.size());
    for (const auto& p : s) bytes += static_cast<double>(p.size());
  }
  return packets > 0 ? 8 * bytes / (packets * packet_ms) : 0;
}

// --- Scoring --------------------------------------------------------------------------------

// How far the decoded speech's loudness spectrum lies from the input's, in percent of the input's
// loudness (lower is better): 32 ms Hann windows every 16 ms, 40 triangular bands from 50 to 7800
// Hz on the mel scale, each band's loudness its energy to the power 0.23 (Zwicker's law); a
// frame's error is the summed absolute loudness difference over the bands divided by the input's
// summed loudness, averaged over the frames where the input speaks (no more than 40 dB below its
// loudest frame). Insensitive to phase, so two codecs whose decoders shift the phase differently
// are scored alike; it models neither masking nor PESQ's asymmetry between added and missing
// sound.
class LoudnessError {
 public:
  static constexpr int kFft = 512, kHop = 256, kBands = 40;

  LoudnessError() {
    auto mel = [](double f) { return 2595 * std::log10(1 + f / 700); };
    auto hz = [](double m) { return 700 * (std::pow(10, m / 2595) - 1); };
    double edges[kBands + 2];
    for (int b = 0; b < kBands + 2; b++)
      edges[b] = hz(mel(50) + (mel(7800) - mel(50)) * b / (kBands + 1));
    for (int b = 0; b < kBands; b++) {
      for (int k = 0; k <= kFft / 2; k++) {
        const double f = static_cast<double>(k) * kRate / kFft;
        double w = 0;
        if (f > edges[b] && f <= edges[b + 1]) w = (f - edges[b]) / (edges[b + 1] - edges[b]);
        if (f > edges[b + 1] && f < edges[b + 2])
          w = (edges[b + 2] - f) / (edges[b + 2] - edges[b + 1]);
        weights_[b][k] = w;
      }
    }
    for (int i = 0; i < kFft; i++) window_[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / kFft);
  }

  // Band energies of every frame.
  std::vector<std::vector<double>> spectra(const Pcm& x, size_t from) const {
    std::vector<std::vector<double>> out;
    std::vector<std::complex<double>> buf(kFft);
    for (size_t start = from; start + kFft <= x.size(); start += kHop) {
      for (int i = 0; i < kFft; i++) buf[i] = window_[i] * x[start + static_cast<size_t>(i)];
      silk::fft_in_place(buf);
      std::vector<double> bands(kBands, 0.0);
      for (int b = 0; b < kBands; b++)
        for (int k = 0; k <= kFft / 2; k++) bands[b] += weights_[b][k] * std::norm(buf[k]);
      out.push_back(std::move(bands));
    }
    return out;
  }

  // The decoded signal starts `delay` samples late.
  double distance(const Pcm& ref, const Pcm& decoded, size_t delay) const {
    const auto r = spectra(ref, 0);
    const auto d = spectra(decoded, delay);
    const size_t n = std::min(r.size(), d.size());
    double loudest = 0;
    for (size_t f = 0; f < n; f++) {
      double e = 0;
      for (double v : r[f]) e += v;
      loudest = std::max(loudest, e);
    }
    double sum = 0;
    int frames = 0;
    for (size_t f = 0; f < n; f++) {
      double e = 0, diff = 0, total = 0;
      for (int b = 0; b < kBands; b++) {
        e += r[f][b];
        const double lr = std::pow(r[f][b], 0.23), ld = std::pow(d[f][b], 0.23);
        diff += std::fabs(lr - ld);
        total += lr;
      }
      if (e < 1e-4 * loudest || total <= 0) continue;
      sum += 100 * diff / total;
      frames++;
    }
    return frames ? sum / frames : 0;
  }

 private:
  double weights_[kBands][kFft / 2 + 1];
  double window_[kFft];
};

// Loss patterns: none, random at `percent`, or pairs of lost packets making up `percent`.
enum class Loss { kNone, kRandom, kBursts };

std::vector<bool> loss_mask(size_t n, Loss kind, int percent, uint32_t seed) {
  std::vector<bool> lost(n, false);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const double p = percent / 100.0;
  for (size_t i = 2; i + 2 < n; i++) {  // the first and last packets always arrive
    if (kind == Loss::kRandom && u(rng) < p) lost[i] = true;
    // A burst follows a packet that arrived, so pairs stay pairs: 2q / (1 + 2q) of the packets
    // are lost for a start chance q.
    if (kind == Loss::kBursts && !lost[i - 1] && u(rng) < p / (2 - 2 * p)) {
      lost[i] = lost[i + 1] = true;
      i++;
    }
  }
  return lost;
}

struct Clip {
  std::string name;
  Pcm pcm;
};

// --- The two tables -------------------------------------------------------------------------

void rate_table(const std::vector<Clip>& clips, bool quick) {
  const int losses[] = {0, 5, 10, 20, 40};
  std::printf(
      "\nAchieved / target rate, in-band redundancy on, at loss settings 0/5/10/20/40 %%\n");
  std::printf("%-12s %6s %6s   %-29s   %-29s\n", "speech", "packet", "target", "ours",
              "libopus SILK-only, in-band FEC");
  for (const Clip& clip : clips) {
    double lo[2] = {9, 9}, hi[2] = {0, 0};  // ours, libopus
    for (int packet_ms : {20, 40, 60, 80, 100}) {
      if (quick && packet_ms != 20 && packet_ms != 100) continue;
      for (int rate : {8000, 12000, 16000, 20000, 24000, 32000, 40000}) {
        std::string ours, opus;
        long not_silk = 0;
        for (int loss : losses) {
          const Setting s{packet_ms, rate, loss};
          const double a = kbits({ours_encode(clip.pcm, s)}, packet_ms) * 1000 / rate;
          const Packets o = opus_encode_fec(clip.pcm, s, &not_silk);
          const double b = kbits({o}, packet_ms) * 1000 / rate;
          lo[0] = std::min(lo[0], a);
          hi[0] = std::max(hi[0], a);
          lo[1] = std::min(lo[1], b);
          hi[1] = std::max(hi[1], b);
          char cell[16];
          std::snprintf(cell, sizeof(cell), " %5.2f", a);
          ours += cell;
          std::snprintf(cell, sizeof(cell), " %5.2f", b);
          opus += cell;
        }
        std::printf("%-12s %3d ms %6d  %s    %s%s\n", clip.name.c_str(), packet_ms, rate,
                    ours.c_str(), opus.c_str(), not_silk ? "  (not all SILK-only)" : "");
        std::fflush(stdout);
      }
    }
    std::printf("%s: ours %.2f-%.2f of the target, libopus %.2f-%.2f\n", clip.name.c_str(), lo[0],
                hi[0], lo[1], hi[1]);
  }
}

void quality_table(const std::vector<Clip>& clips) {
  const LoudnessError score_of;
  constexpr int kPacketMs = 20, kMasks = 3;
  std::printf(
      "\nSound at equal rate, 20 ms packets: loudness error against the input in %% (lower is "
      "better), "
      "ours / libopus, over %zu clips and %d loss patterns\n",
      clips.size(), kMasks);
  std::printf("%6s %5s %13s   %-15s %-15s %-15s\n", "target", "loss", "kbit/s", "no loss",
              "random loss", "bursts of 2");
  for (int rate : {12000, 16000, 20000, 24000, 32000}) {
    for (int loss : {10, 20}) {
      const Setting s{kPacketMs, rate, loss};
      std::vector<Packets> ours;
      for (const Clip& c : clips) ours.push_back(ours_encode(c.pcm, s));
      const double ours_kbits = kbits(ours, kPacketMs);
      // libopus's target moved until its stream (with its FEC) is as large as ours.
      Setting peer = s;
      std::vector<Packets> opus;
      long not_silk = 0;
      double opus_kbits = 0;
      for (int round = 0; round < 8; round++) {
        opus.clear();
        not_silk = 0;
        for (const Clip& c : clips) opus.push_back(opus_encode_fec(c.pcm, peer, &not_silk));
        opus_kbits = kbits(opus, kPacketMs);
        if (std::fabs(opus_kbits / ours_kbits - 1) < 0.01) break;
        peer.bit_rate = static_cast<int>(peer.bit_rate * ours_kbits / opus_kbits);
      }
      double score[3][2] = {};
      const Loss kinds[3] = {Loss::kNone, Loss::kRandom, Loss::kBursts};
      for (size_t c = 0; c < clips.size(); c++) {
        const std::vector<bool> none(ours[c].size(), false);
        const size_t d_ours =
            silk::SpeechScore::delay_of(clips[c].pcm, ours_decode(ours[c], none, kPacketMs));
        const size_t d_opus =
            silk::SpeechScore::delay_of(clips[c].pcm, opus_decode_fec(opus[c], none, kPacketMs));
        for (int k = 0; k < 3; k++) {
          const int masks = kinds[k] == Loss::kNone ? 1 : kMasks;
          for (int m = 0; m < masks; m++) {
            const std::vector<bool> lost =
                loss_mask(ours[c].size(), kinds[k], loss, static_cast<uint32_t>(97 * c + m + 1));
            score[k][0] +=
                score_of.distance(clips[c].pcm, ours_decode(ours[c], lost, kPacketMs), d_ours) /
                (masks * clips.size());
            score[k][1] +=
                score_of.distance(clips[c].pcm, opus_decode_fec(opus[c], lost, kPacketMs), d_opus) /
                (masks * clips.size());
          }
        }
      }
      std::printf("%6d %4d%% %5.1f / %5.1f  ", rate, loss, ours_kbits, opus_kbits);
      for (auto& k : score) std::printf(" %5.2f / %5.2f  ", k[0], k[1]);
      std::printf("%s\n", not_silk ? " (libopus not all SILK-only)" : "");
      std::fflush(stdout);
    }
  }
}

// Moves libopus's target until its streams (with their FEC) are as large as `kbits_want`.
std::vector<Packets> opus_at_rate(const std::vector<Clip>& clips, Setting peer, int fec,
                                  double kbits_want, double* got, long* not_silk) {
  std::vector<Packets> opus;
  for (int round = 0; round < 8; round++) {
    opus.clear();
    for (const Clip& c : clips) opus.push_back(opus_encode_fec(c.pcm, peer, not_silk, fec));
    *got = kbits(opus, peer.packet_ms);
    if (std::fabs(*got / kbits_want - 1) < 0.01) break;
    peer.bit_rate = static_cast<int>(peer.bit_rate * kbits_want / *got);
  }
  return opus;
}

// FEC on against FEC off, scored by fwSNRseg (silk/silk_speech_score.h; not PESQ) on what the
// decoder gives: for every rate and loss setting, without loss and under random loss at the
// setting (kMasks fixed-seed patterns a clip; a lost packet comes from a later packet's copy where
// one is there, else it is concealed), beside libopus's SILK-only mode with in-band FEC at the
// same setting and the rate of our FEC-on stream.
// One setting's streams: ours with FEC off and on, libopus at our FEC-on rate, and each
// decoder's delay on every clip (found without loss).
struct Encoded {
  std::vector<Packets> streams[2];
  std::vector<Packets> opus;
  double k_off = 0, k_on = 0, k_opus = 0;
  long not_silk = 0;
  std::vector<size_t> d_ours, d_opus;
};

Encoded encode_both(const std::vector<Clip>& clips, const Setting& s) {
  Encoded e;
  for (int fec = 0; fec < 2; fec++)
    for (const Clip& c : clips) e.streams[fec].push_back(ours_encode(c.pcm, s, fec));
  e.k_off = kbits(e.streams[0], s.packet_ms);
  e.k_on = kbits(e.streams[1], s.packet_ms);
  e.opus = opus_at_rate(clips, s, 1, e.k_on, &e.k_opus, &e.not_silk);
  for (size_t c = 0; c < clips.size(); c++) {
    const std::vector<bool> none(e.streams[0][c].size(), false);
    e.d_ours.push_back(
        silk::SpeechScore::delay_of(clips[c].pcm, ours_decode(e.streams[0][c], none, s.packet_ms)));
    e.d_opus.push_back(
        silk::SpeechScore::delay_of(clips[c].pcm, opus_decode_fec(e.opus[c], none, s.packet_ms)));
  }
  return e;
}

void fec_table(const std::vector<Clip>& clips, const std::vector<int>& rates,
               const std::vector<int>& settings) {
  const silk::SpeechScore score;
  constexpr int kPacketMs = 20, kMasks = 6;
  std::printf(
      "\nFEC on and off, 20 ms packets: fwSNRseg in dB (higher is better; not PESQ) over %zu "
      "clips, random loss at the setting with %d patterns a clip\n",
      clips.size(), kMasks);
  std::printf("%6s %5s  %-20s  %-22s  %-22s\n", "target", "set", "kbit/s off/on/opus",
              "no loss: off/on/opus", "loss: off/on/opus");
  for (int rate : rates) {
    for (int loss : settings) {
      const Setting s{kPacketMs, rate, loss};
      const Encoded e = encode_both(clips, s);
      const auto& streams = e.streams;
      const auto& opus = e.opus;
      double v[2][3] = {};  // [no loss, loss][off, on, opus]
      for (size_t c = 0; c < clips.size(); c++) {
        const Pcm& ref = clips[c].pcm;
        const std::vector<bool> none(streams[0][c].size(), false);
        const size_t d_ours = e.d_ours[c], d_opus = e.d_opus[c];
        for (int k = 0; k < 2; k++) {
          const int masks = k == 0 || loss == 0 ? 1 : kMasks;
          for (int m = 0; m < masks; m++) {
            const std::vector<bool> lost = k == 0
                                               ? none
                                               : loss_mask(none.size(), Loss::kRandom, loss,
                                                           static_cast<uint32_t>(101 * c + m + 7));
            const double w = 1.0 / (masks * static_cast<double>(clips.size()));
            for (int fec = 0; fec < 2; fec++)
              v[k][fec] +=
                  w * score.fwsnrseg(ref, ours_decode(streams[fec][c], lost, kPacketMs), d_ours);
            v[k][2] += w * score.fwsnrseg(ref, opus_decode_fec(opus[c], lost, kPacketMs), d_opus);
          }
        }
      }
      std::printf("%6d %4d%%  %5.1f/%5.1f/%5.1f    %5.2f/%5.2f/%5.2f     %5.2f/%5.2f/%5.2f%s\n",
                  rate, loss, e.k_off, e.k_on, e.k_opus, v[0][0], v[0][1], v[0][2], v[1][0],
                  v[1][1], v[1][2], e.not_silk ? "  (libopus not all SILK-only)" : "");
      std::fflush(stdout);
    }
  }
}

// --- PESQ-WB --------------------------------------------------------------------------------

// Scores decoded speech with the PESQ-WB binary that BD_PESQ names (ITU-T P.862.2 reference model,
// built outside the checkout): the decoded signal is moved back by its decoder's delay, both are
// cut to the same length and written as 16 kHz s16le files. PESQ-WB's utterance alignment fails on
// speech over a continuous bed of music now and then, by the position of its frames alone: a few
// samples of silence before both signals move the score of the same pair by up to 1.5 MOS, always
// down. So each pair is scored with 0, 40 and 100 samples of silence before both and the best score
// is taken (on speech that PESQ-WB aligns, the three lie within a few hundredths). Returns MOS-LQO,
// or NAN when the binary fails.
class Pesq {
 public:
  explicit Pesq(std::string binary) : binary_(std::move(binary)) {
    char dir[] = "/tmp/bench_silk_fec_XXXXXX";
    if (!mkdtemp(dir)) std::exit(1);
    dir_ = dir;
  }
  ~Pesq() { std::filesystem::remove_all(dir_); }

  double score(const Pcm& ref, const Pcm& decoded, size_t delay) const {
    const size_t n = decoded.size() > delay ? std::min(ref.size(), decoded.size() - delay) : 0;
    double best = NAN;
    for (size_t lead : {0, 40, 100}) {
      const double mos = score_once(ref.data(), decoded.data() + delay, n, lead);
      if (std::isnan(mos)) return NAN;
      best = std::isnan(best) ? mos : std::max(best, mos);
    }
    return best;
  }

 private:
  double score_once(const int16_t* ref, const int16_t* decoded, size_t n, size_t lead) const {
    const int id = next_.fetch_add(1);
    const std::string r = dir_ + "/r" + std::to_string(id), d = dir_ + "/d" + std::to_string(id);
    write_raw(r, ref, n, lead);
    write_raw(d, decoded, n, lead);
    double mos = NAN;
    const std::string cmd = "'" + binary_ + "' " + r + " " + d + " 16000 wb";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      if (std::fscanf(p, "%lf", &mos) != 1) mos = NAN;
      if (pclose(p) != 0) mos = NAN;
    }
    std::filesystem::remove(r);
    std::filesystem::remove(d);
    return mos;
  }

 private:
  // n samples of x after `lead` samples of silence.
  static void write_raw(const std::string& path, const int16_t* x, size_t n, size_t lead) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::exit(1);
    for (size_t i = 0; i < lead; i++) std::fwrite("\0\0", 1, 2, f);
    for (size_t i = 0; i < n; i++) {
      const uint8_t b[2] = {static_cast<uint8_t>(x[i] & 0xff),
                            static_cast<uint8_t>((static_cast<uint16_t>(x[i]) >> 8) & 0xff)};
      std::fwrite(b, 1, 2, f);
    }
    std::fclose(f);
  }

  std::string binary_, dir_;
  mutable std::atomic<int> next_{0};
};

// Runs job(i) for i in [0, n) on up to four threads.
template <class Job>
void run_parallel(size_t n, Job job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) job(i);
    });
  for (std::thread& t : threads) t.join();
}

// Share of packets (from the third on) that carry the previous packet's copy, percent.
double copy_share(const std::vector<Packets>& streams) {
  double carried = 0, all = 0;
  uint8_t buf[1024];
  for (const Packets& s : streams) {
    for (size_t i = 2; i < s.size(); i++) {
      all++;
      carried += !silk::lbrr_search(s[i], 1, buf).empty();
    }
  }
  return all > 0 ? 100 * carried / all : 0;
}

// What the PESQ table measures at one rate and setting, per voice: [no loss, random loss at the
// setting, bursts][FEC off, on, libopus].
struct PesqRow {
  std::vector<std::array<std::array<double, 3>, 3>> voice;
};

// FEC on against FEC off by PESQ-WB (MOS-LQO, higher is better) at one rate and loss setting,
// without loss, under random loss at the setting (kPesqMasks fixed-seed patterns a clip) and under
// bursts of two lost packets at that rate (kPesqBurstMasks patterns); a lost packet comes from a later
// packet's copy where one is there, else it is concealed. libopus's SILK-only mode with in-band FEC
// runs at the same setting and the rate of our FEC-on stream.
constexpr int kPesqMasks = 6, kPesqBurstMasks = 3;

PesqRow pesq_row(const std::vector<Clip>& clips, const Pesq& pesq, const Encoded& e, int loss) {
  constexpr int kPacketMs = 20;
  // Jobs: clip x pattern (no loss, random patterns, burst patterns) x (off, on, opus).
  const int patterns = 1 + (loss > 0 ? kPesqMasks + kPesqBurstMasks : 0);
  const size_t jobs = clips.size() * static_cast<size_t>(patterns) * 3;
  std::vector<double> mos(jobs, 0.0);
  run_parallel(jobs, [&](size_t j) {
    const size_t c = j / (static_cast<size_t>(patterns) * 3);
    const int m = static_cast<int>(j / 3 % static_cast<size_t>(patterns));
    const int codec = static_cast<int>(j % 3);
    const size_t n = e.streams[0][c].size();
    const std::vector<bool> lost =
        m == 0 ? std::vector<bool>(n, false)
        : m <= kPesqMasks
            ? loss_mask(n, Loss::kRandom, loss, static_cast<uint32_t>(101 * c + (m - 1) + 7))
            : loss_mask(n, Loss::kBursts, loss,
                        static_cast<uint32_t>(211 * c + (m - kPesqMasks - 1) + 13));
    const Pcm& ref = clips[c].pcm;
    mos[j] = codec < 2
                 ? pesq.score(ref, ours_decode(e.streams[codec][c], lost, kPacketMs), e.d_ours[c])
                 : pesq.score(ref, opus_decode_fec(e.opus[c], lost, kPacketMs), e.d_opus[c]);
  });
  PesqRow row;
  row.voice.assign(clips.size(), {});
  for (size_t j = 0; j < jobs; j++) {
    const size_t c = j / (static_cast<size_t>(patterns) * 3);
    const int m = static_cast<int>(j / 3 % static_cast<size_t>(patterns));
    const int kind = m == 0 ? 0 : m <= kPesqMasks ? 1 : 2;
    row.voice[c][kind][j % 3] += mos[j] / (kind == 0   ? 1
                                           : kind == 1 ? kPesqMasks
                                                       : kPesqBurstMasks);
  }
  if (loss == 0)
    for (auto& v : row.voice) v[1] = v[2] = v[0];
  return row;
}

// The mean over the voices of [kind][codec].
double mean_of(const PesqRow& row, int kind, int codec) {
  double sum = 0;
  for (const auto& v : row.voice) sum += v[kind][codec];
  return row.voice.empty() ? 0 : sum / static_cast<double>(row.voice.size());
}

// FEC on against FEC off by PESQ-WB at every rate and loss setting asked for: the means over the
// voices, the worst voice's difference under the setting's random loss and its largest cost
// without loss, and the share of our FEC-on packets that carry the previous packet's copy; then
// what holds over the whole table.
void pesq_table(const std::vector<Clip>& clips, const Pesq& pesq, const std::vector<int>& rates,
                const std::vector<int>& settings, bool per_voice) {
  constexpr int kPacketMs = 20;
  std::printf(
      "\nFEC on and off, 20 ms packets: PESQ-WB (MOS-LQO, higher is better), means over %zu "
      "voices; random loss at the setting (%d patterns a voice) and bursts of two at that rate (%d "
      "patterns); worst: the voice with the least gain of FEC on over off under random loss, and "
      "the largest cost of FEC on without loss\n",
      clips.size(), kPesqMasks, kPesqBurstMasks);
  std::printf("%6s %4s  %-17s  %-17s  %-17s  %-17s  %-13s %s\n", "target", "set",
              "kbit/s off/on/opus", "no loss off/on/op", "random off/on/op", "bursts off/on/op",
              "worst gain/cost", "copies");
  // A voice on which FEC on scores more than this below FEC off under the setting's random loss
  // is one the copies cost more than they give back.
  constexpr double kAllowedLoss = 0.05;
  double worst_gain = 1e9, worst_burst_gain = 1e9, cost_lo = 1e9, cost_hi = -1e9,
         voice_cost_hi = -1e9;
  std::string worst_at, worst_burst_at;
  int below = 0;
  for (int rate : rates) {
    for (int loss : settings) {
      const Setting s{kPacketMs, rate, loss};
      const Encoded e = encode_both(clips, s);
      const PesqRow row = pesq_row(clips, pesq, e, loss);
      double gain = 1e9, burst_gain = 1e9, cost = -1e9;
      for (const auto& v : row.voice) {
        gain = std::min(gain, v[1][1] - v[1][0]);
        burst_gain = std::min(burst_gain, v[2][1] - v[2][0]);
        cost = std::max(cost, v[0][0] - v[0][1]);
        below += loss > 0 && v[1][1] - v[1][0] < -kAllowedLoss;
      }
      const double copies = copy_share(e.streams[1]);
      std::printf(
          "%6d %3d%%  %4.1f/%4.1f/%4.1f    %4.2f/%4.2f/%4.2f    %4.2f/%4.2f/%4.2f    "
          "%4.2f/%4.2f/%4.2f    %+5.2f/%5.2f  %5.1f %%%s\n",
          rate, loss, e.k_off, e.k_on, e.k_opus, mean_of(row, 0, 0), mean_of(row, 0, 1),
          mean_of(row, 0, 2), mean_of(row, 1, 0), mean_of(row, 1, 1), mean_of(row, 1, 2),
          mean_of(row, 2, 0), mean_of(row, 2, 1), mean_of(row, 2, 2), gain, cost, copies,
          e.not_silk ? "  (libopus not all SILK-only)" : "");
      if (per_voice) {
        for (size_t c = 0; c < clips.size(); c++) {
          const auto& v = row.voice[c];
          std::printf("    %-26s %4.2f/%4.2f/%4.2f    %4.2f/%4.2f/%4.2f    %4.2f/%4.2f/%4.2f\n",
                      clips[c].name.c_str(), v[0][0], v[0][1], v[0][2], v[1][0], v[1][1], v[1][2],
                      v[2][0], v[2][1], v[2][2]);
        }
      }
      std::fflush(stdout);
      if (loss == 0) continue;
      const std::string at =
          std::to_string(rate / 1000) + " kbit/s at " + std::to_string(loss) + " %";
      if (gain < worst_gain) {
        worst_gain = gain;
        worst_at = at;
      }
      if (burst_gain < worst_burst_gain) {
        worst_burst_gain = burst_gain;
        worst_burst_at = at;
      }
      if (copies <= 0) continue;  // FEC asked for gives the stream without it
      const double mean_cost = mean_of(row, 0, 0) - mean_of(row, 0, 1);
      cost_lo = std::min(cost_lo, mean_cost);
      cost_hi = std::max(cost_hi, mean_cost);
      voice_cost_hi = std::max(voice_cost_hi, cost);
    }
  }
  if (worst_at.empty()) return;
  std::printf("FEC on - off under the setting's random loss, worst voice: %+.2f (%s); ", worst_gain,
              worst_at.c_str());
  if (below == 0)
    std::printf("FEC on within %.2f of FEC off or above on every voice, rate and setting\n",
                kAllowedLoss);
  else
    std::printf("FEC on more than %.2f below FEC off in %d voice-settings\n", kAllowedLoss, below);
  std::printf("FEC on - off under bursts of two at the setting's rate, worst voice: %+.2f (%s)\n",
              worst_burst_gain, worst_burst_at.c_str());
  if (cost_hi >= cost_lo)
    std::printf(
        "Cost of FEC without loss where the packets carry copies: %.2f-%.2f on the mean over the "
        "voices, at most %.2f on one voice\n",
        cost_lo, cost_hi, voice_cost_hi);
}

// "12000,16000" as numbers.
std::vector<int> number_list(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(static_cast<int>(std::strtol(p, &end, 10)));
    if (end == p) break;
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_silk_fec FOLDER [--quick] [--sound | --fec | --pesq] [--rates "
                 "R,R..] [--settings L,L..] [--voices]   (FOLDER from make_speech.sh; BD_PESQ "
                 "names a PESQ-WB binary)\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  bool quick = false, rates = true, sound = true, fec_only = false, pesq_only = false;
  bool per_voice = false;
  std::vector<int> fec_rates = {12000, 16000, 20000, 24000, 32000, 40000};
  std::vector<int> fec_settings = {0, 5, 10, 20, 30};
  for (int i = 2; i < argc; i++) {
    const bool has_value = i + 1 < argc;
    quick |= std::strcmp(argv[i], "--quick") == 0;
    rates &= std::strcmp(argv[i], "--sound") != 0;
    fec_only |= std::strcmp(argv[i], "--fec") == 0;
    pesq_only |= std::strcmp(argv[i], "--pesq") == 0;
    per_voice |= std::strcmp(argv[i], "--voices") == 0;
    if (std::strcmp(argv[i], "--rates") == 0 && has_value) fec_rates = number_list(argv[++i]);
    if (std::strcmp(argv[i], "--settings") == 0 && has_value) fec_settings = number_list(argv[++i]);
  }
  if (fec_only || pesq_only) rates = sound = false;
  const char* pesq_binary = std::getenv("BD_PESQ");
  if (pesq_only && !pesq_binary) {
    std::fprintf(stderr, "--pesq needs BD_PESQ naming the PESQ-WB binary\n");
    return 2;
  }
  std::vector<Clip> rate_clips, voices;
  if (rates) {
    for (const char* name : {"continuous", "pauses"}) {
      Clip c{name, {}};
      if (!read_wav16k(dir / (std::string(name) + ".wav"), &c.pcm)) {
        std::fprintf(stderr, "%s: no 16 kHz mono 16-bit %s.wav (run make_speech.sh)\n", argv[1],
                     name);
        return 1;
      }
      rate_clips.push_back(std::move(c));
    }
  }
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("voice_", 0) == 0) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Clip c{f.stem().string().substr(6), {}};
    if (read_wav16k(f, &c.pcm)) voices.push_back(std::move(c));
  }
  std::vector<Clip> quality_clips = voices;
  Clip alsa{"alsa", {}};
  if (read_wav16k(dir / "quality_alsa.wav", &alsa.pcm)) quality_clips.push_back(std::move(alsa));
  std::printf("libopus %s; speech from %s:", opus_get_version_string(), argv[1]);
  for (const Clip& c : rate_clips) std::printf(" %s %.1f s", c.name.c_str(), c.pcm.size() / 16e3);
  for (const Clip& c : quality_clips)
    std::printf(" %s %.1f s", c.name.c_str(), c.pcm.size() / 16e3);
  std::printf("\n");
  if (rates) rate_table(rate_clips, quick);
  if (sound && !quality_clips.empty()) quality_table(quality_clips);
  if (!voices.empty() && !pesq_only) fec_table(voices, fec_rates, fec_settings);
  if (!voices.empty() && pesq_binary)
    pesq_table(voices, Pesq(pesq_binary), fec_rates, fec_settings, per_voice);
  return 0;
}
