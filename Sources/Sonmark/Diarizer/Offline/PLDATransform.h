#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// Projects 256-value speaker embeddings to 128-value PLDA features ("rho") with the PLDA model,
// in batches of at most 32, and carries the PLDA psi vector that VBx weighs dimensions with.
// Copies share the model and the buffer pool; calls on one transform and its copies run one at a
// time.
class PLDATransform {
 public:
  static constexpr int64_t embeddingDimension = 256;
  static constexpr int64_t rhoDimension = 128;
  static constexpr int64_t maxBatchSize = 32;

  PLDATransform(std::shared_ptr<MLModel> pldaRhoModel, std::vector<double> psi);

  const std::shared_ptr<MLModel>& pldaRhoModel() const { return pldaRhoModel_; }
  const std::vector<double>& psi() const { return psi_; }
  const std::vector<double>& phiParameters() const { return psi_; }

  // One feature vector per embedding, in order. Every length is checked before any prediction
  // (invalidConfiguration); each call warms the model first. Throws CancellationError when the
  // token stops before a batch, processingFailed for a missing or short "rho" output, and the
  // model's and the pool's errors unchanged.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token token = {}) const;
  std::vector<double> transform(std::span<const float> embedding, std::stop_token token = {}) const;

  // Cosine similarity of two feature vectors; 0 unless both have 128 values and nonzero norms.
  double score(std::span<const double> a, std::span<const double> b) const;

  // The buffer pool shared by copies of this transform.
  ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

 private:
  void performWarmup() const;
  std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> batch) const;

  std::shared_ptr<MLModel> pldaRhoModel_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_{"OfflinePLDA"};
};

}  // namespace sonmark
