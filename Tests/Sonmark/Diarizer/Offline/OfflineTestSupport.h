/*
 * Shared helpers for the offline diarizer tests: lazily loaded fixture models, an extractor
 * assembled from them, a wrapper that turns an expected throw into a value, and a cosine measure.
 */
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sonmark/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonmark/Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Sonmark/Diarizer/Offline/PLDATransform.h"
#include "Support/Fixtures/Diarizer/OfflineDiarizerFixtures.h"

namespace sonmark::testing::offline {

// The default fixtures, loaded once per test program.
inline std::shared_ptr<MLModel> segmentationModel() {
  // The static is initialised on the first call, so later callers share one model instance and
  // skip the loading cost.
  static const auto model = loadFixtureModel(segmentationFixture());
  return model;
}
inline std::shared_ptr<MLModel> fbankModel() {
  static const auto model = loadFixtureModel(fbankFixture());
  return model;
}
inline std::shared_ptr<MLModel> embeddingModel() {
  static const auto model = loadFixtureModel(embeddingFixture());
  return model;
}
inline std::shared_ptr<MLModel> pldaModel() {
  static const auto model = loadFixtureModel(pldaFixture());
  return model;
}
// One entry per rho dimension, which is 128.
inline std::vector<double> unitPsi() { return std::vector<double>(128, 1.0); }

inline OfflineEmbeddingExtractor defaultExtractor(const OfflineDiarizerConfig& config = {},
                                                  std::shared_ptr<MLModel> plda = pldaModel()) {
  return OfflineEmbeddingExtractor(fbankModel(), embeddingModel(), PLDATransform(std::move(plda), unitPsi()), config);
}

// The OfflineDiarizationError a call throws, or a test failure.
inline OfflineDiarizationError offlineError(const std::function<void()>& body) {
  // Other exception types are not caught here and reach GoogleTest, which fails the test.
  try {
    body();
  } catch (const OfflineDiarizationError& error) {
    return error;
  }
  // ADD_FAILURE records the failure without leaving the function, so a placeholder error is still
  // needed as the return value.
  ADD_FAILURE() << "no OfflineDiarizationError";
  return OfflineDiarizationError::exportFailed("none");
}

// Only the common prefix is compared. A zero or empty vector makes this 0 / 0, which is NaN.
template <class T>
double cosine(const std::vector<T>& a, const std::vector<T>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

}  // namespace sonmark::testing::offline
