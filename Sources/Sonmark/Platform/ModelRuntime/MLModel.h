#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark {

// Where CoreML would run a model. Carried, compared and logged; everything runs on the CPU.
enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown".
const char* computeUnitsName(MLComputeUnits units);

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // The function of a multifunction ML program to run; empty for its default function.
  // Initialised here, so that callers that list the members above may leave it out.
  std::string functionName = {};

  bool operator==(const MLModelConfiguration&) const = default;
};

// Feature types with CoreML's raw values.
enum class MLFeatureType : int {
  invalid = 0,
  int64 = 1,
  float64 = 2,  // CoreML's "double"
  string = 3,
  multiArray = 5,
  state = 8,
};

const char* featureTypeName(MLFeatureType type);

// One feature value: a multi-array (shared, not copied), an integer, a double or a string.
class MLFeatureValue {
 public:
  MLFeatureValue() = default;
  explicit MLFeatureValue(std::shared_ptr<MLMultiArray> array);
  explicit MLFeatureValue(int64_t value) : value_(value) {}
  explicit MLFeatureValue(double value) : value_(value) {}
  explicit MLFeatureValue(std::string value) : value_(std::move(value)) {}

  static MLFeatureValue multiArray(std::shared_ptr<MLMultiArray> array) { return MLFeatureValue(std::move(array)); }
  static MLFeatureValue int64(int64_t value) { return MLFeatureValue(value); }
  static MLFeatureValue float64(double value) { return MLFeatureValue(value); }
  static MLFeatureValue string(std::string value) { return MLFeatureValue(std::move(value)); }

  MLFeatureType type() const;
  // Null unless the value is a multi-array.
  const std::shared_ptr<MLMultiArray>& multiArrayValue() const;
  // 0, 0.0 or "" when the value has another type (as CoreML answers).
  int64_t int64Value() const;
  double doubleValue() const;
  const std::string& stringValue() const;

 private:
  std::variant<std::monostate, int64_t, double, std::string, std::shared_ptr<MLMultiArray>> value_;
};

// Named feature values; callers may implement their own.
class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;

  // The multi-array under the name, or null when absent or not a multi-array.
  std::shared_ptr<MLMultiArray> multiArray(const std::string& name) const;
};

class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  MLDictionaryFeatureProvider() = default;
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
      : dictionary_(std::move(dictionary)) {}
  // Convenience for the common all-arrays case.
  explicit MLDictionaryFeatureProvider(
      std::map<std::string, std::shared_ptr<MLMultiArray>> arrays);

  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override;

  const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }
  void set(const std::string& name, MLFeatureValue value) { dictionary_[name] = std::move(value); }

 private:
  std::map<std::string, MLFeatureValue> dictionary_;
};

// An ordered list of providers for batch prediction.
class MLArrayBatchProvider {
 public:
  MLArrayBatchProvider() = default;
  explicit MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array)
      : array_(std::move(array)) {}
  std::size_t count() const { return array_.size(); }
  const std::shared_ptr<MLFeatureProvider>& features(std::size_t index) const { return array_.at(index); }
  const std::vector<std::shared_ptr<MLFeatureProvider>>& array() const { return array_; }

 private:
  std::vector<std::shared_ptr<MLFeatureProvider>> array_;
};

struct MLPredictionOptions {
  // Output name -> caller array that receives that output (strides and element type honoured)
  // and is returned as the output. A backing may be an array also passed as an input.
  std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

// Which shapes a multi-array feature accepts besides its default shape.
struct MLMultiArrayShapeConstraint {
  enum class Type : int { unspecified = 1, enumerated = 2, range = 3 };
  struct SizeRange {
    int64_t lower = 0;
    int64_t upper = -1;  // -1: unbounded
    bool operator==(const SizeRange&) const = default;
  };

  // unspecified: only the default shape.
  Type type = Type::unspecified;
  std::vector<std::vector<int64_t>> enumeratedShapes;
  std::vector<SizeRange> sizeRangeForDimension;

