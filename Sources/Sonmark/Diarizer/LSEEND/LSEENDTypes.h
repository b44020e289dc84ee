#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// The LS-EEND family's errors: what() is the case's prefix followed by the detail.
class LSEENDError : public Error {
 public:
  enum class Case {
    invalidMetadata,
    invalidMatrixShape,
    unsupportedAudio,
    modelPredictionFailed,
    missingFeature,
    invalidPath,
    modelLoadFailed,
  };

  static LSEENDError invalidMetadata(const std::string& detail) { return {Case::invalidMetadata, detail}; }
  static LSEENDError invalidMatrixShape(const std::string& detail) { return {Case::invalidMatrixShape, detail}; }
  static LSEENDError unsupportedAudio(const std::string& detail) { return {Case::unsupportedAudio, detail}; }
  static LSEENDError modelPredictionFailed(const std::string& detail) {
    return {Case::modelPredictionFailed, detail};
  }
  static LSEENDError missingFeature(const std::string& detail) { return {Case::missingFeature, detail}; }
  static LSEENDError invalidPath(const std::string& detail) { return {Case::invalidPath, detail}; }
  static LSEENDError modelLoadFailed(const std::string& detail) { return {Case::modelLoadFailed, detail}; }

  static const char* prefix(Case kind);

  Case kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  LSEENDError(Case kind, const std::string& detail)
      : Error(prefix(kind) + detail), kind_(kind), detail_(detail) {}
  Case kind_;
  std::string detail_;
};

// Row-major 32-bit floats: element (r, c) at r × columns + c. Index and range arguments out of
// bounds, and stacking unequal widths, throw invalidMatrixShape.
class LSEENDMatrix {
 public:
  LSEENDMatrix() = default;
  // Throws invalidMatrixShape for negative sizes or a value count other than rows × columns.
  LSEENDMatrix(int64_t rows, int64_t columns, std::vector<float> values);
  // Stores the fields as given; the caller has established the shape.
  static LSEENDMatrix validating(int64_t rows, int64_t columns, std::vector<float> values);
  // rows × columns zeros; no values when the product is not positive.
  static LSEENDMatrix zeros(int64_t rows, int64_t columns);
  static LSEENDMatrix empty(int64_t columns);

  int64_t rows() const { return rows_; }
  int64_t columns() const { return columns_; }
  const std::vector<float>& values() const { return values_; }
  std::vector<float>& values() { return values_; }
  bool isEmpty() const { return rows_ == 0 || columns_ == 0 || values_.empty(); }

  float operator()(int64_t row, int64_t column) const;
  float& operator()(int64_t row, int64_t column);
  std::span<const float> row(int64_t index) const;

  LSEENDMatrix prefixingColumns(int64_t count) const;
  std::vector<std::vector<float>> rowMajorRows() const;
  LSEENDMatrix appendingRows(const LSEENDMatrix& other) const;
  LSEENDMatrix droppingFirstRows(int64_t count) const;
  LSEENDMatrix slicingRows(int64_t start, int64_t end) const;
  LSEENDMatrix applyingSigmoid() const;

  bool operator==(const LSEENDMatrix&) const = default;

 private:
  std::size_t flatIndex(int64_t row, int64_t column) const;

  int64_t rows_ = 0;
  int64_t columns_ = 0;
  std::vector<float> values_;
};

struct LSEENDInferenceResult {
  LSEENDMatrix logits;  // speaker tracks: the full output without its first and last columns
  LSEENDMatrix probabilities;
  LSEENDMatrix fullLogits;
  LSEENDMatrix fullProbabilities;
  double frameHz = 0;
  double durationSeconds = 0;
};

struct LSEENDStreamingUpdate {
  int64_t startFrame = 0;
  LSEENDMatrix logits;
  LSEENDMatrix probabilities;  // committed: these rows never change
  int64_t previewStartFrame = 0;
  LSEENDMatrix previewLogits;
  LSEENDMatrix previewProbabilities;  // replaced by the next update
  double frameHz = 0;
  double durationSeconds = 0;
  int64_t totalEmittedFrames = 0;
};

struct LSEENDStreamingProgress {
  int64_t chunkIndex = 0;
  double bufferSeconds = 0;
  int64_t numFramesEmitted = 0;
  int64_t totalFramesEmitted = 0;
  bool flush = false;

  bool operator==(const LSEENDStreamingProgress&) const = default;
};

// Every key is required; a missing key or a value of another type throws nlohmann's error.
void to_json(nlohmann::json& json, const LSEENDStreamingProgress& progress);
void from_json(const nlohmann::json& json, LSEENDStreamingProgress& progress);

struct LSEENDStreamingSimulationResult {
  LSEENDInferenceResult result;
  std::vector<LSEENDStreamingProgress> updates;
};

}  // namespace sonmark
