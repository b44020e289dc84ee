/*
 * Builds two voice activity models that share one input and output contract, plus audio to drive
 * the first. The small model answers the mean absolute level of its chunk, and speakLevels
 * produces chunks of constant level, so a test can dictate the probabilities it expects. The
 * second model runs a spectrum, convolutions and an LSTM cell on random weights, so its answers
 * carry no meaning and only its cost matters.
 */
#include "Support/Fixtures/VAD/VadFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cmath>

namespace sonmark::testing::vad {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;

// The 4160 samples are 64 of context followed by 4096 of chunk. Only the probability output's name
// varies, and it must equal the key the program returns.
MLModelDescription contract(const std::string& probabilityOutput) {
  MLModelDescription description;
  description.inputs = {arrayFeature("audio_input", float32, {1, 4160}),
                        arrayFeature("hidden_state", float32, {1, 128}),
                        arrayFeature("cell_state", float32, {1, 128})};
  description.outputs = {arrayFeature(probabilityOutput, float32, {1, 1}),
                         arrayFeature("new_hidden_state", float32, {1, 128}),
                         arrayFeature("new_cell_state", float32, {1, 128})};
  description.metadata = {{"author", "Sonmark tests"}, {"purpose", "voice activity contract"}};
  return description;
}

// The search resumes after the inserted value, so a value that contains the key is not replaced
// again and the loop ends.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

}  // namespace

// Averaging in double makes a constant chunk return its exact level: 4096 samples of 0.3f give
// 0.3f. Signs are dropped, and a level of 1.5 is clamped to 1. The new cell state is the 64
// context samples plus 64 zeros, which shows a test what context arrived. The marker check covers
// all 4160 samples, context included.
FixtureModel vadFixture(const Options& options) {
  FixtureModel model;
  model.name = kModelName;
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio_input"]
    if RAISE:
        assert not bool((audio == MARKER).any()), "marker sample in the chunk"
    level = audio[:, 64:].double().abs().mean().clamp(0.0, 1.0).float()
    context = audio[:, 0:64]
    return {"OUTPUT": level.reshape([1, 1]),
            "new_hidden_state": inputs["hidden_state"] + 1.0,
            "new_cell_state": torch.cat([context, torch.zeros_like(context)], 1)}
)";
  source = replaced(source, "RAISE", options.raiseOnMarker ? "True" : "False");
  source = replaced(source, "MARKER", "0.123");
  // Filled in last, so the earlier replacements cannot alter a caller's output name.
  model.source = replaced(source, "OUTPUT", options.probabilityOutput);
  model.description = contract(options.probabilityOutput);
  return model;
}

FixtureModel realVadFixture() {
  // Seeding before the draws gives the same weights on each run; the order of the parameters below
  // is part of that.
  torch::manual_seed(4160);
  const auto scaled = [](std::vector<int64_t> shape, int64_t fanIn) {
    return torch::randn(shape) / std::sqrt(static_cast<double>(fanIn));
  };
  FixtureModel model;
  model.name = kModelName;
  model.parameters = {
      {"stft", scaled({258, 1, 256}, 256)},
      {"w1", scaled({128, 129, 3}, 129 * 3)}, {"b1", torch::zeros({128})},
      {"w2", scaled({64, 128, 3}, 128 * 3)},  {"b2", torch::zeros({64})},
      {"w3", scaled({64, 64, 3}, 64 * 3)},    {"b3", torch::zeros({64})},
      {"w4", scaled({128, 64, 3}, 64 * 3)},   {"b4", torch::zeros({128})},
      {"w_ih", scaled({512, 128}, 128)},      {"w_hh", scaled({512, 128}, 128)},
      {"b_lstm", torch::zeros({512})},        {"w_out", scaled({1, 128, 1}, 128)},
      {"b_out", torch::zeros({1})},
  };
  // Padding to 4224 samples gives 32 spectrum frames of 129 real and 129 imaginary values. The two
  // strided convolutions reduce 32 frames to 16 and then 8, and only the last one feeds the LSTM
  // cell. Its weights have 512 rows, four gates of 128.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["audio_input"].unsqueeze(1)
    x = torch.reflection_pad1d(x, [0, 64])
    spectrum = torch.conv1d(x, self.stft, stride=128)
    real = spectrum[:, 0:129, :]
    imaginary = spectrum[:, 129:258, :]
    y = torch.sqrt(real * real + imaginary * imaginary + 1e-9)
    y = torch.relu(torch.conv1d(y, self.w1, self.b1, padding=1))
    y = torch.relu(torch.conv1d(y, self.w2, self.b2, stride=2, padding=1))
    y = torch.relu(torch.conv1d(y, self.w3, self.b3, stride=2, padding=1))
    y = torch.relu(torch.conv1d(y, self.w4, self.b4, padding=1))
    features = y[:, :, -1]
    h, c = torch.lstm_cell(features, [inputs["hidden_state"], inputs["cell_state"]],
                           self.w_ih, self.w_hh, self.b_lstm, self.b_lstm)
    head = torch.conv1d(torch.relu(h).unsqueeze(2), self.w_out, self.b_out)
    return {"vad_output": torch.sigmoid(head).reshape([1, 1]), "new_hidden_state": h, "new_cell_state": c}
)";
  model.description = contract("vad_output");
  return model;
}

// Each level fills 4096 samples, the part of a chunk the small model averages: {0, 0.5} becomes
// 8192 samples, the first half silent.
std::vector<float> speakLevels(const std::vector<float>& levels) {
  std::vector<float> samples;
  samples.reserve(levels.size() * 4096);
  for (float level : levels) samples.insert(samples.end(), 4096, level);
  return samples;
}

std::vector<FixtureSet> fixtureSets() {
  return {
      {"vad", "Speakable voice-activity model: probability = chunk level, hidden state counts steps",
       [](const std::filesystem::path& folder) { writeModelBundle(folder, vadFixture()); }},
      {"vad-real", "Voice-activity model of the real size with random weights, for benchmarks",
       [](const std::filesystem::path& folder) { writeModelBundle(folder, realVadFixture()); }},
  };
}

}  // namespace sonmark::testing::vad
