// libFuzzer entry: bytes read as a bundle's "model.json", the description every family reads
// its tensors from (Sortformer its whole geometry). Every text parses or fails with the model
// runtime's error; a description writes out to text that parses to the same description, and
// each of its arrays gives Sortformer's view of a tensor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/Diarizer/Sortformer/SortformerModelGeometry.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  try {
    const auto description = parseModelDescription(std::string(fuzz::text(data, size)), "Fuzz");
    if (parseModelDescription(serializeModelDescription(description), "Fuzz") != description) std::abort();
    for (const auto* features : {&description.inputs, &description.outputs, &description.states}) {
      for (const auto& feature : *features) {
        if (!feature.multiArrayConstraint) continue;
        const SortformerTensorSpec tensor(feature.name, *feature.multiArrayConstraint);
        tensor.timeDimension();
        tensor.featureDimension();
        tensor.isSingleElement();
        tensor.shapeDescription();
        tarnName(tensor.dataType);
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
