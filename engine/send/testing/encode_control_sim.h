#pragma once
// A millisecond-step simulation of one encode controller against a token-bucket path: the
// chosen level's rate plus its FEC share goes into the bucket, what leaves it is delivered; once
// a second the controller gets the send sample, the path's capacity as its bandwidth and a CPU
// report, and every picture the QP a simple rate-per-area model gives. Test and tool helper.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/send/encode_controller.h"
#include "engine/send/performance_controller.h"
#include "engine/send/share_video_controller.h"

namespace Morvia::sim {

struct TracePoint {
  uint32_t timeMs = 0;       // from this time on
  uint32_t capacityBps = 0;  // path capacity
  uint16_t lossClass = 0;
  uint32_t cpuLoad = 30;  // percent
};

struct SimSecond {
  uint32_t timeMs = 0;
  int32_t index = -1;
  uint32_t capacityBps = 0;
  uint32_t totalBps = 0;     // the level's rates plus the FEC share
  uint32_t overheadPct = 0;
  uint32_t layerCount = 0;
  uint32_t layerBps[kMaxEncodeLayers] = {};
  float layerFps[kMaxEncodeLayers] = {};
  int32_t temporalLayers = 0;
  int8_t layerLevel[kMaxEncodeLayers] = {};
  int32_t indexBeforeSample = -1;  // the rate decision's own move
  int32_t indexAfterSample = -1;
};

inline uint32_t& SimNow() {
  static uint32_t now = 1;
  return now;
}
inline uint32_t SimClock() { return SimNow(); }

// Three sizes, two layers from 640 x 360 on.
inline std::vector<EncodeLevel> SimLevelTable() {
  std::vector<EncodeLevel> t;
  const uint32_t small[] = {100000, 160000, 240000, 320000};
  for (uint32_t r : small) {
    EncodeLevel l;
    l.layerCount = 1;
    l.width[0] = 320, l.height[0] = 180, l.frameRate[0] = 15, l.bitrate[0] = r;
    t.push_back(l);
  }
  const uint32_t mid[] = {400000, 550000, 700000, 900000};
  for (uint32_t r : mid) {
    EncodeLevel l;
    l.layerCount = 2;
    l.width[0] = 320, l.height[0] = 180, l.frameRate[0] = 15, l.bitrate[0] = 150000;
    l.width[1] = 640, l.height[1] = 360, l.frameRate[1] = 30, l.bitrate[1] = r;
    t.push_back(l);
  }
  const uint32_t top[] = {1100000, 1500000, 2000000, 2600000};
  for (uint32_t r : top) {
    EncodeLevel l;
    l.layerCount = 2;
    l.width[0] = 320, l.height[0] = 180, l.frameRate[0] = 15, l.bitrate[0] = 200000;
    l.width[1] = 1280, l.height[1] = 720, l.frameRate[1] = 30, l.bitrate[1] = r;
    t.push_back(l);
  }
  return t;
}

// QP falls with bits per pixel and second: 26 at 0.1.
inline uint8_t SimQp(uint32_t bitrate, uint32_t w, uint32_t h, float fps) {
  const double bpp = double(bitrate) / (double(w) * h * std::max(fps, 1.0f));
  const double qp = 26 - 6 * std::log2(std::max(bpp, 1e-6) / 0.1);
  return uint8_t(std::clamp(qp, 10.0, 51.0));
}

// Runs the trace for durationMs; the share controller takes the same calls through its own
// send-sample entry.
inline std::vector<SimSecond> RunTrace(CEncodeController& c, bool share,
                                       const std::vector<TracePoint>& trace, uint32_t durationMs,
                                       int32_t kind) {
  SimNow() = 1;
  c.Init(0);
  const auto table = SimLevelTable();
  EncodeLevelOptions o;
  o.kind = kind;
  o.frameWidth = 1280, o.frameHeight = 720;
  c.SetEncodeLevels(table.data(), uint32_t(table.size()), &o);
  c.SetBandwidth(trace.empty() ? 512000 : trace[0].capacityBps, 0, true);
  c.SetMaxLevel(uint32_t(table.size() - 1));
  c.SetSource(1280, 720, 30);
  c.SetFecEnabled(true);
  CPerformanceController perf(SimClock);
  perf.SetProcessor(4, 2.5f);

  std::vector<SimSecond> out;
  size_t tp = 0;
  double bucketBits = 0, producedBytes = 0, sentBytes = 0, redundantBytes = 0;
  ns_avc::qrtEncSeqParam* param = nullptr;
  const ns_avc::qrtEncSeqParam* current = nullptr;
  for (uint32_t ms = 1; ms <= durationMs; ++ms) {
    SimNow() = ms;
    while (tp + 1 < trace.size() && trace[tp + 1].timeMs <= ms) ++tp;
    const TracePoint& now = trace[tp];
    c.SetLossClass(now.lossClass);
    if (c.GetEncodeParam(&param) && param) current = param;
    uint64_t rate = 0;
    if (current) {
      for (int32_t l = 0; l < current->nSpatialLayerNum; ++l) rate += uint32_t(current->pLayers[l].nBitrate);
    }
    const double overhead = std::min<uint32_t>(c.OverheadPercent(0), 99) / 100.0;
    const double mediaBits = double(rate) / 1000.0;
    const double fecBits = overhead > 0 ? mediaBits * overhead / (1 - overhead) : 0;
    producedBytes += (mediaBits + fecBits) / 8;
    redundantBytes += fecBits / 8;
    // Token bucket: at most 200 ms of the capacity waits, the rest is lost.
    const double drain = double(now.capacityBps) / 1000.0;
    bucketBits += mediaBits + fecBits;
    const double sent = std::min(bucketBits, drain);
    bucketBits -= sent;
    sentBytes += sent / 8;
    bucketBits = std::min(bucketBits, double(now.capacityBps) * 0.2);
    if (current && ms % 33 == 0) {
      VideoNalInfo recs[kMaxEncodeLayers];
      const uint32_t n = uint32_t(std::clamp<int32_t>(current->nSpatialLayerNum, 0, 5));
      for (uint32_t l = 0; l < n; ++l) {
        const ns_avc::qrtEncLayerParam& L = current->pLayers[l];
        recs[l] = {};
        recs[l].spatialLayer = uint8_t(l);
        recs[l].averageQp = SimQp(uint32_t(L.nBitrate), uint32_t(L.stSize.nWidth),
                                  uint32_t(L.stSize.nHeight), L.nFrameRate);
      }
      c.AddQpStatistics(recs, n);
    }
    if (ms % 1000 == 0) {
      SimSecond s;
      s.timeMs = ms;
      s.capacityBps = now.capacityBps;
      c.SetBandwidth(now.capacityBps, 0, true);
      PerformanceSample load;
      load.load = now.cpuLoad;
      if (perf.Update(load, 0)) {
        PerformanceReport r;
        r.level = perf.Level();
        r.reportKind = 2;
        c.OnPerformanceLevel(&r);
      }
      s.indexBeforeSample = c.CurrentIndex();
      if (share) {
        static_cast<CShareVideoController&>(c).AddSendSample(
            uint32_t(producedBytes), uint32_t(sentBytes), uint32_t(redundantBytes), 1000, true,
            nullptr);
      } else {
        c.AddSendSample(uint32_t(producedBytes), uint32_t(sentBytes), uint32_t(redundantBytes),
                        1000, true);
      }
      s.indexAfterSample = c.CurrentIndex();
      producedBytes = sentBytes = redundantBytes = 0;
      if (c.GetEncodeParam(&param) && param) current = param;
      s.index = c.CurrentIndex();
      s.overheadPct = c.OverheadPercent(0);
      uint64_t total = 0;
      if (current) {
        s.layerCount = uint32_t(std::clamp<int32_t>(current->nSpatialLayerNum, 0, 5));
        s.temporalLayers = current->pLayers[s.layerCount - 1].nTemporalLayerNum;
        for (uint32_t l = 0; l < s.layerCount; ++l) {
          s.layerBps[l] = uint32_t(current->pLayers[l].nBitrate);
          s.layerFps[l] = current->pLayers[l].nFrameRate;
          total += s.layerBps[l];
        }
      }
      const double ov = std::min<uint32_t>(s.overheadPct, 99) / 100.0;
      s.totalBps = uint32_t(double(total) / (1 - ov));
      for (uint32_t l = 0; l < kMaxEncodeLayers; ++l) s.layerLevel[l] = c.LayerLevel(l);
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace Morvia::sim
