#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonmark/Diarizer/LSEEND/LSEENDModelMetadata.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::lseend {

// Tiny LS-EEND step models with the real feature names, whose tracks a test chooses by the
// pitch of the tones it writes ("speaking").
//
// Front end: 8000 Hz, window 200, hop 80, FFT 256, 23 mels, context 7, subsampling 10
// (input_dim 345); max_nspks = full_output_dim = 6, real_output_dim 4, conv_delay 2,
// frame_hz 10.
//
// The step model looks at the centre frame of "frame" (values 161 … 183): when its largest value
// is above 1 and "ingest" is 1, the row it makes holds +10 in track 1 + band × 4 / 23 and -10
// elsewhere, else -10 everywhere. The row enters "top_buffer" [1, 2, 6]; "full_logits" [1, 1, 6]
// is the oldest row there, so the output lags the input by conv_delay steps. The other states
// count steps (each output is its input plus one).
//
// Voices: voice 0 is a 300 Hz tone (band 2 -> track 1, real speaker 0), voice 1 a 2000 Hz tone
// (band 16 -> track 3, real speaker 2); -1 is silence. Tones fade in and out over 10 ms above a
// faint noise floor. The features subtract each band's running mean, so a voice shows only
// against earlier silence: clips start with some.

inline constexpr const char* kRepoId = "Kestrane/ls-eend-coreml";
inline constexpr int64_t kSampleRate = 8000;
inline constexpr int64_t kConvDelay = 2;
inline constexpr int64_t kFullOutputDim = 6;
inline constexpr int64_t kRealOutputDim = 4;

// The real speaker a voice speaks as.
int64_t speakerOfVoice(int voice);

enum class Variant { standard, withoutTopBufferOut, shortLogits, misshapenState };

struct Options {
  Variant variant = Variant::standard;
  // >= 0: the model fails when the step counter in "enc_ret_scale" equals this.
  int64_t raiseAtStep = -1;
};

nlohmann::json metadataJson();
FixtureModel stepModel(const Options& options = {});
// The same front end with a step model of realistic size (width 256, four encoder and two
// decoder layers of matrix products, fixed random weights).
nlohmann::json realMetadataJson();
FixtureModel realStepModel();

// Writes the variant's "<stem>.mlmodelc" (or ".mlpackage") and "<stem>.json" under
// `repository` (a folder holding one subfolder per variant); returns their descriptor.
LSEENDModelDescriptor writeVariant(const std::filesystem::path& repository, ModelNames::LSEEND::Variant variant,
                                   const FixtureModel& model, const nlohmann::json& metadata, bool package = false);

// One turn: a voice (or -1) for a length in seconds.
struct Turn {
  int voice = -1;
  double seconds = 0;
};
std::vector<float> speak(const std::vector<Turn>& turns, int64_t sampleRate = kSampleRate);

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::lseend
