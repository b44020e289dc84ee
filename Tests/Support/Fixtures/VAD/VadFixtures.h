#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::vad {

// The voice-activity model contract ("audio_input" [1, 4160], "hidden_state" and
// "cell_state" [1, 128] -> "vad_output" [1, 1], "new_hidden_state" and "new_cell_state"
// [1, 128]) with predictable outputs, so a test "speaks" a probability per chunk:
//   vad_output        mean |x| over positions 64 … 4159 (the chunk), clamped to [0, 1]
//   new_hidden_state  hidden_state + 1 (counts the steps since a zero state)
//   new_cell_state    the 64 context samples it was given, then zeros
inline constexpr const char* kModelName = "silero-vad-unified-256ms-v6.0.0";
inline constexpr const char* kRepoId = "Kestrane/silero-vad-coreml";
// A sample value that makes the "raising" variant fail.
inline constexpr float kMarkerSample = 0.123f;

struct Options {
  // The name the probability output has.
  std::string probabilityOutput = "vad_output";
  // Fail on any chunk holding kMarkerSample.
  bool raiseOnMarker = false;
};

FixtureModel vadFixture(const Options& options = {});
// The real model's size: an STFT-like convolution, four convolutions up to 128 channels, an
// LSTM cell of width 128 and a sigmoid head, with fixed random weights. For benchmarks.
FixtureModel realVadFixture();

// Chunks of 4096 samples, each holding one constant level (the probability it speaks).
std::vector<float> speakLevels(const std::vector<float>& levels);

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::vad
