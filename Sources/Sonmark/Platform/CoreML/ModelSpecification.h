#pragma once

// The Model protobuf of a package (Data/com.apple.CoreML/model.mlmodel) and the
// ModelDescription message that coremldata.bin holds, decoded straight from the wire: the
// specification version, which kind of model it is, its description and, for an ML program, its
// program in the representation model.mil is read into.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "Sonmark/Platform/CoreML/MILProgram.h"
#include "Sonmark/Platform/CoreML/ModelDescription.h"

namespace sonmark::coreml {

// The member of Model's type oneof that a model sets.
enum class ModelType {
  mlProgram,      // field 502
  neuralNetwork,  // 500, and its classifier (403) and regressor (303)
  pipeline,       // 200 to 202
  other,          // any other model kind
};

struct ModelSpecification {
  int32_t specificationVersion = 0;
  ModelType type = ModelType::other;
  int typeFieldNumber = 0;  // the field of Model that holds the model
  ModelDescription description;
  std::optional<Program> program;  // ML programs only

  bool operator==(const ModelSpecification&) const = default;
};

// Throws BundleError naming `fileName` and the byte where the bytes stop making sense. A model
// that sets no model type is refused.
ModelSpecification decodeModel(std::span<const unsigned char> bytes, std::string_view fileName = "model.mlmodel");

// A ModelDescription message on its own; `fileOffset` is where `bytes` start in the file.
ModelDescription decodeModelDescription(std::span<const unsigned char> bytes, std::string_view fileName,
                                        std::size_t fileOffset = 0);

}  // namespace sonmark::coreml
