#pragma once
// Background extraction (filter 8192): keys out the evenly coloured backdrop of a planar RGB
// picture and composites a replacement picture behind the foreground. The key colour and its
// tolerances are given, picked at a point or detected (SetParam 1, 2, 3); after that every frame
// is cut into 16 x 16 blocks, grouped into regions, the background region chosen and the key
// colour and tolerance band learnt and averaged over time. Block statistics and compositing run
// on the filter's own worker pool in bands of block rows.
//
// Threads: one caller at a time. Pool workers run only the job routine, each on its own job
// record, its own block rows and its own strong-block list; everything else is the caller's.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/kernels/bg_key/qrt_bg_key_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"

namespace ns_vpp {

// Key record of SetParam 1 and bytes 8-15 of the point record: packed tolerances (bits 0-7
// chroma, 8-15 luminance high, 16-31 magnitude of luminance low), then red, green, blue.
struct qrtBgKeyRecord {
  uint32_t tolerances;
  uint8_t colour[3];
  uint8_t unused;
};

// Point record of SetParam 2 and 3, reached through the picture record's aux pointer.
struct qrtBgPointRecord {
  int32_t x, y;
  qrtBgKeyRecord key;  // written by the filter
};
static_assert(sizeof(qrtBgKeyRecord) == 8 && sizeof(qrtBgPointRecord) == 16);

class qrtCBackgroundExtraction : public qrtIVppAlgoBase, public ns_util::qrtIThreadRoutine {
 public:
  static constexpr uint32_t kId = 8192;
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  static constexpr int kMaxGridBlocks = 1023;  // per direction: run fields are 10 bits

  static std::unique_ptr<qrtCBackgroundExtraction> Create(uint32_t features);
  explicit qrtCBackgroundExtraction(uint32_t features);
  ~qrtCBackgroundExtraction() override;

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  qrtStatus SetParam(int type, intptr_t value) override;
  qrtStatus Run(void* arg) override;

  // Workers for block statistics and compositing, clamped to 1..8 (1: the calling thread).
  void SetThreadCount(int n);
  int ThreadCount() const { return thread_count_; }
  const qrtBgKeyKernels& Kernels() const { return k_; }

  // Learnt state, for callers that show or store the key.
  struct KeyState {
    uint8_t background[3];
    int tolerance_low, tolerance_high, chroma_tolerance;
    int hue_mode;
    int mostly_background;
  };
  KeyState State() const;

  // Colour measures shared by every stage.
  struct Diff {
    int lum;      // signed
    int chroma2;  // clamped to 65535
  };
  static Diff DiffOf(const uint8_t a[3], const uint8_t b[3]);
  static Diff DiffOf(int dr, int dg, int db);
  struct Hue {
    int hue, angle, half;
  };
  Hue HueAngle(const uint8_t x[3]) const;

 private:
  friend struct qrtBgStageAccess;  // the stage tests
  struct Block;
  struct Region;
  struct Cluster;
  struct Job {
    int kind = 0;  // 0 block statistics, 1 compositing
    int first_row = 0, end_row = 0;  // pixel rows
    std::vector<Block*>* strong = nullptr;
    uint64_t sums[3] = {0, 0, 0};
    int mostly = 0;
  };

  qrtStatus EnsureSize(int w, int h);
  void FreeBuffers();
  int Distance(int64_t chroma2) const {
    return sqrt_table_[chroma2 < 0 ? 0 : chroma2 > 65535 ? 65535 : chroma2];
  }
  int Cost(const Diff& d) const { return d.lum * d.lum + 16 * d.chroma2; }
  void DeriveKeyValues();
  void ClearRunningModel();
  void UpdateRunningModel();
  static bool PictureOk(const qrtPicture& p);
  static bool CoversRect(const qrtPicture& p, int64_t w, int64_t h);

