#pragma once
// The temporal-layer loss model: for a base-layer rate, frame rate, loss class and FEC setting,
// which temporal structure (1, 2 or 4 pictures per group) gives the receiver the best frame
// rate, and how much of the sent data is FEC.

#include <cstdint>

namespace Morvia {

struct LossModel {
  bool enabled = false;
  uint32_t baseBitrate = 0;  // bits per second of spatial layer 0
  double frameRate = 0;
  uint32_t groupLength = 0;  // pictures a lost base picture costs; 0 counts as 1
  uint16_t lossClass = 0;    // 0..5; above 5 counts as 5
  uint32_t mapFlag = 1;
  bool fecOn = false;
  uint32_t maxPacketBytes = 2048;
  uint32_t packetBytes = 1300;
  uint32_t smallPacketBytes = 500;
  double effectiveFrameRate = 0;
  const int8_t* classes = nullptr;  // 4 per-temporal-layer protection classes, -1: layer map
};

struct LossModelChoice {
  uint32_t temporalLayers = 1;  // 1..3
  uint32_t pictures = 1;        // per group: 1, 2 or 4
  uint32_t fecPercent = 0;
};

constexpr uint32_t kLossModelClasses = 6;
uint32_t LossModelLossPerMille(uint32_t lossClass);

// Probability that at most m of n + m packets are lost at loss lossPerMille / 1000.
long double LossModelSuccess(uint32_t n, uint32_t m, uint32_t lossPerMille);

// Media packets per picture of each temporal layer of an L-layer structure; zeros without a
// frame rate.
void LossModelPackets(const LossModel& model, uint32_t layers, uint32_t packets[3]);

// Frame rate the receiver sees from the layers' success probabilities.
double LossModelEffectiveRate(const long double success[3], uint32_t groupLength,
                              uint32_t layers, double frameRate);

// Runs the choice; sets model->effectiveFrameRate.
LossModelChoice LossModelChoose(LossModel* model);

}  // namespace Morvia
