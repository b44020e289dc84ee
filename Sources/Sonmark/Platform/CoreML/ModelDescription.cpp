/*
 * Maps the enum values of a model description to their metadata names, turns raw numbers back into
 * array types, and looks up a function's interface. The name functions fall back to "unknown"; the
 * other lookups report failure by an empty optional.
 */
#include "Sonmark/Platform/CoreML/ModelDescription.h"

namespace sonmark::coreml {

const char* arrayDataTypeName(ArrayDataType type) {
  switch (type) {
    case ArrayDataType::float16: return "Float16";
    case ArrayDataType::float32: return "Float32";
    case ArrayDataType::float64: return "Double";
    case ArrayDataType::int8: return "Int8";
    case ArrayDataType::int32: return "Int32";
  }
  return "unknown";
}

std::optional<ArrayDataType> arrayDataTypeFromRawValue(int64_t raw) {
  // Compared as int64_t, so that a raw value wider than the enum is not cut down to a match: 65568
  // gives float32, 65569 nothing.
  for (const ArrayDataType type : {ArrayDataType::float16, ArrayDataType::float32, ArrayDataType::float64,
                                   ArrayDataType::int8, ArrayDataType::int32}) {
    if (static_cast<int64_t>(type) == raw) return type;
  }
  return std::nullopt;
}

const char* featureKindName(FeatureKind kind) {
  switch (kind) {
    case FeatureKind::int64: return "Int64";
    case FeatureKind::float64: return "Double";
    case FeatureKind::string: return "String";
    case FeatureKind::image: return "Image";
    case FeatureKind::multiArray: return "MultiArray";
    case FeatureKind::dictionary: return "Dictionary";
    case FeatureKind::sequence: return "Sequence";
    case FeatureKind::state: return "State";
  }
  return "unknown";
}

std::optional<FunctionDescription> ModelDescription::function(std::string_view name) const {
  if (functions.empty()) {
    // Without a function list, only an empty name or the default one reaches the model's own
    // features.
    if (!name.empty() && name != defaultFunctionName) return std::nullopt;
    return FunctionDescription{defaultFunctionName, inputs, outputs, states};
  }
  // If the default name is not in the list, the loop finds nothing.
  const std::string_view wanted = name.empty() ? std::string_view(defaultFunctionName) : name;
  for (const auto& candidate : functions) {
    if (candidate.name == wanted) return candidate;
  }
  return std::nullopt;
}

}  // namespace sonmark::coreml
