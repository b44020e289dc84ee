// The library's side of the comparison with ONNX Runtime (onnxruntime-compare.sh drives both).
//
//   OnnxRuntimeComparisonDriver write FOLDER [--mlprogram] [ENCODER...]
//     writes each encoder (or those named) as a TorchScript bundle (and as a compiled ML program), a random input
//     and the library's output for it (FOLDER/<encoder>/...), for the other side to export and
//     check against; prints a line "ENCODER TORCHSCRIPT-BUNDLE [ML-PROGRAM-BUNDLE]" for each.
//   OnnxRuntimeComparisonDriver serve
//     answers one line per command on standard input, so that the two sides can take turns
//     in one run while each keeps its models loaded:
//       load KEY BUNDLE INPUT THREADS   loads the bundle as a user would (THREADS 0: the
//                                       library's default; otherwise a fixed team), with the
//                                       raw float32 input for its one input
//       run KEY                         one timed prediction
//       unload KEY
//       quit
//     Each answer is "ok ..." or "error MESSAGE".
#include <ATen/core/ivalue.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>


#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/ModelRuntimeForm.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/MLProgram/MLProgramConversion.h"

namespace {

namespace fs = std::filesystem;
using namespace sonmark;
using Clock = std::chrono::steady_clock;

constexpr int64_t kConformerFrames = 188;
constexpr int64_t kConformerWidth = 512;
constexpr int kConformerLayers = 17;

// A conformer-like encoder of FastConformer's size: per block a feed-forward half, eight-head
// self-attention, a convolution module (pointwise, GLU, depthwise over 9 frames, the batch
// norm folded into a per-channel affine, SiLU, pointwise) and a second feed-forward half. As
// in the transformer stack, the blocks share one set of weights.
testing::FixtureModel conformerFixture() {
  torch::manual_seed(17);
  constexpr int64_t d = kConformerWidth;
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  testing::FixtureModel model;
  model.name = "ConformerStack";
  model.parameters = {
      {"ff_up", torch::randn({4 * d, d}) * scale},
      {"ff_up_b", torch::randn({4 * d}) * 0.02},
      {"ff_down", torch::randn({d, 4 * d}) * (0.5 / std::sqrt(static_cast<double>(4 * d)))},
      {"ff_down_b", torch::randn({d}) * 0.02},
      {"w_qkv", torch::randn({3 * d, d}) * scale},
      {"b_qkv", torch::randn({3 * d}) * 0.02},
      {"w_att", torch::randn({d, d}) * scale},
      {"b_att", torch::randn({d}) * 0.02},
      {"w_pw1", torch::randn({2 * d, d}) * scale},
      {"b_pw1", torch::randn({2 * d}) * 0.02},
      {"w_dw", torch::randn({d, 1, 9}) / 3.0},
      {"b_dw", torch::randn({d}) * 0.02},
      {"bn_scale", 1.0 + torch::randn({d, 1}) * 0.1},
      {"bn_shift", torch::randn({d, 1}) * 0.1},
      {"w_pw2", torch::randn({d, d}) * scale},
      {"b_pw2", torch::randn({d}) * 0.02},
      {"layers", torch::tensor({static_cast<int64_t>(kConformerLayers)})},
  };
  model.source = R"(
def feed_forward(self, x: Tensor) -> Tensor:
    h = torch.silu(torch.linear(torch.layer_norm(x, [512]), self.ff_up, self.ff_up_b))
    return torch.linear(h, self.ff_down, self.ff_down_b)

def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["features"]
    frames = x.size(1)
    for _ in range(int(self.layers[0])):
        x = x + 0.5 * self.feed_forward(x)
        qkv = torch.linear(torch.layer_norm(x, [512]), self.w_qkv, self.b_qkv)
        q, k, v = qkv.chunk(3, 2)
        q = q.reshape(1, frames, 8, 64).transpose(1, 2)
        k = k.reshape(1, frames, 8, 64).transpose(1, 2)
        v = v.reshape(1, frames, 8, 64).transpose(1, 2)
        scores = torch.softmax(torch.matmul(q, k.transpose(2, 3)) * 0.125, 3)
        heads = torch.matmul(scores, v).transpose(1, 2).reshape(1, frames, 512)
        x = x + torch.linear(heads, self.w_att, self.b_att)
        c = torch.linear(torch.layer_norm(x, [512]), self.w_pw1, self.b_pw1)
        a, g = c.chunk(2, 2)
        c = (a * torch.sigmoid(g)).transpose(1, 2)
        c = torch.conv1d(c, self.w_dw, self.b_dw, [1], [4], [1], 512)
        c = torch.silu(c * self.bn_scale + self.bn_shift).transpose(1, 2)
        x = x + torch.linear(c, self.w_pw2, self.b_pw2)
        x = x + 0.5 * self.feed_forward(x)
        x = torch.layer_norm(x, [512])
    return {"encoded": x}
)";
  const std::vector<int64_t> shape{1, kConformerFrames, d};
  model.description.inputs = {testing::arrayFeature("features", MLMultiArrayDataType::float32, shape)};
  model.description.outputs = {testing::arrayFeature("encoded", MLMultiArrayDataType::float32, shape)};
  return model;
}

struct Encoder {
  std::string name;
  testing::FixtureModel (*make)();
};

