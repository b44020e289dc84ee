/*
 * Builds test models as TorchScript source paired with a declared input and output contract, and
 * writes them to disk as bundles. The random-weight models start from the plain fixtures, then
 * swap the source and add parameters, so both kinds share names and contracts. A test paints
 * constant levels into a sample buffer with speak; the segmentation script turns those levels into
 * classes, and the embedding script turns the masked levels into one of two vectors.
 */
#include "Support/Fixtures/Diarizer/DiarizerFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cmath>

namespace sonmark::testing::diarizer {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;

// With declaredShape false the output lists just the class count, {7}, while the script still
// returns [1, 589, 7].
MLModelDescription segmentationContract(bool declaredShape) {
  MLModelDescription description;
  description.inputs = {arrayFeature("audio", float32, {1, 1, 160000})};
  description.outputs = {arrayFeature("segments", float32, declaredShape ? std::vector<int64_t>{1, kFrames, 7}
                                                                         : std::vector<int64_t>{7})};
  return description;
}

MLModelDescription embeddingContract() {
  MLModelDescription description;
  description.inputs = {arrayFeature("waveform", float32, {3, 160000}), arrayFeature("mask", float32, {3, kFrames})};
  description.outputs = {arrayFeature("embedding", float32, {3, 256})};
  return description;
}

// Random weights scaled by the fan-in, so activations keep their size through the layers.
at::Tensor scaled(std::vector<int64_t> shape, int64_t fanIn) {
  // A sum of fanIn products grows with the square root of fanIn, so fanIn 400 gives weights of
  // deviation 0.05. The draws come from torch's global generator: callers seed it first, and the
  // order of calls decides the values.
  return torch::randn(shape) / std::sqrt(static_cast<double>(fanIn));
}

}  // namespace

FixtureModel segmentationFixture(const Options& options) {
  FixtureModel model;
  model.name = "pyannote_segmentation";
  // The thresholds lie midway between the levels 0, 0.25, 0.5 and 0.75. A level of 0.5 passes two
  // of them and gives 1 + 1 = 2; 0.75 passes all three and gives 1 + 1 + 2 = 4. The 589 frames of
  // 270 samples cover 159030 samples, so the last 970 have no effect.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio"].reshape([-1])
    levels = audio[0:159030].double().abs().reshape([589, 270]).mean(dim=1)
    classes = (levels >= 0.125).long() + (levels >= 0.375).long() + 2 * (levels >= 0.625).long()
    scores = torch.zeros([589, 7]).scatter_(1, classes.unsqueeze(1), 1.0)
    return {"segments": scores.unsqueeze(0)}
)";
  model.description = segmentationContract(!options.undeclaredSegmentsShape);
  return model;
}

FixtureModel embeddingFixture(const Options& options) {
  FixtureModel model;
  model.name = "wespeaker_v2";
  if (options.echoEmbedding) {
    model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    wave = inputs["waveform"]
    mask = inputs["mask"]
    samples = wave[0].index_select(0, torch.arange(128) * 1250)
    frames = mask[0].index_select(0, (torch.arange(128) * 4).clamp(max=mask.size(1) - 1).long())
    embedding = torch.zeros([3, 256])
    embedding[0] = torch.cat([samples, frames], 0)
    return {"embedding": embedding}
)";
  } else {
    // A mask over voice B's frames gives level 0.5, so quiet is 0 and the row starts 0, 10. An
    // empty mask gives level 0, which counts as quiet and yields voice A's vector.
    model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    wave = inputs["waveform"]
    mask = inputs["mask"]
    frames = mask.size(1)
    levels = wave[0, 0:frames * 270].double().abs().reshape([frames, 270]).mean(dim=1)
    weights = mask[0].double()
    total = weights.sum()
    # An empty mask divides zero by one: level 0.
    level = (levels * weights).sum() / (total + (total <= 0.0).double())
    quiet = (level < 0.375).float()
    first = torch.cat([torch.stack([10.0 * quiet, 10.0 - 10.0 * quiet]), torch.zeros([254])]).reshape([1, 256])
    return {"embedding": torch.cat([first, torch.zeros([2, 256])], 0)}
)";
  }
  model.description = embeddingContract();
  return model;
}

