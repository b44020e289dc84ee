#pragma once

// A model's interface as a compiled bundle or a package describes it: the ModelDescription
// message of coremldata.bin or of a Model protobuf.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonmark::coreml {

// The element types of array features, by their raw values in the description.
enum class ArrayDataType : int32_t {
  float16 = 65552,
  float32 = 65568,
  float64 = 65600,
  int8 = 131080,
  int32 = 131104,
};

// "Float16", "Float32", "Double", "Int8", "Int32" as metadata.json writes them.
const char* arrayDataTypeName(ArrayDataType type);
std::optional<ArrayDataType> arrayDataTypeFromRawValue(int64_t raw);

struct SizeRange {
  int64_t lower = 0;
  int64_t upper = -1;  // negative: unbounded
  bool operator==(const SizeRange&) const = default;
};

struct ArrayFeature {
  std::vector<int64_t> shape;
  ArrayDataType dataType = ArrayDataType::float32;
  // At most one of the two is set.
  std::vector<std::vector<int64_t>> enumeratedShapes;
  std::vector<SizeRange> shapeRange;  // one range per dimension
  // The value an absent optional input takes, when the description gives one.
  std::optional<double> defaultValue;
  bool operator==(const ArrayFeature&) const = default;
};

// Feature kinds by their field numbers in the description.
enum class FeatureKind : int {
  int64 = 1,
  float64 = 2,
  string = 3,
  image = 4,
  multiArray = 5,
  dictionary = 6,
  sequence = 7,
  state = 8,
};

// "Int64", "Double", "MultiArray", "State", … as metadata.json writes feature types.
const char* featureKindName(FeatureKind kind);

struct FeatureDescription {
  std::string name;
  std::string shortDescription;
  FeatureKind kind = FeatureKind::multiArray;
  ArrayFeature array;  // multiArray, and the buffer of a state
  bool isOptional = false;
  bool operator==(const FeatureDescription&) const = default;
};

struct FunctionDescription {
  std::string name;
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::vector<FeatureDescription> states;
  bool operator==(const FunctionDescription&) const = default;
};

struct ModelMetadata {
  std::string shortDescription;
  std::string versionString;
  std::string author;
  std::string license;
  std::vector<std::pair<std::string, std::string>> userDefined;
  bool operator==(const ModelMetadata&) const = default;
};

struct ModelDescription {
  // The model's own features; a multifunction model lists its functions instead.
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::vector<FeatureDescription> states;
  std::vector<FunctionDescription> functions;
  std::string defaultFunctionName;
  ModelMetadata metadata;

  // The interface of the named function, or of the default one for an empty name; the model's
  // own features when it lists no functions. Nothing when no function has the name.
  std::optional<FunctionDescription> function(std::string_view name = {}) const;
  bool operator==(const ModelDescription&) const = default;
};

}  // namespace sonmark::coreml
