// Packages whose weights Apple's converter compressed (coremltools.optimize.coreml: int8 linear
// quantisation, palettisation, pruning, at ios16 and ios18), written from real-geometry networks
// by scripts/python/converter_compression.py with PyTorch's outputs on the same dequantised
// weights. Each is compiled with compileModel, loaded and run; its outputs must equal PyTorch's
// within float tolerance. Registered only when the build knows the Python environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/CoreML/MLProgramFixtures.h"
#include "Support/Fixtures/RealGeometryFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

// Both sides compute in fp32 on the same weights; they differ only in the order of sums.
constexpr double kAbsoluteTolerance = 1e-4;
// The permitted error grows with the expected value: the absolute part covers values near zero,
// this factor large ones. For an expected 100 the limit is 0.0001 + 100 · 0.0001 = 0.0101.
constexpr double kRelativeTolerance = 1e-4;

// Selects the networks to write and is also passed to the script, so a name here must match one
// from realGeometryNetworks(); an unmatched name would reach the script without its network having
// been written.
const std::vector<std::string> kNetworks = {"SpeakerEmbedding", "SileroVad", "PocketTtsFlowDecoder"};

struct Array {
  std::string kind, name, type;
  std::vector<int64_t> shape;
};

// One array per line of four blank-separated fields: "input x float32 1x3x16" gives the shape {1,
// 3, 16}. Lines with fewer fields are skipped. A dimension that is not a number makes stoll throw,
// which the try block in the test turns into a failure.
std::vector<Array> readLayout(const fs::path& file) {
  std::vector<Array> arrays;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Array array;
    std::string dims;
    if (!(fields >> array.kind >> array.name >> array.type >> dims)) continue;
    std::istringstream sizes(dims);
    for (std::string size; std::getline(sizes, size, 'x');) array.shape.push_back(std::stoll(size));
    arrays.push_back(array);
  }
  return arrays;
}

// The file holds bare 4-byte values in the machine's byte order; the layout alone says how many
// there are and whether they are int32 or, for any other type name, fp32. Integers pass through
// float, which is exact up to 2^24.
std::shared_ptr<MLMultiArray> readArray(const fs::path& file, const Array& layout) {
  const bool integers = layout.type == "int32";
  auto array = MLMultiArray::make(layout.shape, integers ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32);
  std::ifstream in(file, std::ios::binary);
  for (std::size_t i = 0; i < array->count(); ++i) {
    float value = 0;
    if (integers) {
      int32_t integer = 0;
      in.read(reinterpret_cast<char*>(&integer), sizeof integer);
      value = static_cast<float>(integer);
    } else {
      in.read(reinterpret_cast<char*>(&value), sizeof value);
    }
    array->setFloat(i, value);
  }
  // Reading exactly up to the last byte leaves the stream good, while a missing or short file does
  // not, so one check after the loop covers both.
  EXPECT_TRUE(in.good()) << file << " is shorter than " << array->count() << " values";
  return array;
}

TEST(MLProgramConverterCompressionTest, CompressedPackagesMatchPyTorchOnTheDequantisedWeights) {
  const char* python = std::getenv("SONMARK_PYTHON");
  ASSERT_NE(python, nullptr) << "SONMARK_PYTHON names the tools' Python environment";
  testing::TemporaryDirectory folder;
  const fs::path networks = folder.path() / "networks", packages = folder.path() / "packages";
  for (const auto& network : testing::realGeometryNetworks()) {
    if (std::count(kNetworks.begin(), kNetworks.end(), network.name)) {
      testing::writeRealGeometryNetwork(networks, network);
    }
  }
  std::string command = std::string(python) + " " + SONMARK_SOURCE_DIR +
                        "/scripts/python/converter_compression.py " + networks.string() + " " +
                        packages.string();
  for (const auto& name : kNetworks) command += " " + name;
  // stderr is redirected after stdout, so both land in the log that the failure below quotes.
  command += " > " + (folder.path() / "converter.log").string() + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::ifstream log(folder.path() / "converter.log");
    FAIL() << "the converter failed:\n" << std::string(std::istreambuf_iterator<char>(log), {});
  }
  std::ifstream list(packages / "cases.txt");
  int cases = 0;
  for (std::string name; std::getline(list, name);) {
    if (name.empty()) continue;
    ++cases;
    SCOPED_TRACE(name);
    const fs::path caseFolder = packages / name;
    // The try block sits inside the loop, so that a package that throws while compiling, loading
    // or running is recorded and the next one still gets its turn.
    try {
      const auto model = MLModel::load(compileModel(caseFolder / "model.mlpackage"));
      std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;
      std::vector<Array> outputs;
      for (const auto& array : readLayout(caseFolder / "io.txt")) {
        if (array.kind == "input") inputs[array.name] = readArray(caseFolder / ("input-" + array.name + ".bin"), array);
        if (array.kind == "output") outputs.push_back(array);
      }
      const auto predicted = testing::predict(*model, inputs);
      for (const auto& layout : outputs) {
        SCOPED_TRACE(layout.name);
        const auto expected = readArray(caseFolder / ("output-" + layout.name + ".bin"), layout);
        const auto& actual = predicted.at(layout.name);
        // A fatal check, because the loop below indexes both arrays with one counter. It ends the
        // whole test, remaining packages included.
        ASSERT_EQ(actual->count(), expected->count());
        double worst = 0;
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < expected->count(); ++i) {
          const double want = expected->doubleAt(i), got = actual->doubleAt(i);
          const double error = std::abs(got - want);
          worst = std::max(worst, error);
          // Negated so that a NaN counts as a mismatch, since comparisons with NaN are false.
          // std::max keeps the old worst in that case, so the count reveals a NaN and the largest
          // difference does not.
          if (!(error <= kAbsoluteTolerance + kRelativeTolerance * std::abs(want))) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u) << "largest difference " << worst;
        std::cout << name << " " << layout.name << ": largest difference " << worst << "\n";
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  // Also fails when cases.txt is missing, since the loop above then runs zero times.
  EXPECT_GT(cases, 0) << "the converter wrote no package";
}

}  // namespace
}  // namespace sonmark
