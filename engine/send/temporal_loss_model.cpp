/*
 * Tries structures of one, two and three temporal layers and picks the one with the best score.
 * For each, the bitrate is turned into packets per picture, FEC packets are added, and the chance
 * of each layer arriving leads to the frame rate the receiver sees. The score weighs that rate
 * against the share of data spent on FEC. LossModelChoose runs these steps in order and leaves the
 * winning rate in the model.
 */
#include "engine/send/temporal_loss_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/fec_send.h"

namespace Morvia {
namespace {

constexpr uint32_t kLossPerMille[kLossModelClasses] = {20, 40, 80, 120, 150, 250};
// Row is the layer count less one, column the layer; a value is one picture's share of the group's
// bits. With three layers the group has four pictures, two of them in the top layer: 0.4 + 0.3 + 2
// * 0.15 = 1.
constexpr double kLayerShare[3][3] = {{1.0, 0, 0}, {0.6, 0.4, 0}, {0.4, 0.3, 0.15}};
constexpr double kLayerWeight[3] = {1.0, 0.9, 0.8};

// Rounds up and stops at the 32-bit maximum; b must not be 0, which callers ensure by raising
// packet sizes to at least 1.
uint32_t CeilDiv(uint64_t a, uint32_t b) {
  const uint64_t q = (a + b - 1) / b;
  return uint32_t(std::min<uint64_t>(q, UINT32_MAX));
}

long double Binomial(uint32_t n, uint32_t k) {
  long double c = 1.0L;
  // Multiplying before dividing makes each intermediate value a binomial coefficient itself.
  // Floating point is needed for the size: 128 over 64 is about 2.4e37, far past 64 bits.
  for (uint32_t i = 0; i < k; ++i) c = c * (n - i) / (i + 1);
  return c;
}

}  // namespace

uint32_t LossModelLossPerMille(uint32_t lossClass) {
  return kLossPerMille[std::min(lossClass, kLossModelClasses - 1)];
}

// Adds up the chances of losing exactly k packets for k from 0 to m. For n = 1, m = 1 and 250 per
// mille: 0.5625 + 0.375 = 0.9375.
long double LossModelSuccess(uint32_t n, uint32_t m, uint32_t lossPerMille) {
  const long double q = lossPerMille / 1000.0L;
  const uint32_t total = n + m;
  long double sum = 0;
  for (uint32_t k = 0; k <= m; ++k) {
    sum += Binomial(total, k) * std::pow(q, (long double)k) *
           std::pow(1.0L - q, (long double)(total - k));
  }
  return sum;
}

void LossModelPackets(const LossModel& model, uint32_t layers, uint32_t packets[3]) {
  packets[0] = packets[1] = packets[2] = 0;
  // The negated compare also turns away a frame rate that is not a number; the zeros written above
  // are then the result.
  if (!(model.frameRate > 0) || layers < 1 || layers > 3) return;
  const double group = double(1u << (layers - 1));
  const uint32_t packetBytes = std::max<uint32_t>(model.packetBytes, 1);
  const uint32_t smallBytes = std::max<uint32_t>(model.smallPacketBytes, 1);
  for (uint32_t i = 0; i < layers; ++i) {
    // At 2 Mbit/s, 30 frames and two layers, a picture averages 8333 bytes, so the base picture
    // gets 8333 * 2 * 0.6 = 10000 bytes, or 8 packets of 1300.
    const double raw = group * (model.baseBitrate / model.frameRate / 8.0) * kLayerShare[layers - 1][i];
    // A tiny frame rate must not convert an out-of-range double.
    const uint64_t bytes = raw >= 1e18 ? uint64_t(1e18) : uint64_t(raw);
    packets[i] = CeilDiv(bytes, packetBytes);
    // A base picture of few packets is split smaller, up to five: 4166 bytes make 4 large packets,
    // or 9 of 500, capped at 5.
    if (i == 0 && packets[0] < 5) packets[0] = std::min<uint32_t>(CeilDiv(bytes, smallBytes), 5);
  }
}

double LossModelEffectiveRate(const long double success[3], uint32_t groupLength,
                              uint32_t layers, double frameRate) {
  const double t = 1000.0 / frameRate;
  double q[3];
  // Rounding can push a success slightly above 1, and a success of 0 would make the divisions
  // below divide by zero; the clamp handles both.
  for (int i = 0; i < 3; ++i) q[i] = std::clamp(double(1.0L - success[i]), 0.0, 0.99999);
  const double a = double(groupLength ? groupLength : 1) * q[0] / (1.0 - q[0]);
  double d;
  if (layers == 1) {
    d = t * (a + 1);
  } else if (layers == 2) {
    d = t * (a + 2) / (2 - q[1]);
  } else {
    // The time for four pictures plus the base-loss delay, over the pictures expected to be shown.
    // One top picture counts by its own success, the other only together with the middle layer's;
    // without loss the sum is 4.
    d = t * (a + 4) / ((1 - q[1]) * (1 - q[2]) + (1 - q[2]) + (1 - q[1]) + 1);
  }
  return 1000.0 / d;
}

LossModelChoice LossModelChoose(LossModel* model) {
  // Without FEC the loss is taken as 0, so every structure keeps the full frame rate and the layer
  // weights let one layer win.
  const uint32_t q = model->fecOn ? LossModelLossPerMille(model->lossClass) : 0;
  const uint32_t rows = std::min<uint32_t>(model->lossClass, kLossModelClasses - 1);
  double best = 0, chosenRate = 0, chosenRatio = 0, useful1 = 1;
  uint32_t chosenLayers = 1;
  for (uint32_t layers = 1; layers <= 3; ++layers) {
    uint32_t packets[3];
    LossModelPackets(*model, layers, packets);
    long double success[3] = {1, 1, 1};
    uint64_t sumN = 0, sumM = 0;
    for (uint32_t i = 0; i < layers; ++i) {
      const uint32_t n = packets[i];
      uint32_t m = 0;
      if (model->fecOn) {
        const int8_t cls = model->classes ? model->classes[i] : -1;
        if (cls < 0) {
          const uint8_t level =
              layer_index_map_lookup(uint8_t(layers), uint8_t(i), model->mapFlag != 0);
          // The count is capped for the table lookup only; the success below still uses the full
          // n. A level of 255 leaves the layer without FEC.
          if (level != 255) m = fec_table_column_sum(fec_table_measured(), level, int(std::min<uint32_t>(n, kFecMaxK + 1)), int(rows));
        } else {
          m = fec_table_column_sum(fec_table_fixed(), cls, int(std::min<uint32_t>(n, kFecMaxK + 1)), int(rows));
        }
        success[i] = LossModelSuccess(n, m, q);
      } else {
        success[i] = std::pow(1.0L - q / 1000.0L, (long double)n);
      }
      sumN += n;
      sumM += m;
    }
    const double ratio = sumN + sumM ? double(sumM) / double(sumN + sumM) : 0.0;
    const double e = model->frameRate > 0
                         ? LossModelEffectiveRate(success, model->groupLength, layers, model->frameRate)
                         : -1.0;
    const double useful = 1.0 - ratio;
    if (layers == 1) useful1 = useful;
    // For one layer the bracket is 1, so the score is the rate itself. If useful data falls from
    // 0.8 to 0.76 with two layers, it is -0.05 + 0.9 = 0.85, and their rate must be over 1 / 0.85
    // times higher to win.
    const double score = ((useful - useful1) / useful1 + kLayerWeight[layers - 1]) * e;
    if (score > best) {
      best = score;
      chosenLayers = layers;
      chosenRate = e;
      chosenRatio = ratio;
    }
  }
  model->effectiveFrameRate = chosenRate;
  LossModelChoice choice;
  choice.temporalLayers = chosenLayers;
  choice.pictures = 1u << (chosenLayers - 1);
  choice.fecPercent = uint32_t(chosenRatio * 100 + 0.5);
  return choice;
}

}  // namespace Morvia
