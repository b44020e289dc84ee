/*
 * Builds the models of an offline diarizer as TorchScript source with declared contracts, along
 * with the audio and embeddings to test them. Capitalised words in a script are placeholders that
 * the fixture functions fill from their options, and the same options shape the description. Audio
 * from tone sets the segmentation class by its level and the embedding by its pitch, through the
 * mel features. The projection from pldaMatrix is shared by the PLDA model and speakerBlobs, so
 * expected values can be computed without running a model. Matrices come from fixed seeds.
 */
#include "Support/Fixtures/Diarizer/OfflineDiarizerFixtures.h"

#include <cmath>
#include <cstdint>
#include <random>

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

namespace sonmark::testing::offline {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;
constexpr double kPi = 3.14159265358979323846;

// Matching is by plain substring, so a key that is part of a longer key must be replaced after it.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Fixed values in [-1, 1) from a 64-bit linear congruential generator, so matrices are the same
// on every run and can be rebuilt outside the model.
std::vector<float> fixedValues(std::size_t count, uint64_t seed) {
  std::vector<float> values(count);
  uint64_t state = seed;
  for (auto& value : values) {
    // Unsigned overflow wraps, which supplies the generator's modulus of 2^64. The shift leaves 53
    // bits, the most a double holds exactly, and dividing by 2^52 gives a value from 0 up to 2
    // before the 1 is taken off.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    value = static_cast<float>(static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0);
  }
  return values;
}

at::Tensor matrixTensor(const std::vector<std::vector<float>>& rows) {
  // Needs at least one row, and rows as long as the first: the width is read from it, and the
  // tensor starts uninitialised, so a shorter row would leave undefined values.
  auto tensor = torch::empty({static_cast<int64_t>(rows.size()), static_cast<int64_t>(rows.front().size())});
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      tensor[static_cast<int64_t>(r)][static_cast<int64_t>(c)] = rows[r][c];
    }
  }
  return tensor;
}

std::vector<std::vector<float>> fixedMatrix(std::size_t rows, std::size_t columns, uint64_t seed) {
  const auto values = fixedValues(rows * columns, seed);
  // Dividing by the root of the column count keeps row lengths independent of the width; 256
  // columns give entries within 1/16 of zero.
  const float scale = 1.0f / std::sqrt(static_cast<float>(columns));
  std::vector<std::vector<float>> matrix(rows, std::vector<float>(columns));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) matrix[r][c] = values[r * columns + c] * scale;
  }
  return matrix;
}

double hzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double melToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Triangular mel filters over the 257 bins of a 512-point FFT at 16 kHz, [257, 80].
at::Tensor melFilterbank() {
  constexpr int bins = 257;
  constexpr int bands = 80;
  const double low = hzToMel(20.0);
  const double high = hzToMel(7600.0);
  auto bank = torch::zeros({bins, bands});
  for (int m = 0; m < bands; ++m) {
    // The band edges are 82 points evenly spaced in mels, and a band's right edge is the next
    // band's centre, so neighbours overlap. Bins lie 31.25 Hz apart: the first band rises from 20
    // Hz to about 42 Hz, so bin 1 gets (31.25 - 20) / 22.1, about 0.51.
    const double left = melToHz(low + (high - low) * m / (bands + 1));
    const double centre = melToHz(low + (high - low) * (m + 1) / (bands + 1));
    const double right = melToHz(low + (high - low) * (m + 2) / (bands + 1));
    for (int k = 0; k < bins; ++k) {
      const double hz = k * 16000.0 / 512.0;
      double weight = 0;
      if (hz > left && hz <= centre) weight = (hz - left) / (centre - left);
      if (hz > centre && hz < right) weight = (right - hz) / (right - centre);
      bank[k][m] = static_cast<float>(weight);
    }
  }
  return bank;
}

at::Tensor hannWindow() {
  auto window = torch::empty({400});
  // Dividing by 399 makes the window symmetric, with zero at both ends.
  for (int i = 0; i < 400; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / 399.0));
  return window;
}

// Two fixed dense layers, inputs × width and width × width, scaled to keep tanh unsaturated.
void addWorkLayers(FixtureModel& model, int64_t inputs, int64_t width) {
  const auto layer = [](int64_t rows, int64_t columns, uint64_t seed) {
    auto matrix = fixedMatrix(static_cast<std::size_t>(rows), static_cast<std::size_t>(columns), seed);
    // fixedMatrix has already divided by the root of the columns; this second factor allows for
    // the number of inputs summed into each output.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(rows)));
    for (auto& row : matrix) {
      for (auto& value : row) value *= scale;
    }
    return matrixTensor(matrix);
  };
  // The layers are appended, so a fixture must assign its own parameters before calling this, or
  // the assignment would discard them.
  model.parameters.emplace_back("work1", layer(inputs, width, 11));
  model.parameters.emplace_back("work2", layer(width, width, 12));
}

}  // namespace