FixtureModel realSegmentationFixture() {
  torch::manual_seed(589);
  FixtureModel model = segmentationFixture();
  model.parameters = {
      {"sinc", scaled({40, 1, 251}, 251)},  {"w1", scaled({60, 40, 5}, 200)}, {"b1", torch::zeros({60})},
      {"w2", scaled({60, 60, 5}, 300)},     {"b2", torch::zeros({60})},       {"w_out", scaled({7, 60, 1}, 60)},
      {"b_out", torch::zeros({7})},
  };
  // Kernel sizes and strides are chosen together so that 160000 samples end in 589 frames: 15975
  // after the first convolution, then 5325, 5321, 1773, 1769 and 589. Changing one breaks the
  // declared output shape.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["audio"]
    x = torch.abs(torch.conv1d(x, self.sinc, stride=10))
    x = torch.max_pool1d(x, [3], [3])
    x = torch.relu(torch.conv1d(x, self.w1, self.b1))
    x = torch.max_pool1d(x, [3], [3])
    x = torch.relu(torch.conv1d(x, self.w2, self.b2))
    x = torch.max_pool1d(x, [3], [3])
    scores = torch.conv1d(x, self.w_out, self.b_out)
    return {"segments": torch.log_softmax(scores.permute(0, 2, 1), 2)}
)";
  return model;
}

FixtureModel realEmbeddingFixture() {
  torch::manual_seed(256);
  FixtureModel model = embeddingFixture();
  model.parameters = {
      {"fbank", scaled({64, 1, 400}, 400)}, {"w1", scaled({128, 64, 3}, 192)}, {"b1", torch::zeros({128})},
      {"w_out", scaled({256, 256}, 256)},   {"b_out", torch::zeros({256})},
  };
  // The two 1e-6 terms keep the logarithm finite on silence and the square root above zero. Mean
  // and deviation of 128 channels join into the 256 columns that w_out expects. The mask enters as
  // one average weight per row, not frame by frame.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["waveform"].unsqueeze(1)
    x = torch.log(torch.abs(torch.conv1d(x, self.fbank, stride=160)) + 1e-6)
    x = torch.relu(torch.conv1d(x, self.w1, self.b1))
    weight = inputs["mask"].mean(dim=1, keepdim=True).unsqueeze(2)
    mean = (x * weight).mean(dim=2)
    std = torch.sqrt(((x - mean.unsqueeze(2)) ** 2).mean(dim=2) + 1e-6)
    stats = torch.cat([mean, std], 1)
    return {"embedding": torch.addmm(self.b_out, stats, self.w_out)}
)";
  return model;
}

void writeModelSet(const std::filesystem::path& folder, const Options& options) {
  writeModelBundle(folder, segmentationFixture(options));
  writeModelBundle(folder, embeddingFixture(options));
}

void speak(std::vector<float>& samples, double start, double end, float level) {
  const auto first = static_cast<std::size_t>(std::llround(start * 16000));
  const auto last = static_cast<std::size_t>(std::llround(end * 16000));
  // The buffer grows but never shrinks, and new samples before the start are zero. Levels
  // overwrite rather than add, so overlapping speech must be written with the level for both
  // voices.
  if (samples.size() < last) samples.resize(last, 0.0f);
  for (std::size_t i = first; i < last; ++i) samples[i] = level;
}

std::vector<FixtureSet> fixtureSets() {
  return {
      {"diarizer", "Speakable streaming diarizer: segmentation and embedding by voice level",
       [](const std::filesystem::path& folder) { writeModelSet(folder); }},
      {"diarizer-real", "Streaming diarizer models of the real shapes with random weights, for benchmarks",
       [](const std::filesystem::path& folder) {
         writeModelBundle(folder, realSegmentationFixture());
         writeModelBundle(folder, realEmbeddingFixture());
       }},
  };
}

}  // namespace sonmark::testing::diarizer
