/*
 * Turns speaker embeddings into PLDA feature rows by running them through the model in bounded
 * batches, and compares two such rows. The public batch call checks the input, tries a warm-up
 * prediction, then feeds slices to the private batch step, which copies them into one input array
 * and reads the "rho" output back as doubles. The single-embedding call is a batch of one. Warm-up
 * and batches take their buffers from the shared pool object.
 */
#include "Sonmark/Diarizer/Offline/PLDATransform.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Sonmark/Diarizer/Offline/OfflineArrays.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonmark/Diarizer/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;

// The loop runs over the length of a, so b must be at least as long; score() checks this before
// calling.
double dot(std::span<const double> a, std::span<const double> b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token token) const {
  if (embeddings.empty()) return {};
  for (const auto& embedding : embeddings) {
    if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(embedding.size()));
    }
  }
  // Warm-up is optional: a failure is logged at debug level and the real batches still run. An
  // error from those batches does reach the caller.
  try {
    performWarmup();
  } catch (const std::exception& error) {
    logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
  }

  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  const std::span<const std::vector<float>> all(embeddings);
  // 70 embeddings go out as batches of 32, 32 and 6. The token is checked between batches, so a
  // prediction that has begun is not interrupted, and on cancellation the rows gathered so far are
  // dropped.
  for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
    checkCancellation(token);
    const std::size_t count = std::min<std::size_t>(maxBatchSize, all.size() - start);
    for (auto& row : transformBatch(all.subspan(start, count))) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<double> PLDATransform::transform(std::span<const float> embedding, std::stop_token token) const {
  if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  }
  auto rows = transform(std::vector<std::vector<float>>{{embedding.begin(), embedding.end()}}, std::move(token));
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) const {
  if (static_cast<int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
  const double denominator = std::sqrt(dot(a, a)) * std::sqrt(dot(b, b));
  // Written as a negation so that a NaN norm also gives 0, as does an all-zero vector.
  if (!(denominator > 0)) return 0;
  return dot(a, b) / denominator;
}

void PLDATransform::performWarmup() const {
  auto input = memoryOptimizer_->getPooledBuffer(
      "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension}, float32);
  input->resetData(0);
  const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", MLFeatureValue(input)}});
  ANEOptimizer::prefetchToNeuralEngine(*input);
  pldaRhoModel_->prediction(provider);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> batch) const {
  if (batch.empty()) return {};
  const auto rows = static_cast<int64_t>(batch.size());
  if (rows > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(rows));
  }
  auto input = memoryOptimizer_->createAlignedArray({rows, embeddingDimension}, float32);
  for (int64_t j = 0; j < rows; ++j) {
    // The row offset uses the array's own stride, not embeddingDimension, so rows land correctly
    // even when the array pads them.
    ANEMemoryOptimizer::optimizedCopy(batch[static_cast<std::size_t>(j)], *input, j * input->strides()[0], false);
  }
  const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", MLFeatureValue(input)}});
  ANEOptimizer::prefetchToNeuralEngine(*input);
  const auto output = pldaRhoModel_->prediction(provider);

  const auto rho = output->multiArray("rho");
  if (rho == nullptr) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  const auto needed = static_cast<std::size_t>(rows * rhoDimension);
  // Checked before reading, since the copy below takes exactly this many values: 6 embeddings need
  // 6 × 128 = 768. A longer output is accepted and its tail ignored.
  if (rho->count() < needed) {
    throw OfflineDiarizationError::processingFailed("PldaRho model returned " + std::to_string(rho->count()) +
                                                    " rho values for " + std::to_string(rows) + " embeddings");
  }
  std::vector<float> values(needed);
  offline::readFloats(*rho, 0, needed, values.data());
  std::vector<std::vector<double>> result(batch.size());
  for (std::size_t j = 0; j < batch.size(); ++j) {
    // Row j starts at j × 128 in the flat copy, which keeps results in the order of the
    // embeddings.
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(j * rhoDimension);
    result[j].assign(begin, begin + rhoDimension);
  }
  return result;
}

}  // namespace sonmark