FixtureModel segmentationFixture(const SegmentationOptions& options) {
  FixtureModel model;
  model.name = "Segmentation";
  // A mean level of 0.32 gives round(3.2) = class 3, and levels above 0.6 are held at class 6.
  // Samples past 589 whole frames are ignored. The work layers cost time but leave the scores
  // unchanged, since their bounded result is multiplied by 0.0; adding it keeps the computation
  // part of the output.
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio"]
    if RAISE:
        assert not bool((audio == MARKER).any()), "marker sample in the window"
    batch = audio.size(0)
    frame = audio.size(2) // 589
    frames = audio[:, 0, 0:589 * frame].reshape([batch, 589, frame])
    level = frames.double().abs().mean(2)
    classes = torch.round(level / 0.1).clamp(0, 6).long()
    # 0 at the class, -10000 elsewhere, with no shape taken from the batch.
    scores = (classes.unsqueeze(2) == torch.arange(7)).float() * 10000.0 - 10000.0
    if WORK:
        hidden = torch.tanh(torch.matmul(frames[:, :, 0:self.work1.size(0)], self.work1))
        scores = scores + 0.0 * torch.tanh(torch.matmul(hidden, self.work2)).mean()
    if FIRST_ONLY:
        scores = scores[0:1]
    # Such a model takes one window at a time.
    if SQUEEZE:
        scores = scores[0]
    result: Dict[str, Tensor] = {}
    if EXTRAS:
        result["count"] = torch.tensor(batch)
        result["level"] = level.mean()
    if not ONLY_EXTRAS:
        result["OUTPUT"] = scores
    return result
)";
  const auto flag = [](bool value) { return value ? std::string("True") : std::string("False"); };
  source = replaced(source, "RAISE", flag(options.raiseOnMarker));
  source = replaced(source, "MARKER", "0.123");
  source = replaced(source, "FIRST_ONLY", flag(options.firstWindowOnly));
  source = replaced(source, "SQUEEZE", flag(options.squeezeSingleWindow));
  // This must come before EXTRAS is replaced, or the shorter key would rewrite the tail of
  // ONLY_EXTRAS and leave a broken name in the script.
  source = replaced(source, "ONLY_EXTRAS", flag(options.onlyNonArrayOutputs));
  source = replaced(source, "WORK", flag(options.workWidth > 0));
  if (options.workWidth > 0) addWorkLayers(model, kWindowSamples / kFrames, options.workWidth);
  source = replaced(source, "EXTRAS", flag(options.onlyNonArrayOutputs));
  model.source = replaced(source, "OUTPUT", options.outputName);

  // An open window length still needs kFrames samples, so that a frame holds at least one sample
  // and its mean is defined.
  const int64_t lowest = options.anyWindowLength ? kFrames : kWindowSamples;
  const int64_t highest = options.anyWindowLength ? -1 : kWindowSamples;
  // A model whose scores drop the batch dimension takes one window at a time.
  const int64_t batches = options.squeezeSingleWindow ? 1 : 32;
  model.description.inputs = {
      arrayFeature("audio", float32, {1, 1, kWindowSamples}, sizeRanges({{1, batches}, {1, 1}, {lowest, highest}}))};
  if (options.onlyNonArrayOutputs) {
    model.description.outputs = {int64Feature("count"), doubleFeature("level")};
  } else if (options.squeezeSingleWindow) {
    model.description.outputs = {arrayFeature(options.outputName, float32, {kFrames, kClasses})};
  } else {
    // Scores for each window of the batch.
    model.description.outputs = {arrayFeature(options.outputName, float32, {1, kFrames, kClasses},
                                              sizeRanges({{1, batches}, {kFrames, kFrames}, {kClasses, kClasses}}))};
  }
  return model;
}

