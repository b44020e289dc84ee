#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// An encoder split into a chain of 2 to 16 bundles "Encoder-1.mlmodelc" … that behaves like
// the single encoder: "mel", "mel_length" in, "encoder", "encoder_length" out. Runs one
// prediction at a time.
class ParakeetSplitEncoder {
 public:
  // Absent when the folder holds "Encoder.mlmodelc/coremldata.bin" or no piece at all.
  // Throws AsrModelsError for a gap, a single piece, more than 16, or a piece without
  // "coremldata.bin".
  static std::optional<std::vector<std::filesystem::path>> pieceURLs(const std::filesystem::path& folder);

  // Loads the pieces one after another and checks the chain contract. Throws the runtime's
  // load error, CancellationError or AsrModelsError.
  static std::shared_ptr<ParakeetSplitEncoder> load(const std::vector<std::filesystem::path>& urls,
                                                    const MLModelConfiguration& configuration, int64_t hiddenSize,
                                                    std::stop_token token = {});

  virtual ~ParakeetSplitEncoder() = default;

  // Runs the chain; the caller's options (output backings) apply to the last piece only.
  // Returns a snapshot whose arrays are independent of the runtime's buffers.
  virtual std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                        const MLPredictionOptions& options,
                                                        std::stop_token token = {});

  const std::vector<std::shared_ptr<MLModel>>& pieces() const { return pieces_; }
  const std::vector<std::string>& inputFeatureNames() const { return inputFeatureNames_; }
  const std::vector<int64_t>& outputShape() const { return outputShape_; }

 protected:
  explicit ParakeetSplitEncoder(std::vector<std::shared_ptr<MLModel>> pieces);

 private:
  const std::vector<std::shared_ptr<MLModel>> pieces_;
  const std::vector<std::string> inputFeatureNames_;
  const std::vector<int64_t> outputShape_;
  std::mutex predictionMutex_;
};

}  // namespace sonmark
