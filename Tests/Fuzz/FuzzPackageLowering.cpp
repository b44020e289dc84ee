// libFuzzer entry: a package's files, read and every function lowered as a load lowers it and
// as the census checks it. The input is a little-endian u32 count of bytes, that many bytes of
// model.mlmodel (a Model protobuf) and the rest as weights/weight.bin (no file when nothing is
// left); the manifest is fixed. Whatever the files hold, the reader refuses them with its own
// error, the loader with the model's or the lowering with its own; nothing else escapes.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"
#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"
#include "Sonmark/Platform/ModelRuntime/MLProgramBundle.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifest = R"({
  "fileFormatVersion": "1.0.0",
  "itemInfoEntries": {
    "model": {"author": "com.apple.CoreML", "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"},
    "weights": {"author": "com.apple.CoreML", "name": "weights", "path": "com.apple.CoreML/weights"}
  },
  "rootModelIdentifier": "model"
})";

// The package folder holding this input's files.
const fs::path& packageOf(std::string_view input) {
  static const fs::path package = [] {
    const fs::path folder = sonmark::fuzz::scratchFolder() / "Fuzz.mlpackage";
    sonmark::fuzz::writeFile(folder / "Manifest.json", kManifest);
    return folder;
  }();
  std::size_t count = input.size();
  if (input.size() >= 4) {
    count = 0;
    for (int i = 3; i >= 0; --i) count = count << 8 | static_cast<unsigned char>(input[static_cast<std::size_t>(i)]);
    input.remove_prefix(4);
  }
  const std::string_view model = input.substr(0, count);
  const std::string_view weights = input.substr(model.size());
  const fs::path data = package / "Data" / "com.apple.CoreML";
  sonmark::fuzz::writeFile(data / "model.mlmodel", model);
  std::error_code ignored;
  fs::remove(data / "weights" / "weight.bin", ignored);
  if (!weights.empty()) sonmark::fuzz::writeFile(data / "weights" / "weight.bin", weights);
  return package;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  fuzz::quietLog();
  const fs::path& package = packageOf(fuzz::text(data, size));
  mlmodel::MLProgramFiles files;
  try {
    files = mlmodel::readMLProgramFiles(package, coreml::BundleKind::package, "Fuzz", {});
  } catch (const MLModelError&) {
    // The description may refuse what the program alone would still lower.
    try {
      files.bundle = coreml::readPackage(package);
    } catch (const coreml::BundleError&) {
      return 0;
    }
  }
  mlmodel::unsupportedConstructs(files.bundle);
  for (const auto& function : files.bundle.program.functions) {
    torch::jit::Module module;
    try {
      mlprogram::lowerFunction(files.bundle, function, "Fuzz", module);
    } catch (const mlprogram::LoweringError&) {
    }
  }
  return 0;
}