FixtureModel fbankFixture(const FbankOptions& options) {
  FixtureModel model;
  model.name = "FBank";
  model.parameters = {{"window", hannWindow()}, {"melbank", melFilterbank()}};
  // For 160000 samples the count is 159600 // 160 + 1 = 998 frames. The last frame's index runs
  // past the end and is clamped to the final sample, but those positions fall in the 112 zeros of
  // the window and add nothing. Input needs at least 400 samples. The 1e-6 turns silence into
  // about -13.8 instead of minus infinity.
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["INPUT"].reshape([-1])
    # Frames of 400 samples every 160, gathered by index and zero-padded to 512 by the window
    # (Apple's converter has no unfold, nor a padding FFT on a shape it does not know).
    count = (audio.size(0) - 400) // 160 + 1
    index = (torch.arange(count).unsqueeze(1) * 160 + torch.arange(512).unsqueeze(0)).reshape([-1])
    index = index.clamp(max=audio.size(0) - 1).long()
    window = torch.cat([self.window, torch.zeros([112])])
    frames = audio.index_select(0, index).reshape([count, 512]) * window
    power = torch.fft_rfft(frames, 512).abs().pow(2)
    mel = torch.matmul(power, self.melbank)
    return {"OUTPUT": torch.log(mel + 1e-6).unsqueeze(0)}
)";
  // The chosen names go into both the script and the description; a mismatch would make the script
  // look up an input that the contract does not offer.
  source = replaced(source, "INPUT", options.inputName);
  model.source = replaced(source, "OUTPUT", options.outputName);
  model.description.inputs = {arrayFeature(options.inputName, float32, options.declaredShape, options.constraint)};
  model.description.outputs = {arrayFeature(options.outputName, float32, {1, kFbankFrames, 80})};
  return model;
}

FixtureModel embeddingFixture(const EmbeddingOptions& options) {
  FixtureModel model;
  model.name = "Embedding";
  model.parameters = {{"matrix", matrixTensor(fixedMatrix(256, 80, 80))}};
  // The index stretches the weights over the feature frames: with 998 features and 589 weights,
  // frame 500 reads weight floor(500 × 589 / 998) = 295. The softmax lets the strongest mel bands
  // dominate, so tones of different pitch get different embeddings. With all weights zero the
  // pooled row is zero and the profile uniform, which gives a fixed, finite embedding.
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    features = inputs["FEATURES"][0]
    weights = inputs["WEIGHTS"].reshape([-1])
    frames = features.size(0)
    index = torch.div(torch.arange(frames) * weights.size(0), frames, rounding_mode="floor").long()
    w = weights[index]
    pooled = (features * w.unsqueeze(1)).sum(0) / (w.sum() + 1e-6)
    profile = torch.softmax(pooled, 0)
    embedding = torch.matmul(self.matrix, profile.unsqueeze(1)).reshape([-1])
    if WORK:
        hidden = torch.tanh(torch.matmul(features, self.work1))
        embedding = embedding + 0.0 * torch.tanh(torch.matmul(hidden, self.work2)).mean()
    return {"OUTPUT": embedding.unsqueeze(0)}
)";
  source = replaced(source, "WORK", options.workWidth > 0 ? "True" : "False");
  if (options.workWidth > 0) addWorkLayers(model, 80, options.workWidth);
  source = replaced(source, "FEATURES", options.featuresInput);
  source = replaced(source, "WEIGHTS", options.weightsInput);
  model.source = replaced(source, "OUTPUT", options.outputName);
  model.description.inputs = {arrayFeature(options.featuresInput, float32, {1, kFbankFrames, 80}),
                              arrayFeature(options.weightsInput, float32, {1, kFrames})};
  // The output type changes the declaration alone; the script computes the same values for any
  // choice.
  model.description.outputs = {arrayFeature(options.outputName, options.outputType, {1, 256})};
  return model;
}

std::vector<std::vector<float>> pldaMatrix() {
  // Scaled like a trained PLDA projection: embeddings a few hundredths apart in one dimension
  // end up about one unit apart, so VBx's unit within-speaker variance fits.
  auto matrix = fixedMatrix(128, 256, 128);
  for (auto& row : matrix) {
    for (auto& value : row) value *= 100.0f;
  }
  return matrix;
}

