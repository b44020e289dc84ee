// Feature values, providers, descriptions and the model.json format: everything of the model
// layer that does not touch libtorch.
#include <nlohmann/json.hpp>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// Turns model.json text into a checked model description and back, and gives typed access to the
// feature values handed to a model. Parsing runs from the top-level object through the sections to
// single features, and bad input found on the way becomes an MLModelError that names the model.
// The writer leaves out what the parser fills in by default, so its choices and the parser's
// defaults must change together. The accessors of values and descriptions do not throw on a
// mismatch of their own: a wrong type or an unknown name gives zero, an empty string, a null
// pointer or no value.
const char* computeUnitsName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown";
}

const char* featureTypeName(MLFeatureType type) {
  switch (type) {
    case MLFeatureType::invalid: return "invalid";
    case MLFeatureType::int64: return "int64";
    // "double" rather than "float64": the spelling that model.json uses for this type.
    case MLFeatureType::float64: return "double";
    case MLFeatureType::string: return "string";
    case MLFeatureType::multiArray: return "multiArray";
    case MLFeatureType::state: return "state";
  }
  // Reached only by a value outside the enumeration. With no default case in the switch, a
  // compiler can still warn when an enumerator is added and not handled.
  return "unknown";
}

// A null pointer is not stored, so value_ keeps its default state instead of claiming to hold an
// array.
MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> array) {
  if (array) value_ = std::move(array);
}

// The numbers are positions of the alternatives in value_, so reordering or inserting one there
// means changing them here. The type state is never reported: a value does not know that it
// belongs to a state.
MLFeatureType MLFeatureValue::type() const {
  switch (value_.index()) {
    case 1: return MLFeatureType::int64;
    case 2: return MLFeatureType::float64;
    case 3: return MLFeatureType::string;
    case 4: return MLFeatureType::multiArray;
    default: return MLFeatureType::invalid;
  }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const {
  // The accessor returns a reference, so the null result needs an object that outlives the call. A
  // reference to a held array instead points into this value and lasts no longer than it.
  static const std::shared_ptr<MLMultiArray> none;
  if (const auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_)) return *array;
  return none;
}

int64_t MLFeatureValue::int64Value() const {
  if (const auto* v = std::get_if<int64_t>(&value_)) return *v;
  return 0;
}

// Nothing is converted between the number types: a value holding the int64 3 gives 0.0 here. Since
// 0.0 can also be a stored value, callers who must tell them apart ask type() first.
double MLFeatureValue::doubleValue() const {
  if (const auto* v = std::get_if<double>(&value_)) return *v;
  return 0.0;
}

const std::string& MLFeatureValue::stringValue() const {
  static const std::string empty;
  if (const auto* v = std::get_if<std::string>(&value_)) return *v;
  return empty;
}

// Null stands both for an unknown name and for a feature that is not an array. The pointer is
// copied out before the local value, which multiArrayValue() refers into, is destroyed.
std::shared_ptr<MLMultiArray> MLFeatureProvider::multiArray(const std::string& name) const {
  auto value = featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

// The map is taken by value so that its arrays can be moved out. A name with a null array still
// gets an entry: featureNames() lists it, while multiArray() gives null for it.
MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>> arrays) {
  for (auto& [name, array] : arrays) dictionary_.emplace(name, MLFeatureValue(std::move(array)));
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  // The end is only a hint: it saves the search when names arrive in ascending order, and the set
  // is right in any order.
  for (const auto& entry : dictionary_) names.insert(names.end(), entry.first);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
  auto it = dictionary_.find(name);
  if (it == dictionary_.end()) return std::nullopt;
  return it->second;
}

