// libFuzzer entry: model.mil text, read, and every function lowered as a load lowers it (into a
// module whose source TorchScript compiles) and as the census checks it. Whatever the text holds,
// the reader refuses it with its own error or the lowering with its own; nothing else escapes.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cstddef>
#include <cstdint>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  fuzz::quietLog();
  coreml::MLProgramBundle bundle;
  bundle.programFile = "model.mil";
  try {
    bundle.program = coreml::readMILText(fuzz::text(data, size));
  } catch (const coreml::BundleError&) {
    return 0;
  }
  for (const auto& function : bundle.program.functions) {
    mlprogram::loweringFailures(bundle, function);
    torch::jit::Module module;
    try {
      mlprogram::lowerFunction(bundle, function, "Fuzz", module);
    } catch (const mlprogram::LoweringError&) {
    }
  }
  return 0;
}