const std::vector<Encoder>& encoders() {
  static const std::vector<Encoder> all = {
      {"transformer24x1024", [] { return testing::parakeet::encoderStackFixture(24); }},
      {"conformer17x512", conformerFixture},
  };
  return all;
}

std::vector<float> readFloats(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  const auto bytes = fs::file_size(file);
  std::vector<float> values(bytes / sizeof(float));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

void writeFloats(const fs::path& file, const float* values, std::size_t count) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The model's one input filled from a raw float32 file.
MLDictionaryFeatureProvider inputsFrom(const MLModel& model, const fs::path& file) {
  const auto& input = model.description().inputs.at(0);
  auto array = MLMultiArray::make(input.multiArrayConstraint->shape, MLMultiArrayDataType::float32);
  const auto values = readFloats(file);
  if (values.size() != array->count()) throw std::runtime_error(file.string() + " does not fit " + input.name);
  std::copy(values.begin(), values.end(), array->float32Pointer());
  return MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{input.name, array}});
}

int write(const fs::path& folder, bool mlProgram, const std::vector<std::string>& names) {
  for (const auto& encoder : encoders()) {
    if (!names.empty() && std::find(names.begin(), names.end(), encoder.name) == names.end()) continue;
    const fs::path dir = folder / encoder.name;
    fs::create_directories(dir);
    const auto model = encoder.make();
    const fs::path torchScript = testing::writeTorchScriptBundle(dir / "torchscript", model);
    // The converter unrolls the blocks, each with its own copy of the shared weights: 2 GB for
    // the transformer stack.
    const fs::path program = mlProgram ? testing::writeMLProgramBundle(dir / "mlprogram", model) : fs::path();
    const auto& shape = model.description.inputs.at(0).multiArrayConstraint->shape;
    std::size_t count = 1;
    for (const int64_t size : shape) count *= static_cast<std::size_t>(size);
    std::mt19937 random(84);
    std::normal_distribution<float> normal;
    std::vector<float> input(count);
    for (float& value : input) value = normal(random);
    writeFloats(dir / "input.bin", input.data(), input.size());
    const auto loaded = MLModel::load(torchScript);
    const auto output = loaded->prediction(inputsFrom(*loaded, dir / "input.bin"));
    const auto encoded = output->featureValue(loaded->description().outputs.at(0).name)->multiArrayValue();
    const auto contiguous = MLMultiArray::make(encoded->shape(), MLMultiArrayDataType::float32);
    MLMultiArray::copyElements(*encoded, *contiguous);
    writeFloats(dir / "library-output.bin", contiguous->float32Pointer(), contiguous->count());
    std::cout << encoder.name << ' ' << torchScript.string() << ' ' << program.string() << std::endl;
  }
  return 0;
}

struct Loaded {
  std::shared_ptr<MLModel> model;
  std::optional<MLDictionaryFeatureProvider> inputs;
  int threads = 0;  // 0: the library's default
};

// While alive, a fixed team for threads > 0; the library's default otherwise.
struct Team {
  explicit Team(int threads) {
    if (threads > 0) scope.emplace(threads, true);
  }
  std::optional<ScopedIntraOpThreads> scope;
};

int serve() {
  std::map<std::string, Loaded> models;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, key;
    words >> command >> key;
    try {
      if (command == "quit") break;
      if (command == "load") {
        std::string bundle, input;
        Loaded loaded;
        words >> bundle >> input >> loaded.threads;
        std::string form = "-";
        ModelRuntimeFormHooks hooks;
        hooks.chosen = [&form](const std::string&, ModelRuntimeForm kept, ModelRuntimeFormSource source) {
          form = std::string(modelRuntimeFormName(kept)) +
                 (source == ModelRuntimeFormSource::measured ? "/measured"
                  : source == ModelRuntimeFormSource::cached ? "/cached"
                                                             : "/not-measured");
        };
        const auto start = Clock::now();
        {
          ScopedModelRuntimeFormHooks scope(hooks);
          const Team team(loaded.threads);
          loaded.model = MLModel::load(bundle);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        loaded.inputs = inputsFrom(*loaded.model, input);
        models[key] = std::move(loaded);
        std::cout << "ok " << seconds << ' ' << form << std::endl;
      } else if (command == "run") {
        const Loaded& loaded = models.at(key);
        const Team team(loaded.threads);
        const auto start = Clock::now();
        const auto output = loaded.model->prediction(*loaded.inputs);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::cout << "ok " << seconds << std::endl;
      } else if (command == "unload") {
        models.erase(key);
        std::cout << "ok" << std::endl;
      } else {
        std::cout << "error unknown command '" << command << "'" << std::endl;
      }
    } catch (const std::exception& error) {
      std::string message = error.what();
      for (char& ch : message) {
        if (ch == '\n') ch = ' ';
      }
      std::cout << "error " << message << std::endl;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "write" && argc >= 3) {
      const bool mlProgram = argc > 3 && std::string(argv[3]) == "--mlprogram";
      return write(argv[2], mlProgram, std::vector<std::string>(argv + (mlProgram ? 4 : 3), argv + argc));
    }
    if (mode == "serve" && argc == 2) return serve();
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
  std::cerr << "usage: " << argv[0] << " write FOLDER [--mlprogram] [ENCODER...] | serve\n";
  return 2;
}