// The constraint's own shape is accepted first, even where the enumerated shapes or ranges do not
// cover it. Otherwise the rank must agree and each size must lie within its bounds, both
// inclusive. With ranges [1, 8] and [80, -1], the shape [4, 3000] passes, since a negative upper
// bound is no limit; [9, 80] fails on 9 > 8, [4, 79] on 79 < 80, and [4] on its rank.
bool MLMultiArrayConstraint::allowsShape(std::span<const int64_t> candidate) const {
  const auto equals = [&](const std::vector<int64_t>& s) {
    return s.size() == candidate.size() && std::equal(s.begin(), s.end(), candidate.begin());
  };
  if (equals(shape)) return true;
  switch (shapeConstraint.type) {
    case MLMultiArrayShapeConstraint::Type::unspecified:
      return false;
    case MLMultiArrayShapeConstraint::Type::enumerated:
      return std::any_of(shapeConstraint.enumeratedShapes.begin(), shapeConstraint.enumeratedShapes.end(), equals);
    case MLMultiArrayShapeConstraint::Type::range: {
      const auto& ranges = shapeConstraint.sizeRangeForDimension;
      if (ranges.size() != candidate.size()) return false;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (candidate[i] < ranges[i].lower) return false;
        if (ranges[i].upper >= 0 && candidate[i] > ranges[i].upper) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

// The pointer goes into the list itself and is valid only until the vector is changed or
// destroyed; the same holds for what input(), output() and state() return.
const MLFeatureDescription* findByName(const std::vector<MLFeatureDescription>& list, const std::string& name) {
  for (const auto& entry : list)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::vector<std::string> namesOf(const std::vector<MLFeatureDescription>& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& entry : list) names.push_back(entry.name);
  return names;
}

}  // namespace

const MLFeatureDescription* MLModelDescription::input(const std::string& name) const { return findByName(inputs, name); }
const MLFeatureDescription* MLModelDescription::output(const std::string& name) const { return findByName(outputs, name); }
const MLFeatureDescription* MLModelDescription::state(const std::string& name) const { return findByName(states, name); }
std::vector<std::string> MLModelDescription::inputNames() const { return namesOf(inputs); }
std::vector<std::string> MLModelDescription::outputNames() const { return namesOf(outputs); }

// model.json:
// {"inputs": [{"name", "type": "multiArray"|"int64"|"double"|"string", "dataType", "shape",
//              "optional", "shapeConstraint": {"enumeratedShapes": [[…]]} | {"sizeRanges": [[lo, hi]]}}],
//  "outputs": [...], "states": [{"name", "dataType", "shape"}], "metadata": {"key": "value"}}
// An upper size bound of -1 means unbounded.
namespace {

using nlohmann::json;

// Holds the model's name by reference, for the error messages, so the string must outlive the
// parser.
struct DescriptionParser {
  const std::string& modelName;

  [[noreturn]] void fail(const std::string& reason) const {
    throw MLModelError(MLModelErrorCode::io, "Model '" + modelName + "' has an invalid " +
                                                 kModelBundleDescriptionFile + ": " + reason);
  }

  // Zero is a valid size and an empty list a valid shape of rank 0. A number written as 3.0 is
  // refused, since the JSON library does not count it as an integer.
  std::vector<int64_t> parseShape(const json& value, const std::string& where) const {
    if (!value.is_array()) fail(where + " must be a list of sizes");
    std::vector<int64_t> shape;
    for (const auto& dim : value) {
      if (!dim.is_number_integer() || dim.get<int64_t>() < 0) fail(where + " holds an invalid size");
      shape.push_back(dim.get<int64_t>());
    }
    return shape;
  }

  MLFeatureDescription parseFeature(const json& entry, const std::string& section, bool isState) const {
    if (!entry.is_object()) fail("every entry of \"" + section + "\" must be an object");
    // The order of the tests matters: indexing a const JSON object with a key it lacks is
    // undefined, so contains() has to come first.
    if (!entry.contains("name") || !entry["name"].is_string() || entry["name"].get<std::string>().empty()) {
      fail("an entry of \"" + section + "\" has no name");
    }
    MLFeatureDescription feature;
    feature.name = entry["name"].get<std::string>();
    const std::string where = "feature '" + feature.name + "'";
    // A state's type is fixed by its section, and a "type" written in its entry is not read. An
    // input or output that calls itself "state" ends in the unknown-type error below.
    std::string type = isState ? "state" : entry.value("type", std::string("multiArray"));
    if (type == "int64") {
      // Scalars get no multiArrayConstraint; a "shape" or "dataType" in their entry is not read.
      feature.type = MLFeatureType::int64;
    } else if (type == "double") {
      feature.type = MLFeatureType::float64;
    } else if (type == "string") {
      fail(where + " has type string, which a TorchScript module cannot take or return");
    } else if (type == "multiArray" || (isState && type == "state")) {
      feature.type = isState ? MLFeatureType::state : MLFeatureType::multiArray;
      MLMultiArrayConstraint constraint;
      const std::string dataType = entry.value("dataType", std::string("float32"));
      auto parsedType = dataTypeFromName(dataType);
      if (!parsedType) fail(where + " has the unknown data type \"" + dataType + "\"");
      constraint.dataType = *parsedType;
      if (!entry.contains("shape")) fail(where + " has no shape");
      constraint.shape = parseShape(entry["shape"], where + " shape");
      if (entry.contains("shapeConstraint")) {
        const auto& sc = entry["shapeConstraint"];
        // When both forms are given, the enumerated shapes win and the ranges are not read.
        // contains() is false on anything but an object, so a constraint that is a list or a
        // string reaches the last branch and its error.
        if (sc.contains("enumeratedShapes")) {
          constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
          if (!sc["enumeratedShapes"].is_array() || sc["enumeratedShapes"].empty()) {
            fail(where + " has an empty list of enumerated shapes");
          }
          for (const auto& shape : sc["enumeratedShapes"]) {
            constraint.shapeConstraint.enumeratedShapes.push_back(parseShape(shape, where + " enumerated shape"));
          }
        } else if (sc.contains("sizeRanges")) {
          constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
          const auto& ranges = sc["sizeRanges"];
          // One range per dimension of the shape, since allowsShape() turns down candidates whose
          // rank differs from the number of ranges.
          if (!ranges.is_array() || ranges.size() != constraint.shape.size()) {
            fail(where + " needs one size range per dimension");
          }
          for (const auto& range : ranges) {
            if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() ||
                !range[1].is_number_integer()) {
              fail(where + " has a size range that is not [lower, upper]");
            }
            MLMultiArrayShapeConstraint::SizeRange r{range[0].get<int64_t>(), range[1].get<int64_t>()};
            // [1, -1] passes as unbounded and [0, 0] as a fixed size; [4, 2] fails because its
            // upper bound is below the lower, and [1, -2] because -1 is the only negative upper
            // bound accepted.
            if (r.lower < 0 || (r.upper >= 0 && r.upper < r.lower) || r.upper < -1) {
              fail(where + " has an invalid size range");
            }
            constraint.shapeConstraint.sizeRangeForDimension.push_back(r);
          }
        } else {
          fail(where + " has a shape constraint without \"enumeratedShapes\" or \"sizeRanges\"");
        }
      }
      feature.multiArrayConstraint = std::move(constraint);
    } else {
      fail(where + " has the unknown type \"" + type + "\"");
    }
    // States are never optional, whatever their entry says.
    feature.isOptional = !isState && entry.value("optional", false);
    return feature;
  }

  // A missing section is an error only when required; a section present but empty is accepted
  // either way. Names must be unique within the section, which is checked against the features
  // already parsed.
  std::vector<MLFeatureDescription> parseSection(const json& root, const std::string& section, bool required,
                                                 bool isState) const {
    std::vector<MLFeatureDescription> list;
    if (!root.contains(section)) {
      if (required) fail("\"" + section + "\" is missing");
      return list;
    }
    if (!root[section].is_array()) fail("\"" + section + "\" must be a list");
    for (const auto& entry : root[section]) {
      auto feature = parseFeature(entry, section, isState);
      if (findByName(list, feature.name)) fail("feature '" + feature.name + "' is listed twice");
      list.push_back(std::move(feature));
    }
    return list;
  }
};

json shapeJson(const std::vector<int64_t>& shape) { return json(shape); }

// Writes one feature in the form parseFeature() reads. A state gets no "type", because its section
// implies it, and an unspecified shape constraint is left out altogether.
json featureJson(const MLFeatureDescription& feature, bool isState) {
  json entry;
  entry["name"] = feature.name;
  if (!isState) {
    entry["type"] = feature.type == MLFeatureType::int64     ? "int64"
                    : feature.type == MLFeatureType::float64 ? "double"
                                                             : "multiArray";
  }
  if (feature.multiArrayConstraint) {
    const auto& c = *feature.multiArrayConstraint;
    entry["dataType"] = dataTypeName(c.dataType);
    entry["shape"] = shapeJson(c.shape);
    if (c.shapeConstraint.type == MLMultiArrayShapeConstraint::Type::enumerated) {
      json shapes = json::array();
      for (const auto& s : c.shapeConstraint.enumeratedShapes) shapes.push_back(shapeJson(s));
      // A braced list of pairs that start with a string becomes a JSON object, here one with a
      // single key. The bounds pushed below start with a number, so each pair stays an array such
      // as [1, -1].
      entry["shapeConstraint"] = {{"enumeratedShapes", shapes}};
    } else if (c.shapeConstraint.type == MLMultiArrayShapeConstraint::Type::range) {
      json ranges = json::array();
      for (const auto& r : c.shapeConstraint.sizeRangeForDimension) ranges.push_back({r.lower, r.upper});
      entry["shapeConstraint"] = {{"sizeRanges", ranges}};
    }
  }
  if (feature.isOptional) entry["optional"] = true;
  return entry;
}

}  // namespace

// The first try catches text that is not JSON. The second catches the library's type errors for
// entries the parser does not test itself, such as an "optional" that is a number, so that these
// too are reported under the model's name.
MLModelDescription parseModelDescription(const std::string& text, const std::string& modelName) {
  DescriptionParser parser{modelName};
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& error) {
    parser.fail(error.what());
  }
  if (!root.is_object()) parser.fail("the top level must be an object");
  MLModelDescription description;
  try {
    description.inputs = parser.parseSection(root, "inputs", true, false);
    description.outputs = parser.parseSection(root, "outputs", true, false);
    description.states = parser.parseSection(root, "states", false, true);
    // Only a clash between states and inputs is refused; a state or an input may share its name
    // with an output.
    for (const auto& state : description.states) {
      if (description.input(state.name)) parser.fail("state '" + state.name + "' is also an input");
    }
    if (root.contains("metadata")) {
      if (!root["metadata"].is_object()) parser.fail("\"metadata\" must be an object of strings");
      for (const auto& [key, value] : root["metadata"].items()) {
        if (!value.is_string()) parser.fail("metadata '" + key + "' is not a string");
        description.metadata[key] = value.get<std::string>();
      }
    }
  } catch (const json::exception& error) {
    parser.fail(error.what());
  }
  return description;
}

std::string serializeModelDescription(const MLModelDescription& description) {
  json root;
  // Set to an array explicitly: without features the entry would otherwise be written as null,
  // which parseSection() refuses. The states may be absent, so they are written only when there
  // are some.
  root["inputs"] = json::array();
  for (const auto& f : description.inputs) root["inputs"].push_back(featureJson(f, false));
  root["outputs"] = json::array();
  for (const auto& f : description.outputs) root["outputs"].push_back(featureJson(f, false));
  if (!description.states.empty()) {
    root["states"] = json::array();
    for (const auto& f : description.states) root["states"].push_back(featureJson(f, true));
  }
  root["metadata"] = json::object();
  for (const auto& [key, value] : description.metadata) root["metadata"][key] = value;
  // Keys come out sorted, as the library's default object type keeps them, so equal descriptions
  // give equal text. A string that is not valid UTF-8 makes dump() throw the library's own
  // exception, which is not turned into an MLModelError here.
  return root.dump(2) + "\n";
}

}  // namespace sonmark