  // Block statistics and regions.
  qrtStatus BlockStatistics();
  void BlockStatisticsRows(int first_block_row, int end_block_row, std::vector<Block*>* strong,
                           uint64_t sums[3]);
  qrtStatus SegmentRegions(uint32_t* candidates);
  void GrowFlatRegion(Region* r, int row, int col);
  void ExtendFlatRun(Region* r, size_t i);
  void ScanFlatNeighbourRow(Region* r, size_t i, int dir);
  void GrowTexturedRegion(Region* r, int row, int col);
  void ScanTexturedNeighbourRow(Region* r, size_t i, int dir);
  qrtStatus BuildMaskRegions();
  void GrowMaskRegion(Region* r, int row, int col);

  // Classification.
  void RegionStatistics();
  qrtStatus BuildClusters();
  qrtStatus AddClusterSample(const uint8_t c[3], uint32_t w);
  void MarkBlendClusters();
  void BuildAdjacency();
  void ClassifyRegions();
  void PropagateBlends(const uint8_t g[3], std::vector<Region*>* f);
  void DetectKeyShade(Region* q, int mi, int ma);
  void RemoveOutliers();
  void ToleranceStatistics();
  void AllBackground();
  void SetBackgroundFromTotals(uint64_t weight, const uint64_t sums[3]);

  // Selection.
  uint32_t SelectBackgroundRegion() const;
  void UpdateLumBand();

  // Compositing.
  qrtStatus Composite();
  qrtKeyParams KeyArguments() const;
  int CompositeRows(const qrtKeyParams& p, int first_block_row, int end_block_row);
  qrtStatus RunJobs(int kind, qrtStatus no_pool);

  inline Block* BlockAt(int row, int col);
  void ClearRegions(std::vector<Region*>* list);
  // A new region at the end of list, its index set; nullptr when memory runs out.
  static Region* AppendRegion(std::vector<Region*>* list);

  ns_util::qrtCThreadMgrWrapper holder_;
  Job jobs_[8];
  std::vector<Block*> job_strong_[8];
  int threaded_ = 0;
  int thread_count_ = 1;
  int width_ = 0, height_ = 0, bpr_ = 0, rows_ = 0;
  int configured_ = 0;
  uint8_t* repl_buffer_ = nullptr;
  qrtPicture internal_repl_{};
  qrtPicture caller_repl_{};
  const qrtPicture* repl_ = &internal_repl_;
  const qrtPicture* src_ = nullptr;
  const qrtPicture* dst_ = nullptr;

  uint64_t bg_weight_ = 0;
  uint64_t bg_sums_[3] = {0, 0, 0};
  uint8_t bg_colour_[3] = {0, 0, 0};
  uint8_t target_colour_[3] = {0, 0, 0};
  uint8_t frame_mean_[3] = {0, 0, 0};
  int64_t frame_chroma_input_ = 0;
  int frame_lum_high_ = 0, frame_lum_low_ = 0;
  int fg_lum_mean_ = 0;
  int lum_limit_ = 80;
  int chroma_limit_ = 20;
  int tol_low_ = 0, tol_high_ = 0, chroma_tol_ = 0;
  int64_t run_low_ = 0, run_high_ = 0, run_chroma_ = 0;
  uint64_t run_n_ = 0;
  uint8_t key_colour_[3] = {0, 0, 0};
  uint8_t run_bg_colour_[3] = {0, 0, 0};
  uint64_t run_bg_sums_[3] = {0, 0, 0};
  uint64_t run_bg_weight_ = 0;
  uint8_t key_min_ = 0, key_max_ = 0;
  int hue_mode_ = 0;
  int band_low_ = 0, band_high_ = 0;
  int mostly_bg_count_ = 0;
  uint32_t bg_region_ = kNone;
  std::vector<uint32_t> hist_chroma_, hist_lum_;
  qrtKeyParams job_params_{};  // compositing arguments of the jobs in flight
  uint8_t sqrt_table_[65536];
  std::vector<Block> blocks_;
  std::vector<uint8_t> markers_;
  std::vector<Cluster*> clusters_;
  std::vector<Block*> strong_;
  std::vector<Region*> regions_;
  std::vector<Region*> mask_regions_;
  qrtBgKeyKernels k_{};
};

}  // namespace ns_vpp
