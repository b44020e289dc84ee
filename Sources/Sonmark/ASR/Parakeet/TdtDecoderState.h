#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The TDT prediction network's state of one audio stream, carried from call to call. The two
// arrays are shared: copies of the record write into the same storage.
struct TdtDecoderState {
  std::shared_ptr<MLMultiArray> hiddenState;  // [layers, 1, 640] float32
  std::shared_ptr<MLMultiArray> cellState;    // [layers, 1, 640] float32
  std::optional<int64_t> lastToken;
  // Cached "decoder" output; while set the decoder skips its model run (null when absent).
  std::shared_ptr<MLMultiArray> predictorOutput;
  // Frames past the end of the previous chunk at which decoding stopped.
  std::optional<int64_t> timeJump;

  // Zero-filled aligned arrays. Throws the allocator's PlatformException.
  explicit TdtDecoderState(int64_t decoderLayers);

  // The same, but a failed allocation is logged as a fault and thrown as std::bad_alloc: the
  // recogniser cannot go on without its state.
  static TdtDecoderState make(int64_t decoderLayers, const AppLogger& logger);

  // A copy with arrays of its own holding the same values, so that neither state sees what is
  // later written into the other's arrays. Throws std::bad_alloc.
  TdtDecoderState ownedCopy() const;

  // Takes "h_out" and "c_out" when the provider holds them as multi-arrays.
  void update(const MLFeatureProvider& provider);
};

// The decoder's result for one window; the four lists are parallel.
struct TdtHypothesis {
  float score = 0;
  std::vector<int64_t> ySequence;
  std::optional<TdtDecoderState> decState;
  std::vector<int64_t> timestamps;
  std::vector<int64_t> tokenDurations;
  std::vector<float> tokenConfidences;
  std::optional<int64_t> lastToken;
};

// Derives the configuration for the models whose blank token is 1024.
struct TdtDecoderV2 {
  ASRConfig config;

  explicit TdtDecoderV2(const ASRConfig& config);
};

}  // namespace sonmark