  bool operator==(const MLMultiArrayShapeConstraint&) const = default;
};

struct MLMultiArrayConstraint {
  std::vector<int64_t> shape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  MLMultiArrayShapeConstraint shapeConstraint;

  // Whether an array of this shape is accepted.
  bool allowsShape(std::span<const int64_t> shape) const;
  bool operator==(const MLMultiArrayConstraint&) const = default;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::multiArray;
  bool isOptional = false;
  // Present for multi-array and state features.
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;

  bool operator==(const MLFeatureDescription&) const = default;
};

struct MLModelDescription {
  // In the bundle's fixed order.
  std::vector<MLFeatureDescription> inputs;
  std::vector<MLFeatureDescription> outputs;
  std::vector<MLFeatureDescription> states;
  std::map<std::string, std::string> metadata;

  const MLFeatureDescription* input(const std::string& name) const;
  const MLFeatureDescription* output(const std::string& name) const;
  const MLFeatureDescription* state(const std::string& name) const;
  std::vector<std::string> inputNames() const;
  std::vector<std::string> outputNames() const;

  bool operator==(const MLModelDescription&) const = default;
};

// The state of one stateful prediction sequence: zero-filled named buffers, updated by every
// prediction made with it. Use from one thread at a time.
class MLState {
 public:
  ~MLState();
  MLState(const MLState&) = delete;
  MLState& operator=(const MLState&) = delete;

  std::vector<std::string> stateNames() const;
  // A view of the named buffer's current contents (valid even after later predictions, which
  // may move the state to new storage); throws MLModelError for an unknown name.
  std::shared_ptr<MLMultiArray> multiArray(const std::string& name) const;

 private:
  friend class MLModel;
  struct Impl;
  explicit MLState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A loaded TorchScript bundle. Predictions may run from several threads at once.
class MLModel {
 public:
  // Loads `<Name>.mlmodelc` or `<Name>.mlpackage` (a package in this runtime's own form is
  // compiled first). Everything a failed load throws is an MLModelError naming the model.
  // Thread-safe.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& url,
                                       const MLModelConfiguration& configuration = {});

  ~MLModel();
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  // The bundle's name without extension, used in every error text.
  const std::string& name() const;
  const std::filesystem::path& url() const;
  const MLModelDescription& description() const;
  const MLModelDescription& modelDescription() const { return description(); }
  const MLModelConfiguration& configuration() const;

  // Outputs in description order. Inputs are checked against the description first.
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                const MLPredictionOptions& options = {}) const;
  // Stateful prediction: the state's buffers are passed as extra inputs and the outputs of the
  // same names are stored back into the state (and are not part of the result).
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                const MLPredictionOptions& options = {}) const;
  // Runs each provider in order. Output backings are not used: each result needs its own arrays.
  MLArrayBatchProvider predictions(const MLArrayBatchProvider& inputs,
                                   const MLPredictionOptions& options = {}) const;
  // The prediction above with exactly these arguments.
  std::shared_ptr<MLFeatureProvider> compatPrediction(const MLFeatureProvider& input,
                                                      const MLPredictionOptions& options = {}) const;

  // Fresh zero-filled state buffers for the description's states.
  std::shared_ptr<MLState> makeState() const;

  struct Impl;

 private:
  explicit MLModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Validates a `.mlpackage` folder (the module loads, the description parses) and writes a new
// `<Name>.mlmodelc` folder inside a fresh temporary folder; returns its path. The caller moves
// or removes it.
std::filesystem::path compileModel(const std::filesystem::path& package);

// File names of a bundle.
inline constexpr const char* kModelBundleHeaderFile = "coremldata.bin";
inline constexpr const char* kModelBundleModuleFile = "model.pt";
inline constexpr const char* kModelBundleDescriptionFile = "model.json";
// The whole content of coremldata.bin: names this runtime's bundle format and its version.
inline constexpr const char* kModelBundleHeader = "sonmark-mlmodelc 1\n";

// Parses and writes model.json; parse errors name the problem.
MLModelDescription parseModelDescription(const std::string& json, const std::string& modelName);
std::string serializeModelDescription(const MLModelDescription& description);

}  // namespace sonmark
