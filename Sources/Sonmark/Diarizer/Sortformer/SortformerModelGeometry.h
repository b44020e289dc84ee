#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Diarizer/Sortformer/SortformerConfig.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// "float16", "float32", "double", "int32", else "unknown(<raw value>)".
std::string tarnName(MLMultiArrayDataType dataType);

// One tensor as a model declares it.
struct SortformerTensorSpec {
  std::string name;
  std::vector<std::int64_t> shape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;

  SortformerTensorSpec() = default;
  SortformerTensorSpec(std::string name, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);
  SortformerTensorSpec(std::string name, const MLMultiArrayConstraint& constraint);

  bool isBatchOneRank3() const;
  // The second and third dimension of a [1, T, F] tensor when at least 1.
  std::optional<std::int64_t> timeDimension() const;
  std::optional<std::int64_t> featureDimension() const;
  // The shape is exactly [1].
  bool isSingleElement() const;
  // "[1, 112, 128]"; "[]" for no dimensions.
  std::string shapeDescription() const;

  bool operator==(const SortformerTensorSpec&) const = default;
};

// The resolved feature names of one model.
struct SortformerFeatureNames {
  std::string chunk;
  std::string chunkLengths;
  std::string spkcache;
  std::string spkcacheLengths;
  std::string fifo;
  std::string fifoLengths;
  std::string predictions;
  std::string chunkEmbeddings;
  std::string chunkEmbeddingLengths;

  bool operator==(const SortformerFeatureNames&) const = default;

  // Accepted names of each tensor, in order of preference.
  struct Alias {
    static const std::vector<std::string> chunk;
    static const std::vector<std::string> chunkLengths;
    static const std::vector<std::string> spkcache;
    static const std::vector<std::string> spkcacheLengths;
    static const std::vector<std::string> fifo;
    static const std::vector<std::string> fifoLengths;
    static const std::vector<std::string> predictions;
    static const std::vector<std::string> chunkEmbeddings;
    static const std::vector<std::string> chunkEmbeddingLengths;
  };
};

// The nine tensors of a Sortformer main model, found by alias and checked against a
// configuration.
struct SortformerModelGeometry {
  SortformerTensorSpec chunk;
  SortformerTensorSpec chunkLengths;
  SortformerTensorSpec spkcache;
  SortformerTensorSpec spkcacheLengths;
  SortformerTensorSpec fifo;
  SortformerTensorSpec fifoLengths;
  SortformerTensorSpec predictions;
  SortformerTensorSpec chunkEmbeddings;
  SortformerTensorSpec chunkEmbeddingLengths;

  static const std::array<MLMultiArrayDataType, 3> supportedFloatOutputTypes;

  // modelLoadFailed naming the first tensor that cannot be resolved.
  static SortformerModelGeometry inspect(const MLModel& model);

  // The configuration's own geometry error, or every mismatch in one configurationError
  // followed by the printout of the model's tensors.
  void validate(const SortformerConfig& config) const;

  SortformerFeatureNames names() const;
  std::optional<std::int64_t> chunkMelFrames() const { return chunk.timeDimension(); }
  std::optional<std::int64_t> melFeatures() const { return chunk.featureDimension(); }
  std::optional<std::int64_t> spkcacheLen() const { return spkcache.timeDimension(); }
  std::optional<std::int64_t> fifoLen() const { return fifo.timeDimension(); }
  std::optional<std::int64_t> predictionFrames() const { return predictions.timeDimension(); }
  std::optional<std::int64_t> numSpeakers() const { return predictions.featureDimension(); }
  std::optional<std::int64_t> chunkEncoderFrames() const { return chunkEmbeddings.timeDimension(); }
  // The width cache, FIFO and embeddings agree on; absent when unknown or when they differ.
  std::optional<std::int64_t> preEncoderDims() const;
  // Nine lines, "<label>[<name>]: <shape> <type>".
  std::string debugDescription() const;

  // Readers of model outputs: every element in logical order as a float, or the first element
  // as an integer; absent when missing or of an unusable type.
  static std::optional<std::vector<float>> floatScalars(const MLMultiArray& array);
  static std::optional<std::vector<float>> floatScalars(const MLFeatureProvider& provider, const std::string& name);
  static std::optional<std::int64_t> firstInt(const MLFeatureProvider& provider, const std::string& name);
};

}  // namespace sonmark