FixtureModel pldaFixture(const PldaOptions& options) {
  FixtureModel model;
  model.name = "PldaRho";
  auto matrix = pldaMatrix();
  // A width below 128 drops the last rows, and one above it repeats the first row: at 130, rows
  // 128 and 129 are copies of row 0.
  matrix.resize(static_cast<std::size_t>(options.width), matrix.front());
  model.parameters = {{"projection", matrixTensor(matrix)}};
  // With CARRY the first column holds the batch size, so five embeddings sent together come back
  // with 5 at the start of each row, which shows how the caller grouped them. Multiplying by 0.0
  // keeps the column's shape.
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    rho = torch.matmul(inputs["embeddings"], self.projection.t())
    if CARRY:
        batch = rho.size(0)
        rho = torch.cat([rho[:, 0:1] * 0.0 + batch, rho[:, 1:]], 1)
    return {"OUTPUT": rho}
)";
  source = replaced(source, "CARRY", options.carryBatchSize ? "True" : "False");
  model.source = replaced(source, "OUTPUT", options.outputName);
  model.description.inputs = {arrayFeature("embeddings", float32, {options.minBatch, 256},
                                           sizeRanges({{options.minBatch, 32}, {256, 256}}))};
  model.description.outputs = {arrayFeature(options.outputName, options.outputType, {options.minBatch, options.width},
                                            sizeRanges({{options.minBatch, 32}, {options.width, options.width}}))};
  return model;
}

// Inverts the level measure of the segmentation script: a mean absolute value of 0.3 needs a peak
// of 0.3 × π / 2, about 0.471. The mean holds over whole periods, and rounding to the nearest
// class absorbs small deviations.
std::vector<float> tone(double pitchHz, int levelClass, double seconds, int64_t sampleRate) {
  // The mean of |sin| is 2 / π.
  const double amplitude = levelClass * static_cast<double>(kLevelStep) * kPi / 2;
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * static_cast<double>(sampleRate))));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(amplitude * std::sin(2 * kPi * pitchHz * static_cast<double>(i) /
                                                         static_cast<double>(sampleRate)));
  }
  return samples;
}

std::vector<float> silence(double seconds, int64_t sampleRate) {
  return std::vector<float>(static_cast<std::size_t>(std::llround(seconds * static_cast<double>(sampleRate))), 0.0f);
}

std::vector<float> concatenated(const std::vector<std::vector<float>>& parts) {
  std::vector<float> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Blobs speakerBlobs(int speakers, int count, uint64_t seed, double spread) {
  // Centres are drawn first and row noise after them from one generator, so changing the number of
  // speakers changes all later values.
  std::mt19937_64 generator(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<double>> centres(static_cast<std::size_t>(speakers), std::vector<double>(256));
  for (auto& centre : centres) {
    double norm = 0;
    for (auto& value : centre) {
      value = normal(generator);
      norm += value * value;
    }
    // Centres are scaled to length 1, which makes spread a noise length relative to the centre's
    // own.
    for (auto& value : centre) value /= std::sqrt(norm);
  }
  const auto matrix = pldaMatrix();
  const double noise = spread / 16.0;  // per dimension, so a row's noise has length about `spread`
  Blobs blobs;
  for (int i = 0; i < count; ++i) {
    // Speakers take turns, so three speakers and seven rows give labels 0, 1, 2, 0, 1, 2, 0. There
    // must be at least one speaker when count is above zero.
    const int speaker = i % speakers;
    std::vector<double> row = centres[static_cast<std::size_t>(speaker)];
    for (auto& value : row) value += noise * normal(generator);
    std::vector<double> rho(128, 0.0);
    for (std::size_t r = 0; r < 128; ++r) {
      // The same product as the PLDA model's, but in double precision, so compare the two with a
      // tolerance.
      for (std::size_t c = 0; c < 256; ++c) rho[r] += static_cast<double>(matrix[r][c]) * row[c];
    }
    blobs.embeddings.push_back(std::move(row));
    blobs.rho.push_back(std::move(rho));
    blobs.labels.push_back(speaker);
  }
  return blobs;
}

std::vector<FixtureSet> fixtureSets() {
  // Building the list writes nothing; the bundles are made when a set's function is called with a
  // folder.
  return {
      {"offline-diarizer",
       "Offline diarizer: level-class segmentation, real log-mel FBank, pooled embedding, linear PLDA",
       [](const std::filesystem::path& folder) {
         writeModelBundle(folder, segmentationFixture());
         writeModelBundle(folder, fbankFixture());
         writeModelBundle(folder, embeddingFixture());
         writeModelBundle(folder, pldaFixture());
       }},
      {"offline-diarizer-real",
       "Offline diarizer for benchmarks: segmentation and embedding with dense layers of real cost",
       [](const std::filesystem::path& folder) {
         writeModelBundle(folder, segmentationFixture({.workWidth = kRealWorkWidth}));
         writeModelBundle(folder, fbankFixture());
         writeModelBundle(folder, embeddingFixture({.workWidth = kRealWorkWidth}));
         writeModelBundle(folder, pldaFixture());
       }},
  };
}

}  // namespace sonmark::testing::offline
