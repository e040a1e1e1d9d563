#pragma once
// What other facades need of a second video send unit: the input of its pipeline, a place for an
// AS transcoder's input, and its profile applied to its size window. The handle of a second
// video send unit points to this part of it.

#include <cstdint>

#include "engine/core/engine_interfaces.h"

namespace Veneer {

struct CVeneer_SecondSendPipeline {
  // The repeater's input that starts the pipeline.
  virtual Morvia::IVideoInput* PipelineInput() = 0;
  // The attached AS transcoder's input (one reference kept), or null.
  virtual void SetConverterInput(Morvia::IASInput* input) = 0;
  virtual Morvia::IASInput* ConverterInput() = 0;
  // Applies the accepted profile, if any, with the transcoder flag (1: an AS transcoder feeds the
  // pipeline).
  virtual void ApplyProfile(uint32_t transcoder_flag) = 0;

 protected:
  ~CVeneer_SecondSendPipeline() = default;
};

}  // namespace Veneer
