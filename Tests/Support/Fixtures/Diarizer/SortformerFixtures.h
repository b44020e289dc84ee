#pragma once

#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::sortformer {

inline constexpr const char* kRepoId = "Kestrane/diar-streaming-sortformer-coreml";
inline constexpr const char* kModelName = "Sortformer_v2.1";
inline constexpr const char* kHighContextName = "SortformerNvidiaHigh_v2.1";

// Voices are 1 kHz tones coded by level. Each encoder frame (8 mel rows) is spoken by the voice
// its largest log-mel value names: silence below kSilenceBelow, B above kVoiceBAbove, else A;
// the raising variant fails on a chunk holding a value above kMarkerAbove. Slot 0 is A, slot 1
// is B: 0.9 for the speaker, 0.05 for the others, 0.01 everywhere in silence.
enum class Voice { silence, a, b, marker };
inline constexpr float kSilenceBelow = -8.0f;
inline constexpr float kVoiceBAbove = -1.0f;
inline constexpr float kMarkerAbove = 5.0f;

struct Turn {
  Voice voice;
  double seconds;
};

// The turns at `sampleRate`, one after another.
std::vector<float> speak(const std::vector<Turn>& turns, double sampleRate = 16000);

struct Options {
  std::string name = kModelName;
  // 340/1/40 encoder frames instead of 6/1/7.
  bool highContext = false;
  int melBands = 128;
  // Inputs "audio_signal", "speaker_cache", "fifo_queue" (and their lengths); outputs "preds",
  // "chunk_pre_encode_embs", "chunk_pre_encode_lengths".
  bool aliasNames = false;
  bool float16Predictions = false;
  // An output (by role: "predictions", "embeddings", "lengths") declared optional and never
  // returned.
  std::vector<std::string> missingOutputs;
  bool raiseOnMarker = false;
};

// Embeddings carry the frame's voice code (0 silence, 1 A, 2 B) in element 0 and 1 in element 1
// for valid frames; elements 2 … 9 hold each of the frame's 8 mel rows summed with weights
// band + 1, so a test sees where every input value landed. Cache and FIFO rows are predicted
// from their element 0, so the streaming state works on real numbers.
FixtureModel sortformerFixture(const Options& options = {});

// A model that only declares features (and returns zeros for the arrays among its outputs), for
// inspection tests.
FixtureModel describedFixture(const std::string& name, std::vector<MLFeatureDescription> inputs,
                              std::vector<MLFeatureDescription> outputs);
// The default contract's descriptions with some replaced by name.
std::vector<MLFeatureDescription> defaultInputs(bool aliasNames = false);
std::vector<MLFeatureDescription> defaultOutputs(bool aliasNames = false);

// Default geometry with a pre-encoder and attention-sized products over the 242 frames and
// fixed random weights, for benchmarks.
FixtureModel realSortformerFixture();

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::sortformer
