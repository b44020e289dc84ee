#pragma once

// metadata.json of a compiled bundle: the compiler's JSON account of the model (type,
// specification version, precision, input, output and state schemas, op histogram, functions).
// It repeats what coremldata.bin describes, so it serves as a cross-check and for a census of
// the ops a bundle needs before anything is loaded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonmark/Platform/CoreML/ModelDescription.h"

namespace sonmark::coreml {

// One entry of inputSchema, outputSchema or stateSchema. Texts are kept as written; absent keys
// leave them empty.
struct MetadataFeature {
  std::string name;
  std::string type;            // "MultiArray", "State", "Int64", "Double", …
  std::string dataType;        // "Float16", "Float32", "Int32", "Double", …
  std::vector<int64_t> shape;  // "[1, 10]"; empty when absent, "[]", or dynamic
  std::string formattedType;
  bool isOptional = false;
  bool hasShapeFlexibility = false;
  std::string shapeFlexibility;       // "1 × 1...3000"
  std::vector<SizeRange> shapeRange;  // "[[1, 1], [1, 3000]]"; an upper bound of -1 is unbounded
  std::string shortDescription;
  bool operator==(const MetadataFeature&) const = default;
};

// Op counts keyed as the compiler writes them ("Ios18.readState", "Ios16.mul"), in file order.
using OperationHistogram = std::vector<std::pair<std::string, int64_t>>;

struct MetadataFunction {
  std::string name;
  std::vector<MetadataFeature> inputs;
  std::vector<MetadataFeature> outputs;
  std::vector<MetadataFeature> states;
  OperationHistogram operationHistogram;
  bool operator==(const MetadataFunction&) const = default;
};

struct BundleMetadata {
  std::string metadataOutputVersion;
  std::string modelTypeName;  // "MLModelType_mlProgram", "MLModelType_neuralNetwork", …
  std::optional<int64_t> specificationVersion;
  std::string computePrecision;
  std::string storagePrecision;
  std::string generatedClassName;
  std::string method;
  bool isUpdatable = false;
  std::vector<std::pair<std::string, std::string>> availability;         // "macOS": "15.0", …
  std::vector<std::pair<std::string, std::string>> userDefinedMetadata;  // as written
  // The model's own schemas and histogram.
  std::vector<MetadataFeature> inputs;
  std::vector<MetadataFeature> outputs;
  std::vector<MetadataFeature> states;
  OperationHistogram operationHistogram;
  // Listed for single-function bundles too.
  std::vector<MetadataFunction> functions;
  std::string defaultFunctionName;

  // The named function's schemas, or the default function's for an empty name; the model's own
  // schemas when no functions are listed or no default is named. Nothing when no function has
  // the name.
  std::optional<MetadataFunction> function(std::string_view name = {}) const;
  bool operator==(const BundleMetadata&) const = default;
};

// Parses the text of metadata.json; unknown keys are passed over and optional ones may be
// absent. Throws BundleError ("metadata.json: …") for anything malformed.
BundleMetadata parseBundleMetadata(std::string_view text, std::string_view fileName = "metadata.json");
// Reads and parses the file, bounded in size.
BundleMetadata readBundleMetadata(const std::filesystem::path& file, std::string_view fileName = "metadata.json");

// Checks that metadata.json and the description agree on one function (the default one for an
// empty name): the names of the inputs, outputs and states, their order, their feature types and
// their element types. The description's order is the truth. Throws BundleError naming the
// first disagreement.
void crossCheck(const ModelDescription& description, const BundleMetadata& metadata, std::string_view function,
                std::string_view fileName = "metadata.json");

}  // namespace sonmark::coreml
